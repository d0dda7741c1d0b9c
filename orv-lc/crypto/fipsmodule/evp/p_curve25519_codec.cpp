// The X25519, Ed25519 and Ed25519ph key-encoding slots: SubjectPublicKeyInfo and PKCS #8 (version 0
// and 1) with the algorithm identifiers id-X25519 and id-Ed25519 (RFC 8410) and no parameters, raw
// keys, sizes and release. Every private record's public half is derived from its private half.
#include <cstring>

#include "fipsmodule/curve25519/internal.hpp"
#include "fipsmodule/evp/p_curve25519.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// The two records share their operations through these offsets.
struct RecordLayout {
  // Byte offsets of the two 32-byte halves within a record, which let one set of helpers serve
  // both key types.
  size_t private_offset;
  size_t public_offset;
};
// Private half at 0, public half at 32.
constexpr RecordLayout kEd25519Layout = {offsetof(ED25519_KEY, seed),
                                         offsetof(ED25519_KEY, public_key)};
// The halves are the other way round: private at 32, public at 0. Passing the wrong layout would
// hand out the private half as the public one.
constexpr RecordLayout kX25519Layout = {offsetof(X25519_KEY, private_key),
                                        offsetof(X25519_KEY, public_key)};
// 32 + 32 + 1 bytes. Both structs hold only bytes, so there is no padding, and the assertion stops
// the build if a field changes the size. The helpers allocate and index records by these numbers
// and not through the structs.
constexpr size_t kRecordSize = 65;
static_assert(sizeof(ED25519_KEY) == kRecordSize && sizeof(X25519_KEY) == kRecordSize);
// has_private follows both halves in either struct, so its offset is the same for both.
constexpr size_t kFlagOffset = 64;

const uint8_t* record_bytes(const EVP_PKEY* key) { return static_cast<const uint8_t*>(key->key); }

// False both for an object without a record and for a public-only record, so callers may use it
// before touching the private half.
bool has_private(const EVP_PKEY* key) {
  return key->key != nullptr && record_bytes(key)[kFlagOffset] != 0;
}

// Takes ownership of record and frees the one held before. Callers do this last, once the new
// record is complete, so a failed set or decode leaves the old key in place.
void install(EVP_PKEY* key, uint8_t* record) {
  mem_free(key->key);
  key->key = record;
}

// Returns 0 so that a caller can queue the error and fail in one statement.
int decode_error() {
  ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
  return 0;
}

int encode_error() {
  ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kEncodeError);
  return 0;
}

// SEQUENCE { OBJECT IDENTIFIER } of the key's table.
int write_algorithm(CBB* out, const EVP_PKEY* key) {
  // Both child builders live in this frame, so the flush of out must close them before the
  // function returns.
  CBB alg, oid;
  return cbb_add_child(out, &alg, ORV_LC_ASN1_SEQUENCE) &&
         cbb_add_child(&alg, &oid, ORV_LC_ASN1_OBJECT) &&
         cbb_append_bytes(&oid, key->codec->oid, key->codec->oid_len) && cbb_flush(out);
}

// The record comes zeroed, so has_private stays 0 and the private getters and encoders refuse it.
// Any private half the object held before goes away with the old record.
int set_raw_public(EVP_PKEY* key, const uint8_t* bytes, size_t len, const RecordLayout& layout) {
  if (len != 32) return decode_error();
  auto* record = static_cast<uint8_t*>(mem_alloc_zeroed(kRecordSize));
  if (record == nullptr) return 0;
  std::memcpy(record + layout.public_offset, bytes, 32);
  install(key, record);
  return 1;
}

int decode_public(EVP_PKEY* key, CBS_VIEW* params, CBS_VIEW* key_bits, const RecordLayout& layout) {
  // key_bits must be exactly the 32 key bytes, with the leading unused-bits byte that
  // encode_public writes already taken off. decode_private, by contrast, strips that byte from its
  // public key itself.
  if (cbs_remaining(params) != 0 || cbs_remaining(key_bits) != 32) return decode_error();
  return set_raw_public(key, cbs_cursor(key_bits), 32, layout);
}

// With a 3-byte OID the algorithm takes 7 bytes and the bit string 2 + 1 + 32 = 35, so the whole
// encoding is 2 + 42 = 44 bytes. The zero byte ahead of the key is the bit string's count of
// unused bits.
int encode_public(CBB* out, const EVP_PKEY* key, const RecordLayout& layout) {
  CBB spki, bits;
  if (!cbb_add_child(out, &spki, ORV_LC_ASN1_SEQUENCE) || !write_algorithm(&spki, key) ||
      !cbb_add_child(&spki, &bits, ORV_LC_ASN1_BITSTRING) || !cbb_append_byte(&bits, 0) ||
      !cbb_append_bytes(&bits, record_bytes(key) + layout.public_offset, 32) || !cbb_flush(out)) {
    return encode_error();
  }
  return 1;
}

