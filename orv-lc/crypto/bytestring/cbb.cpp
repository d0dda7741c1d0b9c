// Byte builder. Every generation of children writes straight into the top-level builder's one
// buffer; a child's length octets are written (and, for the long form, its contents moved up by
// one to four bytes) when the parent is flushed.
#include <cstring>

#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc {
namespace {

using Buffer = orv_lc_cbb_buffer_st;

// A child at any depth points straight at the root's buffer, so no walk up the tree is needed. The
// result is null for a child its parent has already flushed, and the helpers below allow for that.
Buffer* base_of(CBB* cbb) { return cbb->is_child ? cbb->u.child.base : &cbb->u.base; }

// The flag sits in the shared buffer, so one failure makes later flushes, and with them appends,
// fail on each builder of the tree.
void mark_failed(Buffer* base) {
  if (base != nullptr) base->flags |= ORV_LC_CBB_FAILED;
}

void push_overflow(Buffer* base) {
  ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kOverflow);
  mark_failed(base);
}

// Makes room for `length` more bytes and returns where they go; does not advance `len`.
int base_reserve(Buffer* base, uint8_t** out, size_t length) {
  if (base == nullptr) return 0;
  size_t new_len;
  // Checked before the capacity test, since a wrapped sum would look small and pass it.
  if (__builtin_add_overflow(base->len, length, &new_len)) {
    push_overflow(base);
    return 0;
  }
  if (new_len > base->capacity) {
    if (!(base->flags & ORV_LC_CBB_GROWABLE)) {
      push_overflow(base);
      return 0;
    }
    size_t new_capacity = base->capacity * 2;
    // The exact size is used when doubling wraps or is still too small. Capacity 0 with 1 byte
    // needed gives 1; capacity 10 with 40 needed gives 40 rather than 20.
    if (new_capacity / 2 != base->capacity || new_capacity < new_len) new_capacity = new_len;
    auto* bytes = static_cast<uint8_t*>(mem_realloc(base->bytes, new_capacity));
    if (bytes == nullptr) {
      mark_failed(base);
      return 0;
    }
    base->bytes = bytes;
    base->capacity = new_capacity;
  }
  // The pointer holds only until the next growth, which may move the buffer.
  if (out != nullptr) *out = base->bytes + base->len;
  return 1;
}

// Drops the open child and marks the tree failed: the element writers' common failure path.
int fail_element(CBB* cbb) {
  mark_failed(base_of(cbb));
  // The child is a local variable of the calling writer, so a link left here would dangle once
  // that writer returns.
  cbb->child = nullptr;
  return 0;
}

}  // namespace

void cbb_clear_struct(CBB* cbb) { std::memset(cbb, 0, sizeof(*cbb)); }

// A capacity of 0 allocates nothing; the first reserve does. If allocation fails the struct stays
// zeroed, without the growable flag, so cleanup has nothing to free.
int cbb_init_growable(CBB* cbb, size_t initial_capacity) {
  cbb_clear_struct(cbb);
  uint8_t* bytes = nullptr;
  if (initial_capacity != 0) {
    bytes = static_cast<uint8_t*>(mem_alloc(initial_capacity));
    if (bytes == nullptr) return 0;
  }
  cbb->u.base.bytes = bytes;
  cbb->u.base.capacity = initial_capacity;
  cbb->u.base.flags = ORV_LC_CBB_GROWABLE;
  return 1;
}

// The growable flag stays clear, so the caller keeps ownership: reserving past `size` fails
// instead of reallocating, and cleanup does not free the buffer.
int cbb_init_fixed_buffer(CBB* cbb, uint8_t* buffer, size_t size) {
  cbb_clear_struct(cbb);
  cbb->u.base.bytes = buffer;
  cbb->u.base.capacity = size;
  return 1;
}

int cbb_take_output(CBB* cbb, uint8_t** out, size_t* out_len) {
  if (cbb->is_child) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kWrongState);
    return 0;
  }
  // A growable buffer passes to the caller, who needs both the pointer to free it and the length
  // to use it. A fixed buffer is already the caller's, so either may be null.
  if ((cbb->u.base.flags & ORV_LC_CBB_GROWABLE) && (out == nullptr || out_len == nullptr)) return 0;
  if (!cbb_flush(cbb)) return 0;
  if (out != nullptr) *out = cbb->u.base.bytes;
  if (out_len != nullptr) *out_len = cbb->u.base.len;
  // The builder lets go of the bytes here, so a later cleanup cannot free what the caller now
  // owns.
  cbb->u.base.bytes = nullptr;
  cbb->u.base.len = 0;
  cbb->u.base.capacity = 0;
  return 1;
}

