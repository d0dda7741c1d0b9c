// SHA-3 and SHAKE contexts (FIPS 202) over the Keccak sponge.
#include "fipsmodule/sha/internal.hpp"
#include "internal/mem.hpp"
#include "orv_lc/sha3.h"

namespace orv_lc {

namespace {

constexpr uint8_t kSha3Pad = 0x06;
constexpr uint8_t kShakePad = 0x1f;

enum Phase : uint8_t { kAbsorbing = 0, kSqueezing = 1, kFinished = 2 };

// Keeps buf_load below block_size on return, which leaves pad_and_absorb at least one free byte.
// With a rate of 136 and 100 bytes buffered, 50 new bytes fill the 36 free ones, that block is
// absorbed, and the last 14 start a new buffer.
int absorb(KECCAK1600_CTX* ctx, const void* in, size_t len) {
  if (ctx == nullptr) return 0;
  // Tested before the data pointer and the phase, so an empty update succeeds with null data and
  // even after squeezing has begun.
  if (len == 0) return 1;
  if (in == nullptr) return 0;
  if (ctx->phase != kAbsorbing) return 0;
  const uint8_t* data = static_cast<const uint8_t*>(in);
  size_t r = ctx->block_size;
  size_t n = ctx->buf_load;
  if (n != 0) {
    size_t room = r - n;
    if (len < room) {
      std::memcpy(ctx->buf + n, data, len);
      ctx->buf_load += len;
      return 1;
    }
    std::memcpy(ctx->buf + n, data, room);
    ORV_LC_SYMBOL(Keccak1600_Absorb)(ctx->A, ctx->buf, r, r);
    ctx->buf_load = 0;
    data += room;
    len -= room;
  }
  size_t rest = ORV_LC_SYMBOL(Keccak1600_Absorb)(ctx->A, data, len, r);
  if (rest != 0) std::memcpy(ctx->buf, data + len - rest, rest);
  ctx->buf_load = rest;
  return 1;
}

// The FIPS 202 padding: the domain byte after the data, 0x80 into the block's last byte (the two
// share a byte when one byte is free), absorbed as one block.
void pad_and_absorb(KECCAK1600_CTX* ctx) {
  size_t r = ctx->block_size;
  size_t n = ctx->buf_load;
  // Clears whatever an earlier block left after the data; those bytes would otherwise enter the
  // state.
  std::memset(ctx->buf + n, 0, r - n);
  ctx->buf[n] = ctx->pad;
  // OR, not assignment: with n equal to r - 1 the byte already holds the domain bits, and 0x06
  // becomes 0x86 for SHA-3, 0x1f becomes 0x9f for SHAKE.
  ctx->buf[r - 1] |= 0x80;
  ORV_LC_SYMBOL(Keccak1600_Absorb)(ctx->A, ctx->buf, r, r);
  ctx->buf_load = 0;
}

void init_sponge(KECCAK1600_CTX* ctx, size_t rate, size_t md_size, uint8_t pad) {
  std::memset(ctx->A, 0, sizeof(ctx->A));
  ctx->buf_load = 0;
  ctx->block_size = rate;
  ctx->md_size = md_size;
  ctx->pad = pad;
  ctx->phase = kAbsorbing;
}

}  // namespace

int sha3_init(KECCAK1600_CTX* ctx, size_t bits) {
  if (ctx == nullptr) return 0;
  if (bits != 224 && bits != 256 && bits != 384 && bits != 512) return 0;
  // The capacity is twice the digest size and the rest of the 1600-bit state is the rate: 256 bits
  // give (1600 - 512) / 8 = 136 bytes per block and a 32-byte digest.
  init_sponge(ctx, (1600 - 2 * bits) / 8, bits / 8, kSha3Pad);
  return 1;
}

int shake_ctx_init(KECCAK1600_CTX* ctx, size_t rate) {
  if (ctx == nullptr) return 0;
  if (rate != SHAKE128_BLOCKSIZE && rate != SHAKE256_BLOCKSIZE) return 0;
  init_sponge(ctx, rate, 0, kShakePad);
  return 1;
}

int sha3_update(KECCAK1600_CTX* ctx, const void* data, size_t len) {
  return absorb(ctx, data, len);
}
int sha3_ctx_absorb(KECCAK1600_CTX* ctx, const void* data, size_t len) {
  return absorb(ctx, data, len);
}

int sha3_final(uint8_t* out, KECCAK1600_CTX* ctx) {
  if (out == nullptr || ctx == nullptr) return 0;
  // A context from shake_ctx_init has md_size 0 and returns here with nothing written and its
  // phase unchanged.
  if (ctx->md_size == 0) return 1;
  if (ctx->phase != kAbsorbing) return 0;
  pad_and_absorb(ctx);
  ORV_LC_SYMBOL(Keccak1600_Squeeze)(ctx->A, out, ctx->md_size, ctx->block_size, kAbsorbing);
  ctx->phase = kFinished;
  return 1;
}

int shake_final(uint8_t* out, KECCAK1600_CTX* ctx, size_t len) {
  if (ctx == nullptr || out == nullptr) return 0;
  ctx->md_size = len;
  if (len == 0) return 1;
  if (ctx->phase != kAbsorbing) return 0;
  pad_and_absorb(ctx);
  ORV_LC_SYMBOL(Keccak1600_Squeeze)(ctx->A, out, len, ctx->block_size, kAbsorbing);
  ctx->phase = kFinished;
  return 1;
}

// May be called repeatedly, and the pieces join into one output stream. While squeezing, buf_load
// counts the unread bytes at the end of buf.
int sha3_ctx_squeeze(uint8_t* out, KECCAK1600_CTX* ctx, size_t len) {
  if (ctx == nullptr || out == nullptr) return 0;
  ctx->md_size = len;
  if (len == 0) return 1;
  if (ctx->phase == kFinished) return 0;
  size_t r = ctx->block_size;
  if (ctx->phase == kAbsorbing) {
    pad_and_absorb(ctx);
  } else if (ctx->buf_load != 0) {
    // At a rate of 168, a first request for 10 bytes leaves buf_load at 158, so the next one
    // resumes at buf + 10.
    size_t take = ctx->buf_load < len ? ctx->buf_load : len;
    std::memcpy(out, ctx->buf + r - ctx->buf_load, take);
    ctx->buf_load -= take;
    out += take;
    len -= take;
    if (len == 0) return 1;
  }
  if (len > r) {
    size_t whole = (len / r) * r;
    ORV_LC_SYMBOL(Keccak1600_Squeeze)(ctx->A, out, whole, r, ctx->phase);
    // Must change before the tail is squeezed below, so that the second call is told it continues
    // an output already begun.
    ctx->phase = kSqueezing;
    out += whole;
    len -= whole;
  }
  if (len != 0) {
    ORV_LC_SYMBOL(Keccak1600_Squeeze)(ctx->A, ctx->buf, r, r, ctx->phase);
    std::memcpy(out, ctx->buf, len);
    ctx->phase = kSqueezing;
    // Of a 400-byte first request at rate 168, 336 bytes go straight to out, 64 come from buf, and
    // 104 stay for later.
    ctx->buf_load = r - len;
  }
  return 1;
}

uint8_t* sha3_256_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA3_256_DIGEST_LENGTH]) {
  KECCAK1600_CTX ctx;
  // The chain stops at the first failure, such as null data with a non-zero length; the context is
  // wiped either way.
  bool ok = sha3_init(&ctx, 256) && sha3_update(&ctx, data, len) && sha3_final(out, &ctx);
  mem_wipe(&ctx, sizeof(ctx));
  return ok ? out : nullptr;
}

uint8_t* sha3_512_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA3_512_DIGEST_LENGTH]) {
  KECCAK1600_CTX ctx;
  bool ok = sha3_init(&ctx, 512) && sha3_update(&ctx, data, len) && sha3_final(out, &ctx);
  mem_wipe(&ctx, sizeof(ctx));
  return ok ? out : nullptr;
}

uint8_t* shake256_oneshot(const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
  KECCAK1600_CTX ctx;
  bool ok = shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE) && sha3_ctx_absorb(&ctx, data, len) &&
            shake_final(out, &ctx, out_len);
  mem_wipe(&ctx, sizeof(ctx));
  return ok ? out : nullptr;
}

}  // namespace orv_lc
