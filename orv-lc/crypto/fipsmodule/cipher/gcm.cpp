// GCM (SP 800-38D): the GHASH choice, the portable constant-time GHASH, and the per-message
// operations (IV, AAD, encryption and decryption in any number of calls, tag).
#include <cstring>

#include "fipsmodule/cipher/internal.hpp"
#include "fipsmodule/modes/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

using gcm_u128 = unsigned __int128;

// 2^36 - 32 bytes of message (2^39 - 256 bits), 2^61 bytes of AAD.
constexpr uint64_t kGcmMaxMessage = 0xFFFFFFFE0ull;
constexpr uint64_t kGcmMaxAad = uint64_t{1} << 61;

// Both thread-locals describe the latest gcm_crypt_ctr32 call on this thread. They are reset
// before its length check, so a refused call reads as "none".
thread_local size_t t_gcm_last_bulk = 0;
thread_local bool t_gcm_last_avx512 = false;

// Going through memcpy lets p have any alignment. The byte swap assumes a little-endian host.
inline uint64_t gcm_load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void gcm_store_be64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline uint32_t gcm_load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void gcm_store_be32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void gcm_xor16(uint8_t* dst, const uint8_t* src) {
  for (int i = 0; i < 16; ++i) dst[i] ^= src[i];
}

// A record of the AVX-512 form with an AES-NI schedule runs the AVX-512 IV set-up and bulk routine.
// Its form was chosen (or, in tests, named) on a processor that has the features, and the words
// never change, so the check below is a guard, not a choice.
inline bool gcm_takes_avx512(const GCM128_CONTEXT* ctx) {
  if (ctx->key.ghash_form != kGhashAvx512 || (ctx->key.bulk_enabled & 1) == 0) return false;
  ORV_LC_ASSERT(cpu_has_avx512_gcm());
  return true;
}

}  // namespace

int cpu_has_clmul_ghash() { return ((cpu_word(0) >> 24) & 1u) && ((cpu_word(1) >> 1) & 1u); }

int cpu_has_avx512_gcm() {
  const uint32_t w2 = cpu_word(2), w3 = cpu_word(3);
  const uint32_t avx512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  const uint32_t vaes = (1u << 9) | (1u << 10);
  return (w2 & avx512) == avx512 && (w3 & vaes) == vaes;
}

// ---- portable GHASH ------------------------------------------------------------------------------

void clmul64_portable(uint64_t* out_lo, uint64_t* out_hi, uint64_t a, uint64_t b) {
  // Each operand is split into four classes of bits spaced four apart, so an ordinary multiply has
  // room for carries between columns. Leaving out the low nibble of a caps a column at 15 terms,
  // which still fits in four bits; a sixteenth would carry into the next column.
  const uint64_t a0 = a & 0x1111111111111110ull, a1 = a & 0x2222222222222220ull,
                 a2 = a & 0x4444444444444440ull, a3 = a & 0x8888888888888880ull;
  const uint64_t b0 = b & 0x1111111111111111ull, b1 = b & 0x2222222222222222ull,
                 b2 = b & 0x4444444444444444ull, b3 = b & 0x8888888888888888ull;
  auto m = [](uint64_t x, uint64_t y) { return gcm_u128{x} * y; };
  const gcm_u128 c0 = m(a0, b0) ^ m(a1, b3) ^ m(a2, b2) ^ m(a3, b1);
  const gcm_u128 c1 = m(a0, b1) ^ m(a1, b0) ^ m(a2, b3) ^ m(a3, b2);
  const gcm_u128 c2 = m(a0, b2) ^ m(a1, b1) ^ m(a2, b0) ^ m(a3, b3);
  const gcm_u128 c3 = m(a0, b3) ^ m(a1, b2) ^ m(a2, b1) ^ m(a3, b0);
  const gcm_u128 k1 = (gcm_u128{0x1111111111111111ull} << 64) | 0x1111111111111111ull;
  // The lowest bit of each four-bit column is the parity of its terms, which is their XOR. Three
  // terms in one column give binary 0011: bit 0 is kept and the carry above it is masked away.
  gcm_u128 r = (c0 & k1) | (c1 & (k1 << 1)) | (c2 & (k1 << 2)) | (c3 & (k1 << 3));
  // Adds the products of the four low bits of a that were masked out above. The mask is all ones
  // or zero, so no branch depends on a.
  for (int i = 0; i < 4; ++i) {
    const uint64_t mask = 0 - ((a >> i) & 1);
    r ^= (gcm_u128{b} << i) & ((gcm_u128{mask} << 64) | mask);
  }
  *out_lo = static_cast<uint64_t>(r);
  *out_hi = static_cast<uint64_t>(r >> 64);
}

