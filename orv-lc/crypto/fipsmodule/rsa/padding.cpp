// RSA encodings: the DigestInfo prefixes, PKCS #1 v1.5 block types 1 and 2, no padding, MGF1,
// EMSA-PSS and RSAES-OAEP.
#include <initializer_list>
#include <iterator>
#include <cstring>

#include "fipsmodule/rsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "orv_lc/rand.h"

namespace orv_lc {

namespace {

// One digest's DigestInfo header: the DER bytes that go in front of the raw digest. `digest_len`
// is the digest length a caller must supply, and `prefix_len` says how much of `prefix` is used,
// since the shorter headers leave the tail zero.
struct rsa_PrefixRow {
  int32_t nid;
  uint8_t digest_len;
  uint8_t prefix_len;
  uint8_t prefix[19];
};

// The 19 header bytes shared by the SHA-2 and SHA-3 rows, which differ in the last OID byte and
// the digest length. The outer length counts what follows the first two bytes: for a 32-byte
// digest 17 + 32 = 49 = 0x31, for a 64-byte one 0x51.
#define ORV_LC_SHA2_PREFIX(last, len)                                                              \
  {                                                                                                \
    0x30, 0x31 + (len)-32, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, \
        (last), 0x05, 0x00, 0x04, (len)                                                            \
  }

// Searched from the top by RSA_add_pkcs1_prefix; the row with nid 0 ends the search and must stay
// last.
constexpr rsa_PrefixRow kRsaPrefixTable[] = {
    {4,
     16,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10}},
    {64,
     20,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {675, 28, 19, ORV_LC_SHA2_PREFIX(0x04, 28)},
    {672, 32, 19, ORV_LC_SHA2_PREFIX(0x01, 32)},
    {673, 48, 19, ORV_LC_SHA2_PREFIX(0x02, 48)},
    {674, 64, 19, ORV_LC_SHA2_PREFIX(0x03, 64)},
    {978, 28, 19, ORV_LC_SHA2_PREFIX(0x05, 28)},
    {962, 32, 19, ORV_LC_SHA2_PREFIX(0x06, 32)},
    {965, 28, 19, ORV_LC_SHA2_PREFIX(0x07, 28)},
    {966, 32, 19, ORV_LC_SHA2_PREFIX(0x08, 32)},
    {967, 48, 19, ORV_LC_SHA2_PREFIX(0x09, 48)},
    {968, 64, 19, ORV_LC_SHA2_PREFIX(0x0a, 64)},
    {0, 0, 0, {}},
};

#undef ORV_LC_SHA2_PREFIX

constexpr uint8_t kRsaPssZeroes[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// Byte masks for the constant-time decoders.
inline uint8_t rsa_ct_byte_is_zero(uint8_t b) { return static_cast<uint8_t>(ct_is_zero_mask(b)); }
inline uint8_t rsa_ct_byte_eq(uint8_t a, uint8_t b) {
  return static_cast<uint8_t>(ct_eq_mask(a, b));
}
// Returns `a` for an all-ones mask and `b` for a zero mask; other masks would mix the two. The
// barrier keeps the compiler from turning the selection into a branch on the mask.
inline size_t rsa_ct_size_select(size_t mask, size_t a, size_t b) {
  return (static_cast<size_t>(value_barrier(mask)) & a) | (~mask & b);
}

// Hash(0x00 x 8 || mhash || salt) into `out`.
int rsa_pss_hash(uint8_t* out, const EVP_MD* md, const uint8_t* mhash, size_t hlen,
                 const uint8_t* salt, size_t salt_len) {
  EVP_MD_CTX ctx;
  evp_md_ctx_zero_init(&ctx);
  unsigned out_len = 0;
  // An empty salt skips its update, so `salt` may be null then, as it is when rsa_pss_encode uses
  // no salt.
  int ok = ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, md, nullptr) &&
           digest_update(&ctx, kRsaPssZeroes, sizeof(kRsaPssZeroes)) &&
           digest_update(&ctx, mhash, hlen) &&
           (salt_len == 0 || digest_update(&ctx, salt, salt_len)) &&
           ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&ctx, out, &out_len);
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx);
  return ok;
}

}  // namespace