int cbb_append_space(CBB* cbb, uint8_t** out, size_t length) {
  // Closes any open child first; otherwise the new bytes would be counted as that child's
  // contents. This is also where an earlier failure stops the append.
  if (!cbb_flush(cbb)) return 0;
  Buffer* base = base_of(cbb);
  uint8_t* where;
  if (!base_reserve(base, &where, length)) return 0;
  base->len += length;
  *out = where;
  return 1;
}

// For a growable builder `bytes` must not point into the builder's own buffer, because making room
// may move it before the copy.
int cbb_append_bytes(CBB* cbb, const uint8_t* bytes, size_t length) {
  uint8_t* where;
  if (!cbb_append_space(cbb, &where, length)) return 0;
  // With length 0 either pointer may be null, which memcpy does not allow.
  if (length != 0) std::memcpy(where, bytes, length);
  return 1;
}

int cbb_append_byte(CBB* cbb, uint8_t value) {
  uint8_t* where;
  if (!cbb_append_space(cbb, &where, 1)) return 0;
  *where = value;
  return 1;
}

// The parent keeps a plain pointer to `child`, so the child must stay alive and in place until the
// parent is next flushed. On failure `child` is not initialised and must not be used.
int cbb_open_asn1_element(CBB* parent, CBB* child, uint32_t tag) {
  if (!cbb_flush(parent)) return 0;
  // Class and constructed bits sit in the top three bits of the tag, in the order the identifier
  // octet has them: tag 0x20000010 gives 0x20 | 0x10 = 0x30.
  const uint8_t top_bits = static_cast<uint8_t>((tag >> 24) & 0xe0);
  const uint32_t number = tag & ORV_LC_ASN1_TAG_NUMBER_MASK;
  if (number < 31) {
    if (!cbb_append_byte(parent, static_cast<uint8_t>(top_bits | number))) return 0;
  } else {
    // One leading octet plus at most five groups of seven bits, enough for 32 bits.
    uint8_t identifier[6];
    size_t n = 0;
    identifier[n++] = static_cast<uint8_t>(top_bits | 0x1f);
    int groups = 1;
    while (groups < 5 && (number >> (7 * groups)) != 0) ++groups;
    // Most significant group first, with the top bit set on all but the last. Number 201 takes two
    // groups and gives 0x81 0x49.
    for (int g = groups - 1; g >= 0; --g) {
      const uint8_t bits = static_cast<uint8_t>((number >> (7 * g)) & 0x7f);
      identifier[n++] = static_cast<uint8_t>(g != 0 ? (bits | 0x80) : bits);
    }
    if (!cbb_append_bytes(parent, identifier, n)) return 0;
  }
  // Reserve one length byte; the real length is written when the parent is flushed.
  Buffer* base = base_of(parent);
  // Kept as an offset because growth may move the buffer. It is taken before the placeholder is
  // reserved, so it names the length byte itself.
  const size_t offset = base->len;
  uint8_t* length_byte;
  if (!cbb_append_space(parent, &length_byte, 1)) return 0;
  *length_byte = 0;
  cbb_clear_struct(child);
  child->is_child = 1;
  child->u.child.base = base;
  child->u.child.offset = offset;
  child->u.child.pending_len_len = 1;
  parent->child = child;
  return 1;
}

int cbb_write_asn1_u64(CBB* cbb, uint64_t value, uint32_t tag) {
  CBB child;
  if (!cbb_open_asn1_element(cbb, &child, tag)) return fail_element(cbb);
  bool started = false;
  for (int i = 7; i >= 0; --i) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    if (!started) {
      // Leading zero octets are dropped to keep the encoding minimal; later ones stay. 256 becomes
      // 01 00, and 128 becomes 00 80.
      if (byte == 0) continue;
      // A set top bit would read as negative: prepend a zero byte.
      if ((byte & 0x80) && !cbb_append_byte(&child, 0)) return fail_element(cbb);
      started = true;
    }
    if (!cbb_append_byte(&child, byte)) return fail_element(cbb);
  }
  // Zero never sets `started`, yet an INTEGER needs at least one content octet.
  if (!started && !cbb_append_byte(&child, 0)) return fail_element(cbb);
  // Must run before returning: it writes the length and unlinks the local child.
  if (!cbb_flush(cbb)) return fail_element(cbb);
  return 1;
}

int cbb_write_der_u64(CBB* cbb, uint64_t value) {
  return cbb_write_asn1_u64(cbb, value, ORV_LC_ASN1_INTEGER);
}

