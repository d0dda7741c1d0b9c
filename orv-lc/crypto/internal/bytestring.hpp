// Byte builder and byte reader. Builders return 1/0 and, once failed, stay failed; readers return
// 1/0, never push errors, and leave the view unchanged when they fail (cbs_get_asn1 excepted: a
// tag mismatch has already consumed the element).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/bytestring.h"

namespace orv_lc {

// ---- builder
void cbb_clear_struct(CBB* cbb);
int cbb_init_growable(CBB* cbb, size_t initial_capacity);
int cbb_init_fixed_buffer(CBB* cbb, uint8_t* buffer, size_t size);
inline void cbb_cleanup(CBB* cbb) { ORV_LC_SYMBOL(CBB_cleanup)(cbb); }
inline int cbb_flush(CBB* cbb) { return ORV_LC_SYMBOL(CBB_flush)(cbb); }
inline const uint8_t* cbb_data(const CBB* cbb) { return ORV_LC_SYMBOL(CBB_data)(cbb); }
inline size_t cbb_len(const CBB* cbb) { return ORV_LC_SYMBOL(CBB_len)(cbb); }
// Flushes and hands the buffer over (free it with the library allocator). A growable builder needs
// both outputs; a child builder fails with error (14, 66).
int cbb_take_output(CBB* cbb, uint8_t** out, size_t* out_len);
// Flushes, reserves `length` bytes at the end and returns where to write them.
int cbb_append_space(CBB* cbb, uint8_t** out, size_t length);
int cbb_append_bytes(CBB* cbb, const uint8_t* bytes, size_t length);
int cbb_append_byte(CBB* cbb, uint8_t value);
// Writes the identifier octets of `tag` and opens `child` for the element's contents.
int cbb_open_asn1_element(CBB* parent, CBB* child, uint32_t tag);
inline int cbb_add_child(CBB* parent, CBB* child, uint32_t tag) {
  return cbb_open_asn1_element(parent, child, tag);
}
// A minimal non-negative INTEGER-form element with the given tag.
int cbb_write_asn1_u64(CBB* cbb, uint64_t value, uint32_t tag);
int cbb_write_der_u64(CBB* cbb, uint64_t value);
inline int cbb_add_asn1_integer(CBB* cbb, uint64_t value) { return cbb_write_der_u64(cbb, value); }
int cbb_append_asn1_bool(CBB* cbb, int value);

// ---- reader
inline void cbs_init_span(CBS_VIEW* cbs, const uint8_t* data, size_t length) {
  cbs->cursor = data;
  cbs->remaining = length;
}
inline const uint8_t* cbs_cursor(const CBS_VIEW* cbs) { return cbs->cursor; }
inline size_t cbs_remaining(const CBS_VIEW* cbs) { return cbs->remaining; }
int cbs_advance(CBS_VIEW* cbs, size_t n);
int cbs_read_byte(CBS_VIEW* cbs, uint8_t* out);
int cbs_read_into(CBS_VIEW* cbs, uint8_t* out, size_t n);
int cbs_split_prefix(CBS_VIEW* cbs, CBS_VIEW* out, size_t n);
// Replaces *out (freed first) with a library-allocated copy of the remaining bytes; empty: NULL, 0.
int cbs_dup_bytes(const CBS_VIEW* cbs, uint8_t** out, size_t* out_len);
// 1 when the remaining bytes equal the given ones (constant time over the length).
int cbs_equals_bytes(const CBS_VIEW* cbs, const uint8_t* bytes, size_t length);
inline int cbs_read_der_element(CBS_VIEW* cbs, CBS_VIEW* out, uint32_t* out_tag,
                                size_t* out_header_len) {
  return ORV_LC_SYMBOL(cbs_get_any_asn1_element)(cbs, out, out_tag, out_header_len);
}
// Reads one element with exactly `tag`; `out` (may be NULL) gets its contents.
int cbs_get_asn1(CBS_VIEW* cbs, CBS_VIEW* out, uint32_t tag);
// 1 when the next identifier decodes to `tag`; never advances.
int cbs_next_tag_is(const CBS_VIEW* cbs, uint32_t tag);
// Reads the element when the next tag is `tag`; *out_present (may be NULL) tells which.
int cbs_read_optional_element(CBS_VIEW* cbs, CBS_VIEW* out, int* out_present, uint32_t tag);
int cbs_read_asn1_bool(CBS_VIEW* cbs, int* out);
// Checks minimal two's-complement INTEGER contents without consuming them.
int cbs_check_asn1_integer(const CBS_VIEW* cbs, int* out_negative);
int cbs_is_nonneg_integer(const CBS_VIEW* cbs);
int cbs_read_asn1_i64(CBS_VIEW* cbs, int64_t* out);
int cbs_read_asn1_u64(CBS_VIEW* cbs, uint64_t* out);

}  // namespace orv_lc