// Writes 00 01 FF..FF 00 followed by the data and fills `to` exactly. A 51-byte DigestInfo in a
// 256-byte block gets 256 - 51 - 3 = 202 bytes of FF.
int rsa_pad_pkcs1_type1(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len) {
  // Has to come before the next test, where to_len - 11 would wrap around for a shorter block. The
  // 11 bytes are the three fixed ones and at least eight of padding.
  if (to_len <= 10) {
    RSA_PUT_ERROR(rsa_reason::kKeySizeTooSmall);
    return 0;
  }
  if (from_len > to_len - 11) {
    RSA_PUT_ERROR(rsa_reason::kDigestTooBigForRsaKey);
    return 0;
  }
  to[0] = 0;
  to[1] = 1;
  std::memset(to + 2, 0xff, to_len - from_len - 3);
  to[to_len - from_len - 1] = 0;
  if (from_len != 0) std::memcpy(to + to_len - from_len, from, from_len);
  return 1;
}

// Reverses rsa_pad_pkcs1_type1 by scanning the FF run up to the zero separator. `out_len` is
// written only on success.
int rsa_unpad_pkcs1_type1(uint8_t* out, size_t* out_len, size_t capacity, const uint8_t* from,
                          size_t from_len) {
  if (from_len < 2) {
    RSA_PUT_ERROR(rsa_reason::kDataTooSmall);
    return 0;
  }
  if (from[0] != 0 || from[1] != 1) {
    RSA_PUT_ERROR(rsa_reason::kBlockTypeIsNotOne);
    return 0;
  }
  size_t i = 2;
  for (; i < from_len; i++) {
    if (from[i] == 0xff) continue;
    if (from[i] != 0) {
      RSA_PUT_ERROR(rsa_reason::kBadFixedHeaderDecrypt);
      return 0;
    }
    break;
  }
  // The block was FF to its end, so no separator was found.
  if (i == from_len) {
    RSA_PUT_ERROR(rsa_reason::kNullBeforeBlockMissing);
    return 0;
  }
  // `i` is the separator's index and the padding starts at 2, so i = 10 is the first value with
  // eight padding bytes.
  if (i <= 9) {
    RSA_PUT_ERROR(rsa_reason::kBadPadLength);
    return 0;
  }
  const size_t msg_len = from_len - i - 1;
  if (msg_len > capacity) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLarge113);
    return 0;
  }
  if (msg_len != 0) std::memcpy(out, from + i + 1, msg_len);
  *out_len = msg_len;
  return 1;
}

// Accepts input of exactly the block length, with separate errors for longer and shorter data.
int rsa_pad_none(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len) {
  if (from_len > to_len) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLongForKeySize);
    return 0;
  }
  if (from_len < to_len) {
    RSA_PUT_ERROR(rsa_reason::kDataTooSmall);
    return 0;
  }
  // memmove allows `from` and `to` to overlap.
  if (from_len != 0) std::memmove(to, from, from_len);
  return 1;
}

// Writes 00 02, nonzero random padding, 00 and the data. As with type 1, the limit of to_len - 11
// guarantees at least eight padding bytes.
int rsa_pad_pkcs1_type2(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len) {
  if (to_len <= 10) {
    RSA_PUT_ERROR(rsa_reason::kKeySizeTooSmall);
    return 0;
  }
  if (from_len > to_len - 11) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLongForKeySize);
    return 0;
  }
  const size_t ps_len = to_len - from_len - 3;
  to[0] = 0;
  to[1] = 2;
  if (!rand_fill_bytes(to + 2, ps_len)) return 0;
  for (size_t i = 0; i < ps_len; i++) {
    // A zero inside the padding would be taken for the separator when decoding, so zero bytes are
    // redrawn until they are nonzero. The bulk fill above leaves about one byte in 256 to redo.
    while (to[2 + i] == 0) {
      if (!rand_fill_bytes(to + 2 + i, 1)) return 0;
    }
  }
  to[2 + ps_len] = 0;
  if (from_len != 0) std::memcpy(to + 3 + ps_len, from, from_len);
  return 1;
}