// The version follows with_public: 0 without the public key, 1 with it. The key sits in an OCTET
// STRING inside another one. With a 3-byte OID the content is 3 + 7 + 36 = 46 bytes, 48 with the
// header; the public key adds 35 more, for 83.
int encode_private(CBB* out, const EVP_PKEY* key, const RecordLayout& layout, bool with_public) {
  if (!has_private(key)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNotAPrivateKey);
    return 0;
  }
  CBB info, outer, inner, pub;
  if (!cbb_add_child(out, &info, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_add_asn1_integer(&info, with_public ? 1 : 0) || !write_algorithm(&info, key) ||
      !cbb_add_child(&info, &outer, ORV_LC_ASN1_OCTETSTRING) ||
      !cbb_add_child(&outer, &inner, ORV_LC_ASN1_OCTETSTRING) ||
      !cbb_append_bytes(&inner, record_bytes(key) + layout.private_offset, 32) ||
      !cbb_flush(&info)) {
    return encode_error();
  }
  // The public key goes under context tag 1 as a primitive value, again led by a zero count of
  // unused bits.
  if (with_public &&
      (!cbb_add_child(&info, &pub, ORV_LC_ASN1_CONTEXT_SPECIFIC | 1) || !cbb_append_byte(&pub, 0) ||
       !cbb_append_bytes(&pub, record_bytes(key) + layout.public_offset, 32))) {
    return encode_error();
  }
  // Fills in the outer lengths while info and its children are still in scope.
  if (!cbb_flush(out)) return encode_error();
  return 1;
}

// Unwraps the inner OCTET STRING and passes the bytes to set_raw, which checks the lengths,
// derives the public half and installs the record. private_key must hold that one element and
// nothing after it: 34 bytes for a 32-byte key.
int decode_private(EVP_PKEY* key, CBS_VIEW* params, CBS_VIEW* private_key, CBS_VIEW* public_key,
                   int (*set_raw)(EVP_PKEY*, const uint8_t*, size_t, const uint8_t*, size_t)) {
  CBS_VIEW inner;
  if (cbs_remaining(params) != 0 || !cbs_get_asn1(private_key, &inner, ORV_LC_ASN1_OCTETSTRING) ||
      cbs_remaining(private_key) != 0) {
    return decode_error();
  }
  const uint8_t* pub = nullptr;
  size_t pub_len = 0;
  // A null public_key leaves pub null, and set_raw then skips the comparison. One that is present
  // but empty is an error, since its unused-bits byte cannot be read.
  if (public_key != nullptr) {
    uint8_t unused_bits;
    // Reading from a copy leaves the caller's view where it was.
    CBS_VIEW p = *public_key;
    if (!cbs_read_byte(&p, &unused_bits) || unused_bits != 0) return decode_error();
    pub = cbs_cursor(&p);
    pub_len = cbs_remaining(&p);
  }
  return set_raw(key, cbs_cursor(&inner), cbs_remaining(&inner), pub, pub_len);
}

int get_raw(const EVP_PKEY* key, uint8_t* out, size_t* out_len, size_t offset, bool secret) {
  // This comes before the size query, so asking for the private length of a public-only key fails
  // too instead of answering 32.
  if (secret && !has_private(key)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNotAPrivateKey);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  // On entry *out_len is the capacity: 31 is refused, and 40 is accepted and set to 32.
  if (*out_len < 32) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  std::memcpy(out, record_bytes(key) + offset, 32);
  *out_len = 32;
  return 1;
}

// Returns 1 for equal public halves and 0 otherwise. An object without a record equals nothing,
// not even another one without a record.
int compare_public(const EVP_PKEY* a, const EVP_PKEY* b, const RecordLayout& layout) {
  if (a->key == nullptr || b->key == nullptr) return 0;
  return std::memcmp(record_bytes(a) + layout.public_offset, record_bytes(b) + layout.public_offset,
                     32) == 0;
}

void free_key(EVP_PKEY* key) {
  mem_free(key->key);  // the allocator wipes the block
  // Leaves the object without a key, so has_private reads false and install finds no stale pointer
  // to free.
  key->key = nullptr;
}

}  // namespace

// ---- Ed25519 (and Ed25519ph, which shares the raw-key, size and release slots) --------------------

int ed25519_codec_set_raw_private(EVP_PKEY* key, const uint8_t* bytes, size_t len,
                                  const uint8_t* pub, size_t pub_len) {
  // pub_len counts only when pub is given; a null pub means there is nothing to compare.
  if (len != 32 || (pub != nullptr && pub_len != 32)) return decode_error();
  auto* record = static_cast<ED25519_KEY*>(mem_alloc_zeroed(sizeof(ED25519_KEY)));
  if (record == nullptr) return 0;
  uint8_t derived[32];
  // The call receives the address of seed as its 64-byte private key output, so it fills seed and
  // public_key together. public_key must therefore stay directly after seed in the struct.
  ed25519_keypair_from_seed(derived, record->seed, bytes);
  // A supplied public key is only checked, never stored. On a mismatch the new record is freed
  // before install has run, so the object keeps its earlier key.
  if (pub != nullptr && std::memcmp(derived, pub, 32) != 0) {
    mem_free(record);
    return decode_error();
  }
  // Marks the private half as present; without this flag the private getter and both private
  // encoders would refuse the key.
  record->has_private = 1;
  install(key, reinterpret_cast<uint8_t*>(record));
  return 1;
}