void ghash_portable_init(uint8_t table[256], const uint64_t h[2]) {
  // Multiplies H by x once here, so that ghash_portable_mul needs no one-bit shift per block. The
  // bit shifted out is folded back by mask: h = {0x8000000000000000, 0} has carry 1 and gives t =
  // {0xC200000000000000, 1}.
  const uint64_t carry = h[0] >> 63;
  uint64_t t[2];
  t[0] = ((h[0] << 1) | (h[1] >> 63)) ^ ((0 - carry) & 0xC200000000000000ull);
  t[1] = (h[1] << 1) ^ carry;
  // Only the first 16 bytes of the table are written, and ghash_portable_mul reads only those.
  std::memcpy(table, t, 16);
}

void ghash_portable_mul(uint8_t hash_state[16], const uint8_t table[256]) {
  uint64_t t[2];
  std::memcpy(t, table, 16);
  // Index 1 of x is the high word, but index 0 of t is the high word, hence the crossed pairing in
  // the multiplies below.
  const uint64_t x1 = gcm_load_be64(hash_state), x0 = gcm_load_be64(hash_state + 8);
  uint64_t r0, r1, r2, r3, m0, m1;
  clmul64_portable(&r0, &r1, x0, t[1]);
  clmul64_portable(&r2, &r3, x1, t[0]);
  // Karatsuba: this one product, once r0..r3 are XORed out of it, equals x0*t[0] ^ x1*t[1], so
  // three multiplies do the work of four.
  clmul64_portable(&m0, &m1, x0 ^ x1, t[0] ^ t[1]);
  m0 ^= r0 ^ r2;
  m1 ^= r1 ^ r3;
  r1 ^= m0;
  r2 ^= m1;
  // The reduction clears the product from its low end. r0 is folded first, its left shifts going
  // into r1 and its right shifts into r2. r1 must be final before the next two lines fold it in
  // turn, leaving the result in r3:r2.
  r1 ^= (r0 << 63) ^ (r0 << 62) ^ (r0 << 57);
  r2 ^= r0 ^ (r0 >> 1) ^ (r0 >> 2) ^ (r0 >> 7) ^ (r1 << 63) ^ (r1 << 62) ^ (r1 << 57);
  r3 ^= r1 ^ (r1 >> 1) ^ (r1 >> 2) ^ (r1 >> 7);
  gcm_store_be64(hash_state, r3);
  gcm_store_be64(hash_state + 8, r2);
}

void ghash_portable_blocks(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* data,
                           size_t len) {
  // A tail shorter than a block is ignored: len 40 hashes 32 bytes. Callers keep the remainder
  // themselves.
  for (len &= ~size_t{15}; len > 0; len -= 16, data += 16) {
    gcm_xor16(hash_state, data);
    ghash_portable_mul(hash_state, table);
  }
}

// ---- choice and key set-up -----------------------------------------------------------------------

void ghash_build(GhashForm form, ghash_mul_fn* out_mul, ghash_blocks_fn* out_blocks,
                 uint8_t table[256], int* out_wide, const uint8_t h_block[16]) {
  *out_wide = 0;
  const uint64_t h[2] = {gcm_load_be64(h_block), gcm_load_be64(h_block + 8)};
  // Table layouts differ between forms, so the table and both function pointers must come from the
  // same case. A value not listed ends up with the portable set, like kGhashPortable.
  switch (form) {
    case kGhashAvx512:
      gcm_avx512_init_key(table, h);
      *out_mul = gcm_avx512_gmult;
      *out_blocks = gcm_avx512_ghash;
      *out_wide = 1;
      return;
    case kGhashAvx:
      ghash_avx_init(table, h);
      *out_mul = ghash_avx_mul;
      *out_blocks = ghash_avx_blocks;
      *out_wide = 1;
      return;
    case kGhashClmul:
      ghash_clmul_init(table, h);
      *out_mul = ghash_clmul_mul;
      *out_blocks = ghash_clmul_blocks;
      return;
    case kGhashSsse3:
      ghash_ssse3_init(table, h);
      *out_mul = ghash_ssse3_mul;
      *out_blocks = ghash_ssse3_blocks;
      return;
    case kGhashPortable:
      break;
  }
  ghash_portable_init(table, h);
  *out_mul = ghash_portable_mul;
  *out_blocks = ghash_portable_blocks;
}