// Decodes type 2 without branching on the contents until one combined verdict is ready. The scan
// reads the whole block wherever the separator lies, and a bad header, a missing separator, short
// padding and a message above `capacity` all report the same reason.
int rsa_unpad_pkcs1_type2(uint8_t* out, size_t* out_len, size_t capacity, const uint8_t* from,
                          size_t from_len) {
  if (from_len == 0) {
    RSA_PUT_ERROR(rsa_reason::kEmptyPublicKey);
    return 0;
  }
  if (from_len <= 10) {
    RSA_PUT_ERROR(rsa_reason::kKeySizeTooSmall);
    return 0;
  }
  size_t good = rsa_ct_byte_is_zero(from[0]) & rsa_ct_byte_eq(from[1], 2);
  // Widens the one-byte verdict to a full-width mask: 0 - 1 is all ones and 0 - 0 is zero.
  good = static_cast<size_t>(0) - (good & 1);
  size_t zero_index = 0;
  size_t looking = ~static_cast<size_t>(0);
  for (size_t i = 2; i < from_len; i++) {
    const size_t is_zero = static_cast<size_t>(0) - (rsa_ct_byte_is_zero(from[i]) & 1);
    // Records the first zero byte only. Once it is seen, `looking` drops to zero and later zeros,
    // which belong to the message, leave the index alone.
    zero_index = rsa_ct_size_select(looking & is_zero, i, zero_index);
    looking &= ~is_zero;
  }
  // `looking` is still set if there was no zero byte at all.
  good &= ~looking;
  // The padding starts at index 2, so a separator before index 10 means fewer than eight padding
  // bytes.
  good &= ~static_cast<size_t>(ct_lt_mask(zero_index, 10));
  good = constant_time_declassify_size(good);
  if (!good) {
    RSA_PUT_ERROR(rsa_reason::kPkcsDecodingError);
    return 0;
  }
  const size_t msg_index = constant_time_declassify_size(zero_index) + 1;
  const size_t msg_len = from_len - msg_index;
  if (msg_len > capacity) {
    RSA_PUT_ERROR(rsa_reason::kPkcsDecodingError);
    return 0;
  }
  if (msg_len != 0) std::memcpy(out, from + msg_index, msg_len);
  *out_len = msg_len;
  return 1;
}

// Fills `out` with Hash(seed || counter) blocks, where the counter is four big-endian bytes
// starting at 0. With a 32-byte digest, 223 bytes take seven blocks, the last cut to 31. `out`
// must not overlap `seed`, which is read again for each block. A zero `len` succeeds without
// hashing.
int rsa_mgf1_generate(uint8_t* out, size_t len, const uint8_t* seed, size_t seed_len,
                      const EVP_MD* md) {
  const size_t hlen = evp_md_output_size(md);
  EVP_MD_CTX ctx;
  evp_md_ctx_zero_init(&ctx);
  int ok = 1;
  uint8_t block[EVP_MAX_MD_SIZE];
  for (uint32_t counter = 0; len > 0 && ok; counter++) {
    const uint8_t c[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                          static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    unsigned n = 0;
    ok = ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, md, nullptr) &&
         digest_update(&ctx, seed, seed_len) && digest_update(&ctx, c, 4) &&
         ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&ctx, block, &n);
    if (!ok) break;
    const size_t take = len < hlen ? len : hlen;
    std::memcpy(out, block, take);
    out += take;
    len -= take;
  }
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx);
  return ok;
}

// Builds masked DB || H || BC in `em`, which must hold RSA_size(key) bytes. A null `mgf1_md` means
// the message digest is used for the mask too.
int rsa_pss_encode(const RSA* key, uint8_t* em, const uint8_t* mhash, const EVP_MD* md,
                   const EVP_MD* mgf1_md, int salt_len) {
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t hlen = evp_md_output_size(md);
  if (ORV_LC_SYMBOL(BN_is_zero)(key->n)) {
    RSA_PUT_ERROR(rsa_reason::kEmptyPublicKey);
    return 0;
  }
  // The encoding is one bit shorter than the modulus, and this is how many bits of its top byte
  // are in use. A 2048-bit modulus gives 2047 & 7 = 7. A 2049-bit one gives 0, so the first of its
  // 257 bytes is just zero and the encoding takes the other 256.
  const unsigned ms_bits = (rsa_modulus_bits(key) - 1) & 7;
  size_t em_len = ORV_LC_SYMBOL(RSA_size)(key);
  if (ms_bits == 0) {
    ORV_LC_ASSERT(em_len >= 1);
    *em++ = 0;
    em_len--;
  }
  // Guards the subtractions of hlen + 2 below against wrapping.
  if (em_len < hlen + 2) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLongForKeySize);
    return 0;
  }
  size_t s_len;
  if (salt_len == kRsaPssSaltLenDigest) {
    s_len = hlen;
  } else if (salt_len == kRsaPssSaltLenAuto) {
    // The longest salt that fits: 256 - 32 - 2 = 222 bytes for a 2048-bit key and a 32-byte
    // digest.
    s_len = em_len - hlen - 2;
  } else if (salt_len < 0) {
    RSA_PUT_ERROR(rsa_reason::kSltLenCheckFailed);
    return 0;
  } else {
    s_len = static_cast<size_t>(salt_len);
  }
  if (s_len > em_len - hlen - 2) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLongForKeySize);
    return 0;
  }
  uint8_t* salt = nullptr;
  int ok = 0;
  if (s_len != 0) {
    salt = static_cast<uint8_t*>(mem_alloc(s_len));
    if (salt == nullptr || !rand_fill_bytes(salt, s_len)) goto done;
  }
  {
    const size_t mask_len = em_len - hlen - 1;
    uint8_t* h = em + mask_len;
    // The mask is written straight into `em` and the data block is then XORed over it. The block's
    // leading zeros would change nothing, so just the 01 marker and the salt need XORing.
    if (!rsa_pss_hash(h, md, mhash, hlen, salt, s_len) ||
        !rsa_mgf1_generate(em, mask_len, h, hlen, mgf1_md)) {
      goto done;
    }
    // Index of the 01 marker. With 256 bytes, a 32-byte digest and a 32-byte salt it is 190; the
    // salt follows at 191 and ends at 223, where H begins.
    uint8_t* p = em + (em_len - s_len - hlen - 2);
    *p++ ^= 1;
    for (size_t i = 0; i < s_len; i++) *p++ ^= salt[i];
    // Clears the bits above the encoding's length, so that the number stays below the modulus.
    if (ms_bits != 0) em[0] &= static_cast<uint8_t>(0xff >> (8 - ms_bits));
    em[em_len - 1] = 0xbc;
    ok = 1;
  }
