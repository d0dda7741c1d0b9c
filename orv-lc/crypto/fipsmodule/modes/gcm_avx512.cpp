// AES-GCM with AVX-512, VAES and VPCLMULQDQ: the hash key table, GHASH, the pre-counter block and
// the encryption update for the three AES key sizes. The entry points own a 64-byte aligned frame on
// their stack and pass it to the routines that do the work, which tests can also call.
#pragma GCC diagnostic push
// GCC 12 warns about the undefined pass-through operand of some AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "fipsmodule/modes/gcm_avx512.hpp"

#include "fipsmodule/modes/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

// Computes the hash key powers, GHASH, the initial counter block and the encryption update of
// AES-GCM on 512-bit vectors. gcm_avx512_init_key must run first, because the hashing routines
// multiply by its table. Setting the IV then stores the counter and the encrypted pre-counter
// block in the context, and the encryption update works on from that context. Routines ending in
// _frame use scratch memory supplied by the caller and wipe its key powers after long inputs.
static_assert(sizeof(gcm512::GhashFrame) == kGcmAvx512GhashFrameBytes);
// The _frame routines take a plain byte pointer, so the compiler cannot check the buffer behind
// it. These assertions keep the published sizes equal to the real structures.
static_assert(sizeof(gcm512::CryptFrame) == kGcmAvx512CryptFrameBytes);

// Stores H^16 down to H^1, highest first, so H^n sits at offset 16 * (16 - n) and H itself at 240.
// Four consecutive blocks can then be multiplied by four consecutive powers in one vector.
ORV_GCM512_TARGET void gcm_avx512_init_key(uint8_t table[256], const uint64_t h[2]) {
  using namespace gcm512;
  // rev(H), then S(H): shifted left by one bit, the constant folded in when bit 127 fell out.
  const __m128i v = _mm_set_epi64x(static_cast<long long>(h[0]), static_cast<long long>(h[1]));
  // The 64-bit shift drops the top bit of each half; the second term carries the low half's bit
  // over to bit 64.
  const __m128i shifted =
      _mm_or_si128(_mm_slli_epi64(v, 1), _mm_bslli_si128(_mm_srli_epi64(v, 63), 8));
  // (c, 0, 0, c) against (1, 0, 0, 1): all ones where equal.
  const __m128i c = _mm_srli_epi32(_mm_shuffle_epi32(v, 0xFF), 31);
  // c repeats the bit that fell out in all four words, and the mask keeps it in the outer two.
  const __m128i words = _mm_and_si128(c, _mm_set_epi32(-1, 0, 0, -1));
  // When the bit is 0 the two middle words still compare equal, so ghash_shift_constant must be
  // zero there; only its outer words depend on the carry. No branch is taken on a key bit.
  const __m128i eq =
      _mm_cmpeq_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(ghash_carry_pattern)));
  const __m128i h1 = _mm_xor_si128(
      shifted,
      _mm_and_si128(eq, _mm_load_si128(reinterpret_cast<const __m128i*>(ghash_shift_constant))));
  const __m128i h2 = mul128(h1, h1);
  // (H^4, H^3) = (H^2, H^1) * H^2.
  const __m512i h21 = _mm512_inserti32x4(_mm512_zextsi128_si512(h2), h1, 1);
  // Lane 0 holds the higher power: (H^2, H^1) times H^2 gives (H^4, H^3).
  const __m512i h43 = mul512(h21, _mm512_broadcast_i32x4(h2));
  // (H^4, H^3, H^2, H^1).
  const __m512i p4 = _mm512_inserti64x4(h43, _mm512_castsi512_si256(h21), 1);
  // Lane 0 of h43 is H^4, which lifts H^4..H^1 to H^8..H^5. Multiplying by H^8 in the same way
  // gives the two upper groups.
  const __m512i p8 = mul512(p4, _mm512_broadcast_i32x4(_mm512_castsi512_si128(h43)));
  const __m512i h8 = _mm512_broadcast_i32x4(_mm512_castsi512_si128(p8));
  const __m512i p12 = mul512(p4, h8);
  const __m512i p16 = mul512(p8, h8);
  store512(table, p16);
  store512(table + 64, p12);
  store512(table + 128, p8);
  store512(table + 192, p4);
  // Clears the upper vector halves so that SSE code running afterwards pays no transition penalty.
  _mm256_zeroupper();
}

// Multiplies the state by H, the last table entry. The state is stored in GCM byte order and
// reversed around the arithmetic.
ORV_GCM512_TARGET void gcm_avx512_gmult(uint8_t hash_state[16], const uint8_t table[256]) {
  using namespace gcm512;
  const __m128i x = mul128(rev128(load128(hash_state)), load128(table + 16 * 15));
  store128(hash_state, rev128(x));
}

ORV_GCM512_TARGET void gcm_avx512_ghash_frame(uint8_t hash_state[16], const uint8_t table[256],
                                              const uint8_t* in, size_t len, uint8_t* frame) {
  using namespace gcm512;
  // Empty input leaves the state unchanged.
  if (len > 0) {
    const __m128i x = ghash_run(rev128(load128(hash_state)), table, in, len, frame);
    store128(hash_state, rev128(x));
  }
  _mm256_zeroupper();
  // The table's sixteen powers cover 16 blocks, or 256 bytes, so the power area is wiped only for
  // longer input.
  if (len > 256) mem_wipe(frame, kPowerAreaBytes);
}

