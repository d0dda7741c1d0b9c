// Byte reader with a strict DER element parser.
#include <cstring>

#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc {
namespace {

// Decodes identifier octets; returns the number of bytes used, 0 when they are not valid DER.
size_t parse_identifier(const CBS_VIEW* cbs, uint32_t* out_tag) {
  // Reads from a copy, so the caller's view stays put and the caller advances by the returned
  // count.
  CBS_VIEW copy = *cbs;
  uint8_t first;
  if (!cbs_read_byte(&copy, &first)) return 0;
  // The inverse of the packing in cbb_open_asn1_element: 0x30 becomes tag 0x20000010.
  const uint32_t top_bits = static_cast<uint32_t>(first & 0xe0) << 24;
  uint64_t number = first & 0x1f;
  size_t used = 1;
  // Low five bits all set announce the high form. After such an octet, 0x81 0x49 gives (1 << 7) |
  // 0x49 = 201, with 3 octets used.
  if (number == 0x1f) {
    number = 0;
    for (;;) {
      uint8_t b;
      if (!cbs_read_byte(&copy, &b)) return 0;
      ++used;
      if (number == 0 && b == 0x80) return 0;  // leading zero group
      if ((number >> 57) != 0) return 0;       // would overflow on the next shift
      number = (number << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    // High form only for numbers that do not fit the low form.
    if (number < 31 || number > ORV_LC_ASN1_TAG_NUMBER_MASK) return 0;
  }
  const uint32_t tag = top_bits | static_cast<uint32_t>(number);
  if ((tag & ~ORV_LC_ASN1_CONSTRUCTED) == 0) return 0;  // universal tag 0 is reserved
  *out_tag = tag;
  return used;
}

}  // namespace

// Moves by all of `n` or not at all.
int cbs_advance(CBS_VIEW* cbs, size_t n) {
  if (cbs->remaining < n) return 0;
  cbs->cursor += n;
  cbs->remaining -= n;
  return 1;
}

int cbs_read_byte(CBS_VIEW* cbs, uint8_t* out) {
  if (cbs->remaining < 1) return 0;
  *out = cbs->cursor[0];
  return cbs_advance(cbs, 1);
}

int cbs_read_into(CBS_VIEW* cbs, uint8_t* out, size_t n) {
  if (cbs->remaining < n) return 0;
  if (n != 0) std::memcpy(out, cbs->cursor, n);
  return cbs_advance(cbs, n);
}

int cbs_split_prefix(CBS_VIEW* cbs, CBS_VIEW* out, size_t n) {
  if (cbs->remaining < n) return 0;
  cbs_init_span(out, cbs->cursor, n);
  return cbs_advance(cbs, n);
}

// `*out` must hold null or a block that may be freed, because it is released first. Empty input
// succeeds with null and length 0, so a null result alone does not mean failure.
int cbs_dup_bytes(const CBS_VIEW* cbs, uint8_t** out, size_t* out_len) {
  mem_free(*out);
  *out = nullptr;
  *out_len = 0;
  if (cbs->remaining == 0) return 1;
  *out = static_cast<uint8_t*>(mem_duplicate(cbs->cursor, cbs->remaining));
  if (*out == nullptr) return 0;
  *out_len = cbs->remaining;
  return 1;
}

// Lengths are compared first, so the byte comparison runs only when both sides hold `length`
// bytes.
int cbs_equals_bytes(const CBS_VIEW* cbs, const uint8_t* bytes, size_t length) {
  return cbs->remaining == length && ct_bytes_differ(cbs->cursor, bytes, length) == 0;
}

// The tag is compared after the element has been read from `cbs`. Callers that need their view
// unchanged on failure pass a copy, as the typed readers below do.
int cbs_get_asn1(CBS_VIEW* cbs, CBS_VIEW* out, uint32_t tag) {
  CBS_VIEW element;
  uint32_t actual;
  size_t header;
  if (!cbs_read_der_element(cbs, &element, &actual, &header) || actual != tag) return 0;
  if (out != nullptr) {
    *out = element;
    cbs_advance(out, header);
  }
  return 1;
}

// Looks at the identifier alone: a match does not mean that the length or contents are valid. An
// empty view matches nothing.
int cbs_next_tag_is(const CBS_VIEW* cbs, uint32_t tag) {
  uint32_t actual;
  return parse_identifier(cbs, &actual) != 0 && actual == tag;
}

// An absent element is a success that leaves `out` unwritten, so callers must consult
// `out_present` before using it. A matching tag on a malformed element is a failure.
int cbs_read_optional_element(CBS_VIEW* cbs, CBS_VIEW* out, int* out_present, uint32_t tag) {
  const bool present = cbs_next_tag_is(cbs, tag);
  if (present && !cbs_get_asn1(cbs, out, tag)) return 0;
  if (out_present != nullptr) *out_present = present ? 1 : 0;
  return 1;
}

// `*cbs` is updated only after every check has passed, so a failed read consumes nothing.
int cbs_read_asn1_bool(CBS_VIEW* cbs, int* out) {
  CBS_VIEW copy = *cbs, contents;
  uint8_t value;
  if (!cbs_get_asn1(&copy, &contents, ORV_LC_ASN1_BOOLEAN) || contents.remaining != 1) return 0;
  value = contents.cursor[0];
  if (value != 0x00 && value != 0xff) return 0;
  *out = value != 0 ? 1 : 0;
  *cbs = copy;
  return 1;
}

int cbs_check_asn1_integer(const CBS_VIEW* cbs, int* out_negative) {
  const uint8_t* b = cbs->cursor;
  if (cbs->remaining == 0) return 0;
  if (cbs->remaining >= 2) {
    // A first octet that merely repeats the sign is refused. 00 7f equals 7f and is rejected,
    // while 00 80 stays because 80 alone is negative; likewise ff 80 is rejected and ff 7f, which
    // is -129, is kept.
    if (b[0] == 0x00 && !(b[1] & 0x80)) return 0;
    if (b[0] == 0xff && (b[1] & 0x80)) return 0;
  }
  if (out_negative != nullptr) *out_negative = b[0] >> 7;
  return 1;
}

int cbs_is_nonneg_integer(const CBS_VIEW* cbs) {
  int negative;
  return cbs_check_asn1_integer(cbs, &negative) && !negative;
}

int cbs_read_asn1_i64(CBS_VIEW* cbs, int64_t* out) {
  CBS_VIEW copy = *cbs, contents;
  int negative;
  if (!cbs_get_asn1(&copy, &contents, ORV_LC_ASN1_INTEGER) ||
      !cbs_check_asn1_integer(&contents, &negative) || contents.remaining > 8) {
    return 0;
  }
  // Starting from all ones extends the sign of short negative values: the single octet 80 ends as
  // 0xffffffffffffff80, which is -128.
  uint64_t value = negative ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < contents.remaining; ++i) value = (value << 8) | contents.cursor[i];
  *out = static_cast<int64_t>(value);
  *cbs = copy;
  return 1;
}

int cbs_read_asn1_u64(CBS_VIEW* cbs, uint64_t* out) {
  CBS_VIEW copy = *cbs, contents;
  if (!cbs_get_asn1(&copy, &contents, ORV_LC_ASN1_INTEGER) || !cbs_is_nonneg_integer(&contents)) {
    return 0;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < contents.remaining; ++i) {
    // Tests the value rather than the octet count, because a valid number may have nine octets,
    // the first being 00. If the top byte is already in use, the next shift would lose it.
    if ((value >> 56) != 0) return 0;
    value = (value << 8) | contents.cursor[i];
  }
  *out = value;
  *cbs = copy;
  return 1;
}

}  // namespace orv_lc