done:
  mem_free(salt);
  return ok;
}

int rsa_pss_check_padding(const RSA* key, const uint8_t* mhash, const EVP_MD* md,
                          const EVP_MD* mgf1_md, const uint8_t* em, int salt_len) {
  return rsa_pss_check_padding_min(key, mhash, md, mgf1_md, em, salt_len, -1);
}

// Verifies an encoded block of RSA_size(key) bytes against `mhash`. A salt_len that is still
// negative after the checks below accepts whatever salt length is recovered; `min_salt_len` then
// sets a floor, if it is positive.
int rsa_pss_check_padding_min(const RSA* key, const uint8_t* mhash, const EVP_MD* md,
                              const EVP_MD* mgf1_md, const uint8_t* em, int salt_len,
                              int min_salt_len) {
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t hlen = evp_md_output_size(md);
  if (salt_len == kRsaPssSaltLenDigest) {
    salt_len = static_cast<int>(hlen);
  } else if (salt_len < kRsaPssSaltLenAuto) {
    RSA_PUT_ERROR(rsa_reason::kSltLenCheckFailed);
    return 0;
  }
  const unsigned ms_bits = (rsa_modulus_bits(key) - 1) & 7;
  size_t em_len = ORV_LC_SYMBOL(RSA_size)(key);
  // The bits the encoder cleared must be zero: the mask is 0x80 when ms_bits is 7, and the whole
  // byte when ms_bits is 0.
  if (em[0] & static_cast<uint8_t>(0xff << ms_bits)) {
    RSA_PUT_ERROR(rsa_reason::kFirstOctetInvalid);
    return 0;
  }
  if (ms_bits == 0) {
    em++;
    em_len--;
  }
  if (em_len < hlen + 2 || (salt_len >= 0 && em_len < hlen + static_cast<size_t>(salt_len) + 2)) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLarge113);
    return 0;
  }
  if (em[em_len - 1] != 0xbc) {
    RSA_PUT_ERROR(rsa_reason::kLastOctetInvalid);
    return 0;
  }
  const size_t mask_len = em_len - hlen - 1;
  const uint8_t* h = em + mask_len;
  auto* db = static_cast<uint8_t*>(mem_alloc(mask_len));
  if (db == nullptr) return 0;
  int ok = 0;
  uint8_t h2[EVP_MAX_MD_SIZE];
  size_t i = 0;
  if (!rsa_mgf1_generate(db, mask_len, h, hlen, mgf1_md)) goto done;
  for (size_t j = 0; j < mask_len; j++) db[j] ^= em[j];
  // The mask has arbitrary bits where the encoder cleared the result, so they are cleared here
  // before the zeros are counted.
  if (ms_bits != 0) db[0] &= static_cast<uint8_t>(0xff >> (8 - ms_bits));
  while (i < mask_len - 1 && db[i] == 0) i++;
  // The scan stops at the last byte at the latest, so this read stays inside `db`. Afterwards `i`
  // is the start of the salt: with 223 bytes and the marker at 190, 223 - 191 = 32 bytes of salt
  // remain.
  if (db[i++] != 1) {
    RSA_PUT_ERROR(rsa_reason::kSltLenRecoveryFailed);
    goto done;
  }
  if ((salt_len >= 0 && mask_len - i != static_cast<size_t>(salt_len)) ||
      (min_salt_len > 0 && mask_len - i < static_cast<size_t>(min_salt_len))) {
    RSA_PUT_ERROR(rsa_reason::kSltLenCheckFailed);
    goto done;
  }
  if (!rsa_pss_hash(h2, md, mhash, hlen, db + i, mask_len - i)) goto done;
  if (std::memcmp(h2, h, hlen) != 0) {
    RSA_PUT_ERROR(rsa_reason::kBadSignature);
    goto done;
  }
  ok = 1;