int ed25519_codec_decode_public(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* key_bits) {
  return decode_public(key, params, key_bits, kEd25519Layout);
}
int ed25519_codec_encode_public(CBB* out, const EVP_PKEY* key) {
  return encode_public(out, key, kEd25519Layout);
}
int ed25519_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  return compare_public(a, b, kEd25519Layout);
}
int ed25519_codec_decode_private(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* private_key,
                                 CBS_VIEW* public_key) {
  // Handing over the raw setter gives decoded keys the same length and public-key checks as raw
  // ones.
  return decode_private(key, params, private_key, public_key, ed25519_codec_set_raw_private);
}
int ed25519_codec_encode_private(CBB* out, const EVP_PKEY* key) {
  return encode_private(out, key, kEd25519Layout, false);
}
int ed25519_codec_encode_private_with_public(CBB* out, const EVP_PKEY* key) {
  return encode_private(out, key, kEd25519Layout, true);
}
int ed25519_codec_set_raw_public(EVP_PKEY* key, const uint8_t* bytes, size_t len) {
  return set_raw_public(key, bytes, len, kEd25519Layout);
}
// The last argument demands a private half; the public getter passes false and so also serves
// public-only records.
int ed25519_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  return get_raw(key, out, out_len, kEd25519Layout.private_offset, true);
}
int ed25519_codec_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  return get_raw(key, out, out_len, kEd25519Layout.public_offset, false);
}
// An Ed25519 signature is 64 bytes. The key is ignored, so an object without one gets the same
// answer.
int ed25519_codec_max_output_size(const EVP_PKEY*) { return 64; }
int ed25519_codec_bits(const EVP_PKEY*) { return 253; }
void ed25519_codec_free_key(EVP_PKEY* key) { free_key(key); }

// ---- X25519 ---------------------------------------------------------------------------------------

int x25519_codec_set_raw_private(EVP_PKEY* key, const uint8_t* bytes, size_t len,
                                 const uint8_t* pub, size_t pub_len) {
  if (len != 32 || (pub != nullptr && pub_len != 32)) return decode_error();
  auto* record = static_cast<X25519_KEY*>(mem_alloc_zeroed(sizeof(X25519_KEY)));
  if (record == nullptr) return 0;
  // The private half is copied first because the public half is computed from the record's own
  // copy.
  std::memcpy(record->private_key, bytes, 32);
  x25519_public_from_private(record->public_key, record->private_key);
  // The derived key is already in its own field, so it is compared there, with no temporary as in
  // the Ed25519 setter. A mismatch drops the new record and leaves the object as it was.
  if (pub != nullptr && std::memcmp(record->public_key, pub, 32) != 0) {
    mem_free(record);
    return decode_error();
  }
  record->has_private = 1;
  install(key, reinterpret_cast<uint8_t*>(record));
  return 1;
}

int x25519_codec_decode_public(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* key_bits) {
  return decode_public(key, params, key_bits, kX25519Layout);
}
int x25519_codec_encode_public(CBB* out, const EVP_PKEY* key) {
  return encode_public(out, key, kX25519Layout);
}
int x25519_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  return compare_public(a, b, kX25519Layout);
}
// Shares its parsing with Ed25519; only the setter, and so the way the public half is derived,
// differs.
int x25519_codec_decode_private(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* private_key,
                                CBS_VIEW* public_key) {
  return decode_private(key, params, private_key, public_key, x25519_codec_set_raw_private);
}
int x25519_codec_encode_private(CBB* out, const EVP_PKEY* key) {
  return encode_private(out, key, kX25519Layout, false);
}
int x25519_codec_encode_private_with_public(CBB* out, const EVP_PKEY* key) {
  return encode_private(out, key, kX25519Layout, true);
}
int x25519_codec_set_raw_public(EVP_PKEY* key, const uint8_t* bytes, size_t len) {
  return set_raw_public(key, bytes, len, kX25519Layout);
}
// Reads bytes 32 to 63 of the record, where the Ed25519 getter reads 0 to 31.
int x25519_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  return get_raw(key, out, out_len, kX25519Layout.private_offset, true);
}
int x25519_codec_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  return get_raw(key, out, out_len, kX25519Layout.public_offset, false);
}
// The size of an X25519 shared secret, half the Ed25519 figure because there is no signature.
int x25519_codec_max_output_size(const EVP_PKEY*) { return 32; }
int x25519_codec_bits(const EVP_PKEY*) { return 253; }
void x25519_codec_free_key(EVP_PKEY* key) { free_key(key); }

}  // namespace orv_lc