// Any nonzero value is written as 0xff, the only true value cbs_read_asn1_bool accepts.
int cbb_append_asn1_bool(CBB* cbb, int value) {
  CBB child;
  if (!cbb_open_asn1_element(cbb, &child, ORV_LC_ASN1_BOOLEAN) ||
      !cbb_append_byte(&child, value != 0 ? 0xff : 0x00) || !cbb_flush(cbb)) {
    return fail_element(cbb);
  }
  return 1;
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" void ORV_LC_SYMBOL(CBB_cleanup)(CBB* cbb) {
  ORV_LC_ASSERT(!cbb->is_child);
  if (cbb->u.base.flags & ORV_LC_CBB_GROWABLE) mem_free(cbb->u.base.bytes);
  cbb->u.base.bytes = nullptr;
  cbb->u.base.len = 0;
  cbb->u.base.capacity = 0;
}

// Works from the innermost open child outwards, because a long-form length inserted inside
// lengthens the contents of everything around it.
extern "C" int ORV_LC_SYMBOL(CBB_flush)(CBB* cbb) {
  orv_lc_cbb_buffer_st* base = cbb->is_child ? cbb->u.child.base : &cbb->u.base;
  if (base == nullptr || (base->flags & ORV_LC_CBB_FAILED)) return 0;
  CBB* child = cbb->child;
  if (child == nullptr) return 1;
  ORV_LC_ASSERT(child->is_child && child->u.child.base == base);

  const size_t offset = child->u.child.offset;
  const size_t contents_start = offset + child->u.child.pending_len_len;
  if (!ORV_LC_SYMBOL(CBB_flush)(child)) goto fail;
  {
    ORV_LC_ASSERT(contents_start <= base->len);
    // An open child's contents run to the end of the buffer, since any append to the parent would
    // have closed it first.
    const size_t length = base->len - contents_start;
    if (length < 0x80) {
      base->bytes[offset] = static_cast<uint8_t>(length);
    } else {
      // Larger lengths fail here, so four length octets are enough below.
      if (length > 0xfffffffe) {
        ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kOverflow);
        goto fail;
      }
      // Length 300 is 0x012c, so `extra` becomes 2: the header reads 82 01 2c and the contents
      // move up two bytes.
      size_t extra = 1;
      while (extra < 4 && (length >> (8 * extra)) != 0) ++extra;
      // Make room for the extra length bytes and move the contents up, once.
      uint8_t* ignored;
      // cbb_append_space would flush this same child again, so room is reserved directly. The
      // buffer may move, hence base->bytes is read afresh afterwards.
      if (!base_reserve(base, &ignored, extra)) goto fail;
      base->len += extra;
      // The ranges overlap, as at least 128 bytes move by at most four.
      std::memmove(base->bytes + contents_start + extra, base->bytes + contents_start, length);
      base->bytes[offset] = static_cast<uint8_t>(0x80 | extra);
      for (size_t i = 0; i < extra; ++i) {
        base->bytes[offset + 1 + i] = static_cast<uint8_t>(length >> (8 * (extra - 1 - i)));
      }
    }
  }
  // With its base gone, a closed child refuses further appends instead of writing into the
  // parent's later bytes.
  child->u.child.base = nullptr;
  cbb->child = nullptr;
  return 1;

fail:
  base->flags |= ORV_LC_CBB_FAILED;
  cbb->child = nullptr;
  return 0;
}

// Call only with no child open, as the bytes are not final before the flush. The pointer goes
// stale when the buffer grows.
extern "C" const uint8_t* ORV_LC_SYMBOL(CBB_data)(const CBB* cbb) {
  ORV_LC_ASSERT(cbb->child == nullptr);
  if (cbb->is_child) {
    ORV_LC_ASSERT(cbb->u.child.base != nullptr);
    return cbb->u.child.base->bytes + cbb->u.child.offset + cbb->u.child.pending_len_len;
  }
  return cbb->u.base.bytes;
}

extern "C" size_t ORV_LC_SYMBOL(CBB_len)(const CBB* cbb) {
  ORV_LC_ASSERT(cbb->child == nullptr);
  if (cbb->is_child) {
    const orv_lc_cbb_buffer_st* base = cbb->u.child.base;
    ORV_LC_ASSERT(base != nullptr);
    ORV_LC_ASSERT(cbb->u.child.offset + cbb->u.child.pending_len_len <= base->len);
    // With the length byte at offset 1 and 5 bytes in the buffer, the child holds 5 - 1 - 1 = 3
    // bytes.
    return base->len - cbb->u.child.offset - cbb->u.child.pending_len_len;
  }
  return cbb->u.base.len;
}