done:
  mem_free(db);
  return ok;
}

// Lays out 00 || seed || DB in `to`, where DB is label hash, zeros, 01 and message, then masks DB
// and seed in place. A null `md` means SHA-1. A 256-byte block then takes up to 256 - 40 - 2 = 214
// bytes of message.
int rsa_pad_oaep(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len,
                 const uint8_t* label, size_t label_len, const EVP_MD* md, const EVP_MD* mgf1_md) {
  if (md == nullptr) md = digest_sha1();
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t hlen = evp_md_output_size(md);
  if (to_len < 2 * hlen + 2) {
    RSA_PUT_ERROR(rsa_reason::kKeySizeTooSmall);
    return 0;
  }
  if (from_len > to_len - 2 * hlen - 2) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLongForKeySize);
    return 0;
  }
  to[0] = 0;
  uint8_t* seed = to + 1;
  uint8_t* db = to + hlen + 1;
  const size_t db_len = to_len - hlen - 1;
  unsigned n = 0;
  if (!evp_digest_oneshot(label, label_len, db, &n, md, nullptr)) return 0;
  // With SHA-1, a 256-byte block and a 100-byte message, DB has 235 bytes: 20 of hash, 114 zeros,
  // the 01 at index 134 and the message from 135.
  std::memset(db + hlen, 0, db_len - from_len - hlen - 1);
  db[db_len - from_len - 1] = 1;
  if (from_len != 0) std::memcpy(db + db_len - from_len, from, from_len);
  if (!rand_fill_bytes(seed, hlen)) return 0;
  auto* mask = static_cast<uint8_t*>(mem_alloc(db_len));
  if (mask == nullptr) return 0;
  int ok = 0;
  uint8_t seed_mask[EVP_MAX_MD_SIZE];
  if (rsa_mgf1_generate(mask, db_len, seed, hlen, mgf1_md)) {
    for (size_t i = 0; i < db_len; i++) db[i] ^= mask[i];
    // The seed's mask is derived from the masked DB, so DB has to be masked first; the decoder
    // undoes the two steps in reverse.
    if (rsa_mgf1_generate(seed_mask, hlen, db, db_len, mgf1_md)) {
      for (size_t i = 0; i < hlen; i++) seed[i] ^= seed_mask[i];
      ok = 1;
    }
  }
  mem_free(mask);
  return ok;
}