void ghash_select(ghash_mul_fn* out_mul, ghash_blocks_fn* out_blocks, uint8_t table[256],
                  int* out_wide, uint8_t* out_form, const uint8_t h_block[16]) {
  const uint32_t w1 = cpu_word(1);
  GhashForm form = kGhashPortable;
  // Tests run from the most demanding form down, and the first match wins.
  if (ORV_LC_GCM_AVX512 && cpu_has_avx512_gcm()) {
    form = kGhashAvx512;
  } else if (cpu_has_clmul_ghash()) {
    // The two forms share a table layout but not its extent: AVX stores eight powers of the key,
    // the carry-less form four, so ghash_avx_blocks must not be given a table from
    // ghash_clmul_init.
    form = (((w1 >> 28) & 1u) && ((w1 >> 22) & 1u)) ? kGhashAvx : kGhashClmul;
  } else if ((w1 >> 9) & 1u) {
    form = kGhashSsse3;
  }
  *out_form = form;
  ghash_build(form, out_mul, out_blocks, table, out_wide, h_block);
}

const char* ghash_impl_name(const GCM128_KEY* key) {
  switch (key->ghash_form) {
    case kGhashAvx512:
      return "avx512";
    case kGhashAvx:
      return "avx";
    case kGhashClmul:
      return "clmul";
    case kGhashSsse3:
      return "ssse3";
    case kGhashPortable:
      return "portable";
  }
  return "unknown";
}

size_t gcm_last_bulk_bytes() { return t_gcm_last_bulk; }

const char* gcm_last_bulk_path() {
  // The AVX-512 path leaves the byte count at zero, so its flag has to be tested first.
  if (t_gcm_last_avx512) return "avx512";
  return t_gcm_last_bulk > 0 ? "stitched" : "none";
}

// ---- messages ------------------------------------------------------------------------------------

void gcm_set_iv(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* schedule, const uint8_t* iv,
                size_t iv_len) {
  // For IVs that are not 12 bytes long, counter_block also serves as the GHASH accumulator, so it
  // must start at zero.
  std::memset(ctx->counter_block, 0, 16);
  std::memset(ctx->hash_state, 0, 16);
  ctx->msg_partial = 0;
  ctx->aad_partial = 0;
  ctx->aad_len = 0;
  ctx->msg_len = 0;
  if (gcm_takes_avx512(ctx)) {
    gcm_avx512_set_iv(schedule, ctx, iv, iv_len);
    return;
  }
  uint32_t c;
  if (iv_len == 12) {
    std::memcpy(ctx->counter_block, iv, 12);
    // Bytes 12 to 14 are still zero from the memset, so the last four bytes read as big-endian 1.
    ctx->counter_block[15] = 1;
    c = 1;
  } else {
    // Taken before the loop consumes iv_len. A 20-byte IV gives 160 bits, hashed as one whole
    // block, four bytes padded with zeros, then the length block.
    const uint64_t bits = uint64_t{iv_len} * 8;
    while (iv_len >= 16) {
      gcm_xor16(ctx->counter_block, iv);
      ctx->key.mul(ctx->counter_block, ctx->key.hash_key_table);
      iv += 16;
      iv_len -= 16;
    }
    if (iv_len > 0) {
      for (size_t i = 0; i < iv_len; ++i) ctx->counter_block[i] ^= iv[i];
      ctx->key.mul(ctx->counter_block, ctx->key.hash_key_table);
    }
    uint8_t len_block[16] = {0};
    gcm_store_be64(len_block + 8, bits);
    gcm_xor16(ctx->counter_block, len_block);
    ctx->key.mul(ctx->counter_block, ctx->key.hash_key_table);
    c = gcm_load_be32(ctx->counter_block + 12);
  }
  // The first counter block is encrypted before the increment; gcm_finish masks the tag with the
  // result. Message keystream starts at c + 1, and only the last four bytes count, wrapping modulo
  // 2^32.
  ctx->key.block(ctx->counter_block, ctx->encrypted_j0, schedule);
  gcm_store_be32(ctx->counter_block + 12, c + 1);
}