using namespace orv_lc;

// `cbs` moves only in the final split, so a failure leaves it where it was. Each of the three
// outputs may be null.
extern "C" int ORV_LC_SYMBOL(cbs_get_any_asn1_element)(CBS_VIEW* cbs, CBS_VIEW* out_element,
                                                       uint32_t* out_tag, size_t* out_header_len) {
  uint32_t tag;
  const size_t identifier_len = parse_identifier(cbs, &tag);
  if (identifier_len == 0) return 0;
  CBS_VIEW copy = *cbs;
  // Cannot fail, as parse_identifier has just read these octets.
  cbs_advance(&copy, identifier_len);

  uint8_t first;
  if (!cbs_read_byte(&copy, &first)) return 0;
  size_t length;
  size_t header_len = identifier_len + 1;
  if (first < 0x80) {
    length = first;
  } else {
    const size_t count = first & 0x7f;
    if (count == 0 || count > 4) return 0;  // indefinite, or longer than the library ever writes
    uint8_t bytes[4];
    if (!cbs_read_into(&copy, bytes, count)) return 0;
    if (bytes[0] == 0) return 0;  // not minimal: leading zero
    length = 0;
    // Octets are big-endian: 82 01 2c gives 1 * 256 + 44 = 300.
    for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[i];
    if (length < 0x80) return 0;  // not minimal: fits the short form
    header_len += count;
  }
  // Subtracting from `remaining` avoids the sum header_len + length, which could wrap where size_t
  // has 32 bits. With 5 bytes left and a header of 2, a length up to 3 passes.
  if (header_len > cbs->remaining || length > cbs->remaining - header_len) return 0;

  CBS_VIEW element;
  if (!cbs_split_prefix(cbs, &element, header_len + length)) return 0;
  if (out_element != nullptr) *out_element = element;
  if (out_tag != nullptr) *out_tag = tag;
  if (out_header_len != nullptr) *out_header_len = header_len;
  return 1;
}