// Recovers the seed, then DB, and checks the structure with masks that collect failures in `bad`.
// The first byte, the label hash and the 01 marker share one verdict and one reason code.
int rsa_unpad_oaep(uint8_t* out, size_t* out_len, size_t capacity, const uint8_t* from,
                   size_t from_len, const uint8_t* label, size_t label_len, const EVP_MD* md,
                   const EVP_MD* mgf1_md) {
  if (md == nullptr) md = digest_sha1();
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t hlen = evp_md_output_size(md);
  if (from_len < 2 * hlen + 2) {
    RSA_PUT_ERROR(rsa_reason::kOaepDecodingError);
    return 0;
  }
  const size_t db_len = from_len - hlen - 1;
  auto* db = static_cast<uint8_t*>(mem_alloc(db_len));
  if (db == nullptr) return 0;
  int ok = 0;
  uint8_t seed[EVP_MAX_MD_SIZE];
  uint8_t lhash[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  const uint8_t* masked_seed = from + 1;
  const uint8_t* masked_db = from + 1 + hlen;
  if (!rsa_mgf1_generate(seed, hlen, masked_db, db_len, mgf1_md)) goto done;
  for (size_t i = 0; i < hlen; i++) seed[i] ^= masked_seed[i];
  if (!rsa_mgf1_generate(db, db_len, seed, hlen, mgf1_md)) goto done;
  for (size_t i = 0; i < db_len; i++) db[i] ^= masked_db[i];
  if (!evp_digest_oneshot(label, label_len, lhash, &n, md, nullptr)) goto done;
  {
    // The inner mask is 0xff for a zero byte; its complement has a low bit of 0, so `bad` starts
    // at zero. A nonzero first byte makes it all ones.
    size_t bad = static_cast<size_t>(0) - (static_cast<size_t>(~rsa_ct_byte_is_zero(from[0])) & 1);
    bad |= static_cast<size_t>(0) - static_cast<size_t>(ct_bytes_differ(db, lhash, hlen) != 0);
    size_t one_index = 0;
    size_t looking = ~static_cast<size_t>(0);
    for (size_t i = hlen; i < db_len; i++) {
      const size_t is_one = static_cast<size_t>(0) - (rsa_ct_byte_eq(db[i], 1) & 1);
      const size_t is_zero = static_cast<size_t>(0) - (rsa_ct_byte_is_zero(db[i]) & 1);
      one_index = rsa_ct_size_select(looking & is_one, i, one_index);
      // Before the first 01, a byte that is neither 0 nor 1 spoils the block. After it, `looking`
      // is zero and message bytes are not judged.
      bad |= looking & ~is_one & ~is_zero;
      looking &= ~is_one;
    }
    // No 01 marker was found.
    bad |= looking;
    bad = constant_time_declassify_size(bad);
    if (bad) {
      RSA_PUT_ERROR(rsa_reason::kOaepDecodingError);
      goto done;
    }
    const size_t msg_index = constant_time_declassify_size(one_index) + 1;
    const size_t msg_len = db_len - msg_index;
    if (msg_len > capacity) {
      RSA_PUT_ERROR(rsa_reason::kDataTooLarge113);
      goto done;
    }
    if (msg_len != 0) std::memcpy(out, db + msg_index, msg_len);
    *out_len = msg_len;
    ok = 1;
  }
done:
  // `db` holds the recovered message, so it is wiped on success and failure alike before the
  // memory goes back.
  mem_wipe(db, db_len);
  mem_free(db);
  return ok;
}

}  // namespace orv_lc

using namespace orv_lc;

// Puts the DigestInfo header for `digest_nid` in front of the digest. `is_alloced` tells the
// caller who owns the result: 1 means a new buffer to free, 0 means `out` points at the caller's
// own digest.
int ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(uint8_t** out, size_t* out_len, int* is_alloced,
                                        int digest_nid, const uint8_t* digest, size_t digest_len) {
  // This type gets no header: its 36 bytes are handed back uncopied, so they must outlive the use
  // of `out`.
  if (digest_nid == 114) {
    if (digest_len != 36) {
      RSA_PUT_ERROR(rsa_reason::kInvalidMessageLength);
      return 0;
    }
    *out = const_cast<uint8_t*>(digest);
    *out_len = 36;
    *is_alloced = 0;
    return 1;
  }
  for (const rsa_PrefixRow* row = kRsaPrefixTable; row->nid != 0; row++) {
    if (row->nid != digest_nid) continue;
    if (digest_len != row->digest_len) {
      RSA_PUT_ERROR(rsa_reason::kInvalidMessageLength);
      return 0;
    }
    // For example 19 + 32 = 51 bytes for a 32-byte digest.
    const size_t total = row->prefix_len + digest_len;
    auto* buf = static_cast<uint8_t*>(mem_alloc(total));
    if (buf == nullptr) return 0;
    std::memcpy(buf, row->prefix, row->prefix_len);
    std::memcpy(buf + row->prefix_len, digest, digest_len);
    *out = buf;
    *out_len = total;
    *is_alloced = 1;
    return 1;
  }
  RSA_PUT_ERROR(rsa_reason::kUnknownAlgorithmType);
  return 0;
}

int ORV_LC_SYMBOL(RSA_padding_add_PKCS1_PSS_mgf1)(const RSA* key, uint8_t* em, const uint8_t* mhash,
                                                  const EVP_MD* md, const EVP_MD* mgf1_md,
                                                  int salt_len) {
  return rsa_pss_encode(key, em, mhash, md, mgf1_md, salt_len);
}