int gcm_add_aad(GCM128_CONTEXT* ctx, const uint8_t* aad, size_t len) {
  if (ctx->msg_len != 0) return 0;
  const uint64_t total = ctx->aad_len + len;
  // The second test catches a wrapped 64-bit sum. Refusal comes before any state changes.
  if (total > kGcmMaxAad || total < ctx->aad_len) return 0;
  ctx->aad_len = total;
  unsigned n = ctx->aad_partial;
  if (n != 0) {
    // Completes the block left open by an earlier call. With aad_partial 13 and len 5, three bytes
    // close the block and the other two open a new one, leaving aad_partial at 2.
    while (n > 0 && len > 0) {
      ctx->hash_state[n] ^= *aad++;
      --len;
      n = (n + 1) % 16;
    }
    if (n == 0) {
      ctx->key.mul(ctx->hash_state, ctx->key.hash_key_table);
    } else {
      ctx->aad_partial = n;
      return 1;
    }
  }
  const size_t whole = len & ~size_t{15};
  if (whole > 0) {
    ctx->key.hash_blocks(ctx->hash_state, ctx->key.hash_key_table, aad, whole);
    aad += whole;
    len -= whole;
  }
  // The tail is XORed in but not multiplied yet. That multiply is owed until the block fills, the
  // message starts or gcm_finish runs.
  for (size_t i = 0; i < len; ++i) ctx->hash_state[i] ^= aad[i];
  ctx->aad_partial = static_cast<uint32_t>(len);
  return 1;
}