void gcm_avx512_ghash(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* in,
                      size_t len) {
  using namespace gcm512;
  GhashFrame frame;
  gcm_avx512_ghash_frame(hash_state, table, in, len, frame.powers);
}

namespace {

// Derives the pre-counter block J0 from the IV. The number of rounds is a template argument, so it
// is fixed at compile time.
template <int Nr>
ORV_GCM512_TARGET void gcm512_set_iv(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx,
                                     const uint8_t* iv, size_t iv_len, uint8_t* frame) {
  using namespace gcm512;
  __m128i j0;
  if (iv_len == 12) {
    // J0 is the 12 IV bytes followed by a 32-bit counter of 1. The mask loads only those 12 bytes,
    // so nothing past the IV is read, and bytes 12 to 15 stay from counter_one_be.
    j0 = _mm_mask_loadu_epi8(load128(counter_one_be), 0x0FFF, iv);
  } else {
    __m128i a = _mm_setzero_si128();
    const uint8_t* table = ctx->key.hash_key_table;
    if (iv_len > 0) a = ghash_run(a, table, iv, iv_len, frame);
    // Any other length is hashed, closing with a block that holds the length in bits: 128 for a
    // 16-byte IV. With an empty IV both terms are zero, so J0 is zero.
    a = _mm_xor_si128(a, _mm_set_epi64x(0, static_cast<long long>(uint64_t{iv_len} * 8)));
    j0 = rev128(mul128(a, load128(table + 16 * 15)));
  }
  // This value later masks the authentication tag, so it is computed once here.
  store128(ctx->encrypted_j0, aes_block<Nr>(key, j0));
  // The counter is kept byte-reversed, ready for integer addition. It is still J0 itself, not the
  // counter of the first data block.
  store128(ctx->counter_block, rev128(j0));
}

}  // namespace

ORV_GCM512_TARGET void gcm_avx512_set_iv_frame(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx,
                                               const uint8_t* iv, size_t iv_len, uint8_t* frame) {
  using namespace gcm512;
  // round_count is one less than the AES round number: 9, 11 and 13 stand for 128, 192 and 256-bit
  // keys.
  switch (key->round_count) {
    case 9:
      gcm512_set_iv<9>(key, ctx, iv, iv_len, frame);
      break;
    case 11:
      gcm512_set_iv<11>(key, ctx, iv, iv_len, frame);
      break;
    case 13:
      gcm512_set_iv<13>(key, ctx, iv, iv_len, frame);
      break;
    default:
      break;  // no AES key size: nothing is written
  }
  _mm256_zeroupper();
  // Only a hashed IV can be this long; the 12-byte case does not touch the frame.
  if (iv_len > 256) mem_wipe(frame, kPowerAreaBytes);
}

void gcm_avx512_set_iv(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, const uint8_t* iv,
                       size_t iv_len) {
  using namespace gcm512;
  GhashFrame frame;
  gcm_avx512_set_iv_frame(key, ctx, iv, iv_len, frame.powers);
}

namespace {

template <int Nr>
ORV_GCM512_TARGET void gcm512_encrypt(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx,
                                      uint32_t* partial, const uint8_t* in, uint64_t len,
                                      uint8_t* out, uint8_t* frame) {
  using namespace gcm512;
  // The byte pointer is cast back to CryptFrame, so it must have that type's full size and its
  // 64-byte alignment.
  crypt_update<Nr, true>(key, ctx, partial, in, len, out, reinterpret_cast<CryptFrame*>(frame));
}

}  // namespace

// Needs a context already prepared with the hash key table and the IV. Counter and hash state live
// in ctx, and partial is passed by pointer, so a message can be spread over several calls.
ORV_GCM512_TARGET void gcm_avx512_encrypt_update_frame(const AES_KEY_SCHEDULE* key,
                                                       GCM128_CONTEXT* ctx, uint32_t* partial,
                                                       const uint8_t* in, uint64_t len,
                                                       uint8_t* out, uint8_t* frame) {
  using namespace gcm512;
  switch (key->round_count) {
    case 9:
      gcm512_encrypt<9>(key, ctx, partial, in, len, out, frame);
      break;
    case 11:
      gcm512_encrypt<11>(key, ctx, partial, in, len, out, frame);
      break;
    case 13:
      gcm512_encrypt<13>(key, ctx, partial, in, len, out, frame);
      break;
    default:
      break;  // no AES key size: nothing is written
  }
  _mm256_zeroupper();
  // The length of this call alone decides the wipe, not the total of the message.
  if (len > 256) mem_wipe(frame, kPowerAreaBytes);
}

void gcm_avx512_encrypt_update(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, uint32_t* partial,
                               const uint8_t* in, uint64_t len, uint8_t* out) {
  using namespace gcm512;
  CryptFrame frame;
  // Passing frame.powers as the start of the whole frame relies on powers being the first member
  // of CryptFrame.
  gcm_avx512_encrypt_update_frame(key, ctx, partial, in, len, out, frame.powers);
}

}  // namespace orv_lc
#pragma GCC diagnostic pop