namespace {

// The shared body of encryption and decryption; `encrypt` chooses whether the hash runs over the
// output or over the input.
int gcm_crypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* schedule, const uint8_t* in,
                    uint8_t* out, size_t len, aes_ctr32_fn ctr32, bool encrypt) {
  t_gcm_last_bulk = 0;
  t_gcm_last_avx512 = false;
  const uint64_t total = ctx->msg_len + len;
  if (total > kGcmMaxMessage || total < ctx->msg_len) return 0;
  ctx->msg_len = total;
  // An open AAD block counts as padded with zeros, and its owed multiply must happen before
  // ciphertext enters the hash state.
  if (ctx->aad_partial != 0) {
    ctx->key.mul(ctx->hash_state, ctx->key.hash_key_table);
    ctx->aad_partial = 0;
  }
  if (gcm_takes_avx512(ctx)) {
    t_gcm_last_avx512 = true;
    if (len > 0) {
      (encrypt ? gcm_avx512_encrypt_update : gcm_avx512_decrypt_update)(
          schedule, ctx, &ctx->msg_partial, in, len, out);
    }
    return 1;
  }
  // n indexes both the next unused keystream byte and the next hash_state byte, so the two stay in
  // step across calls.
  unsigned n = ctx->msg_partial;
  if (n != 0) {
    while (n > 0 && len > 0) {
      // The input byte is copied before the output is written, so in and out may be the same
      // buffer.
      const uint8_t c = *in++;
      const uint8_t o = c ^ ctx->keystream_block[n];
      *out++ = o;
      ctx->hash_state[n] ^= encrypt ? o : c;
      --len;
      n = (n + 1) % 16;
    }
    if (n == 0) {
      ctx->key.mul(ctx->hash_state, ctx->key.hash_key_table);
    } else {
      ctx->msg_partial = n;
      return 1;
    }
  }
  // The position is on a block boundary here, as the bulk routines need. They advance
  // counter_block and hash_state themselves and return the bytes handled, a multiple of 96:
  // encrypting 300 bytes does 288 and leaves 12.
  if ((ctx->key.bulk_enabled & 1) && len > 0) {
    const size_t done = encrypt ? aes_gcm_bulk_encrypt(in, out, len, schedule, ctx->counter_block,
                                                       ctx->key.hash_key_table, ctx->hash_state)
                                : aes_gcm_bulk_decrypt(in, out, len, schedule, ctx->counter_block,
                                                       ctx->key.hash_key_table, ctx->hash_state);
    t_gcm_last_bulk = done;
    in += done;
    out += done;
    len -= done;
  }
  // Read only now, because the bulk routine may have moved the counter.
  uint32_t c = gcm_load_be32(ctx->counter_block + 12);
  constexpr size_t kChunk = 3072;
  while (len >= kChunk) {
    // GHASH covers ciphertext. Decryption must hash it before ctr32 can overwrite it in place,
    // while encryption has it only afterwards.
    if (!encrypt) ctx->key.hash_blocks(ctx->hash_state, ctx->key.hash_key_table, in, kChunk);
    ctr32(in, out, kChunk / 16, schedule, ctx->counter_block);
    c += kChunk / 16;
    gcm_store_be32(ctx->counter_block + 12, c);
    if (encrypt) ctx->key.hash_blocks(ctx->hash_state, ctx->key.hash_key_table, out, kChunk);
    in += kChunk;
    out += kChunk;
    len -= kChunk;
  }
  const size_t whole = len & ~size_t{15};
  if (whole > 0) {
    if (!encrypt) ctx->key.hash_blocks(ctx->hash_state, ctx->key.hash_key_table, in, whole);
    ctr32(in, out, whole / 16, schedule, ctx->counter_block);
    c += static_cast<uint32_t>(whole / 16);
    gcm_store_be32(ctx->counter_block + 12, c);
    if (encrypt) ctx->key.hash_blocks(ctx->hash_state, ctx->key.hash_key_table, out, whole);
    in += whole;
    out += whole;
    len -= whole;
  }
  if (len > 0) {
    ctx->key.block(ctx->counter_block, ctx->keystream_block, schedule);
    // The counter steps as soon as the block is generated; later calls take the rest of this block
    // from keystream_block.
    gcm_store_be32(ctx->counter_block + 12, ++c);
    for (size_t i = 0; i < len; ++i) {
      const uint8_t x = in[i];
      const uint8_t o = x ^ ctx->keystream_block[i];
      out[i] = o;
      ctx->hash_state[i] ^= encrypt ? o : x;
    }
  }
  // Between 0 and 15; zero also clears a partial count that this call completed.
  ctx->msg_partial = static_cast<uint32_t>(len);
  return 1;
}

}  // namespace

int gcm_encrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* schedule, const uint8_t* in,
                      uint8_t* out, size_t len, aes_ctr32_fn ctr32) {
  return gcm_crypt_ctr32(ctx, schedule, in, out, len, ctr32, true);
}

int gcm_decrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* schedule, const uint8_t* in,
                      uint8_t* out, size_t len, aes_ctr32_fn ctr32) {
  return gcm_crypt_ctr32(ctx, schedule, in, out, len, ctr32, false);
}

int gcm_finish(GCM128_CONTEXT* ctx, const uint8_t* tag, size_t tag_len) {
  // One multiply is enough, since gcm_crypt_ctr32 closes any open AAD block before message bytes
  // are hashed.
  if (ctx->msg_partial != 0 || ctx->aad_partial != 0) {
    ctx->key.mul(ctx->hash_state, ctx->key.hash_key_table);
  }
  uint8_t len_block[16];
  gcm_store_be64(len_block, ctx->aad_len * 8);
  gcm_store_be64(len_block + 8, ctx->msg_len * 8);
  gcm_xor16(ctx->hash_state, len_block);
  ctx->key.mul(ctx->hash_state, ctx->key.hash_key_table);
  gcm_xor16(ctx->hash_state, ctx->encrypted_j0);
  // By this point hash_state already holds the tag, which gcm_write_tag relies on when it passes
  // null and ignores the 0 returned.
  if (tag == nullptr || tag_len > 16) return 0;
  return ct_bytes_differ(ctx->hash_state, tag, tag_len) == 0;
}

void gcm_write_tag(GCM128_CONTEXT* ctx, uint8_t* out, size_t len) {
  gcm_finish(ctx, nullptr, 0);
  std::memcpy(out, ctx->hash_state, len < 16 ? len : 16);
}

}  // namespace orv_lc
