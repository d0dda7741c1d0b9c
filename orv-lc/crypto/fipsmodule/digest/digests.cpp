// The seventeen digest descriptions, their hooks over the state functions, and the name table.
#include <cstdlib>
#include <cstring>

#include "orv_lc/digest.h"
#include "orv_lc/md5.h"
#include "orv_lc/sha.h"
#include "orv_lc/sha3.h"

namespace orv_lc {

namespace {

// Object numbers of the digests.
constexpr int NID_md4 = 257;
constexpr int NID_md5 = 4;
constexpr int NID_ripemd160 = 117;
constexpr int NID_sha1 = 64;
constexpr int NID_sha224 = 675;
constexpr int NID_sha256 = 672;
constexpr int NID_sha384 = 673;
constexpr int NID_sha512 = 674;
constexpr int NID_sha512_224 = 978;
constexpr int NID_sha512_256 = 962;
constexpr int NID_sha3_224 = 965;
constexpr int NID_sha3_256 = 966;
constexpr int NID_sha3_384 = 967;
constexpr int NID_sha3_512 = 968;
constexpr int NID_shake128 = 979;
constexpr int NID_shake256 = 980;
constexpr int NID_md5_sha1 = 114;

// Views the context's untyped buffer as the given state. Nothing checks the type, so State must be
// the one whose size went into the ctx_size of the digest's description.
template <typename State>
State* state_of(EVP_MD_CTX* ctx) {
  return static_cast<State*>(ctx->state_buf);
}

// init and final hooks stop the process when the state function reports failure, which the state
// functions never do on a state of their own digest; update hooks pass the result on.
inline void must(int ok) {
  if (!ok) std::abort();
}

// Hooks for a digest whose state functions take (state) / (state, data, len) / (out, state).
template <typename State, int (*Init)(State*), int (*Update)(State*, const void*, size_t),
          int (*Final)(uint8_t*, State*)>
struct Hooks {
  // The state functions are template arguments, so each instantiation yields plain static
  // functions whose addresses can be stored in a constant EVP_MD. The hooks also turn the context
  // into the typed state and adapt the argument order, since Final takes the output first.
  static void init(EVP_MD_CTX* ctx) { must(Init(state_of<State>(ctx))); }
  static int update(EVP_MD_CTX* ctx, const void* data, size_t len) {
    return Update(state_of<State>(ctx), data, len);
  }
  static void final(EVP_MD_CTX* ctx, uint8_t* out) { must(Final(out, state_of<State>(ctx))); }
};

// Builds the description of a digest with fixed output size. The 0 is the flags word, and the two
// closing nulls are the extendable-output hooks, which such a digest doesn't have. The initialiser
// is positional, so its order must follow the fields of EVP_MD.
template <typename H>
constexpr EVP_MD make_md(int nid, uint32_t md_size, uint32_t block_size, uint32_t ctx_size) {
  return EVP_MD{nid,      md_size,    0,        H::init, H::update,
                H::final, block_size, ctx_size, nullptr, nullptr};
}

using Md4Hooks = Hooks<MD4_CTX, md4_init, md4_update, md4_final>;
using Md5Hooks = Hooks<MD5_CTX, md5_init, md5_update, md5_final>;
using Ripemd160Hooks = Hooks<RIPEMD160_CTX, ripemd160_init, ripemd160_update, ripemd160_final>;
using Sha1Hooks = Hooks<SHA1_STATE, sha1_init, sha1_update, sha1_final>;
using Sha224Hooks = Hooks<SHA256_STATE, sha224_init, sha224_update, sha224_final>;
using Sha256Hooks = Hooks<SHA256_STATE, sha256_init, sha256_update, sha256_final>;
using Sha384Hooks = Hooks<SHA512_STATE, sha384_init, sha384_update, ORV_LC_SYMBOL(SHA384_Final)>;
using Sha512Hooks = Hooks<SHA512_STATE, sha512_init, sha512_update, sha512_final_impl>;
using Sha512_224Hooks =
    Hooks<SHA512_STATE, sha512_224_init, sha512_224_update, ORV_LC_SYMBOL(SHA512_224_Final)>;
using Sha512_256Hooks =
    Hooks<SHA512_STATE, sha512_256_init, sha512_256_update, ORV_LC_SYMBOL(SHA512_256_Final)>;

// Bits reaches the init function alone. Update and final take no size, so the state has to carry
// it from init onwards, and a context must be initialised through the hook of its own variant.
template <size_t Bits>
struct Sha3Hooks {
  static void init(EVP_MD_CTX* ctx) { must(sha3_init(state_of<KECCAK1600_CTX>(ctx), Bits)); }
  static int update(EVP_MD_CTX* ctx, const void* data, size_t len) {
    return sha3_update(state_of<KECCAK1600_CTX>(ctx), data, len);
  }
  static void final(EVP_MD_CTX* ctx, uint8_t* out) {
    must(sha3_final(out, state_of<KECCAK1600_CTX>(ctx)));
  }
};

// As with SHA-3, the parameter is used by init alone. There is no plain final hook here: output
// comes from final_xof or squeeze, both of which take the wanted length.
template <size_t Rate>
struct ShakeHooks {
  static void init(EVP_MD_CTX* ctx) { must(shake_ctx_init(state_of<KECCAK1600_CTX>(ctx), Rate)); }
  static int update(EVP_MD_CTX* ctx, const void* data, size_t len) {
    return sha3_ctx_absorb(state_of<KECCAK1600_CTX>(ctx), data, len);
  }
  static int final_xof(EVP_MD_CTX* ctx, uint8_t* out, size_t len) {
    return shake_final(out, state_of<KECCAK1600_CTX>(ctx), len);
  }
  static int squeeze(EVP_MD_CTX* ctx, uint8_t* out, size_t len) {
    // A failed squeeze stops the process, so the caller can see no result but 1. The final_xof
    // hook above differs in passing its result on.
    must(sha3_ctx_squeeze(out, state_of<KECCAK1600_CTX>(ctx), len));
    return 1;
  }
};

// The output size is 0 because the caller chooses it, and the final hook is null. Code that
// handles digests generally must therefore test kDigestFlagXof before it calls final or sizes a
// buffer from the description. The block size is the sponge's rate.
template <size_t Rate>
constexpr EVP_MD make_shake(int nid) {
  using H = ShakeHooks<Rate>;
  return EVP_MD{nid,     0,    kDigestFlagXof,         H::init,      H::update,
                nullptr, Rate, sizeof(KECCAK1600_CTX), H::final_xof, H::squeeze};
}

// MD5 followed by SHA-1 (TLS 1.0/1.1 PRF): an MD5 state directly followed by a SHA-1 state.
struct MD5_SHA1_STATE {
  MD5_CTX md5;
  SHA1_STATE sha1;
};

// Runs the two digests side by side over the same input; neither sees the other's output.
struct Md5Sha1Hooks {
  static void init(EVP_MD_CTX* ctx) {
    auto* s = state_of<MD5_SHA1_STATE>(ctx);
    must(md5_init(&s->md5) && sha1_init(&s->sha1));
  }
  static int update(EVP_MD_CTX* ctx, const void* data, size_t len) {
    auto* s = state_of<MD5_SHA1_STATE>(ctx);
    // When MD5 refuses the data, SHA-1 isn't fed and the failure is returned, so the two states
    // may no longer cover the same input.
    if (!md5_update(&s->md5, data, len)) return 0;
    return sha1_update(&s->sha1, data, len);
  }
  static void final(EVP_MD_CTX* ctx, uint8_t* out) {
    auto* s = state_of<MD5_SHA1_STATE>(ctx);
    // The 16 bytes of MD5 come first and the 20 of SHA-1 follow, which makes the 36 bytes given in
    // kMd5Sha1. The caller's buffer must have room for both.
    must(md5_final(out, &s->md5) && sha1_final(out + MD5_DIGEST_LENGTH, &s->sha1));
  }
};

// These sizes go into the descriptions as ctx_size, so a change in a state's layout stops the
// build here instead of silently changing the records.
static_assert(sizeof(MD4_CTX) == 92 && sizeof(MD5_CTX) == 92 && sizeof(RIPEMD160_CTX) == 96);
static_assert(sizeof(SHA1_STATE) == 96 && sizeof(SHA256_STATE) == 112 &&
              sizeof(SHA512_STATE) == 216);
// 188 is 92 for MD5 plus 96 for SHA-1, which shows that there is no padding between or after the
// two states.
static_assert(sizeof(KECCAK1600_CTX) == 400 && sizeof(MD5_SHA1_STATE) == 188);

constexpr EVP_MD kMd4 = make_md<Md4Hooks>(NID_md4, 16, 64, sizeof(MD4_CTX));
constexpr EVP_MD kMd5 = make_md<Md5Hooks>(NID_md5, 16, 64, sizeof(MD5_CTX));
constexpr EVP_MD kRipemd160 = make_md<Ripemd160Hooks>(NID_ripemd160, 20, 64, sizeof(RIPEMD160_CTX));
constexpr EVP_MD kSha1 = make_md<Sha1Hooks>(NID_sha1, 20, 64, sizeof(SHA1_STATE));
// SHA-224 shares the state type and 64-byte block of SHA-256 and differs in its hooks and its
// 28-byte output.
constexpr EVP_MD kSha224 = make_md<Sha224Hooks>(NID_sha224, 28, 64, sizeof(SHA256_STATE));
constexpr EVP_MD kSha256 = make_md<Sha256Hooks>(NID_sha256, 32, 64, sizeof(SHA256_STATE));
constexpr EVP_MD kSha384 = make_md<Sha384Hooks>(NID_sha384, 48, 128, sizeof(SHA512_STATE));
constexpr EVP_MD kSha512 = make_md<Sha512Hooks>(NID_sha512, 64, 128, sizeof(SHA512_STATE));
// The truncated forms keep the 128-byte block of SHA-512. Block size follows the compression
// function, not the output length, and HMAC depends on it when it pads keys.
constexpr EVP_MD kSha512_224 =
    make_md<Sha512_224Hooks>(NID_sha512_224, 28, 128, sizeof(SHA512_STATE));
constexpr EVP_MD kSha512_256 =
    make_md<Sha512_256Hooks>(NID_sha512_256, 32, 128, sizeof(SHA512_STATE));
// For SHA-3 the block size is the rate, 200 bytes less twice the output: 200 - 56 = 144 here, then
// 136, 104 and 72 for the longer outputs. It must agree with the Bits argument of the hooks.
constexpr EVP_MD kSha3_224 = make_md<Sha3Hooks<224>>(NID_sha3_224, 28, 144, sizeof(KECCAK1600_CTX));
constexpr EVP_MD kSha3_256 = make_md<Sha3Hooks<256>>(NID_sha3_256, 32, 136, sizeof(KECCAK1600_CTX));
constexpr EVP_MD kSha3_384 = make_md<Sha3Hooks<384>>(NID_sha3_384, 48, 104, sizeof(KECCAK1600_CTX));
constexpr EVP_MD kSha3_512 = make_md<Sha3Hooks<512>>(NID_sha3_512, 64, 72, sizeof(KECCAK1600_CTX));
constexpr EVP_MD kShake128 = make_shake<SHAKE128_BLOCKSIZE>(NID_shake128);
constexpr EVP_MD kShake256 = make_shake<SHAKE256_BLOCKSIZE>(NID_shake256);
constexpr EVP_MD kMd5Sha1 = make_md<Md5Sha1Hooks>(NID_md5_sha1, 36, 64, sizeof(MD5_SHA1_STATE));

struct NameRow {
  // Either name may be null, as the long name of ecdsa-with-SHA1 is. The table's length is written
  // out, so an extra row fails to compile unless the number is raised, while a missing row would
  // leave an entry with null names that the lookup passes over.
  const char* short_name;
  const char* long_name;
  const EVP_MD* (*getter)();
};

// Searched in order; the rows after MD5-SHA1 are signature-algorithm names that lead to the plain
// digest of the signature.
constexpr NameRow kDigestNameTable[26] = {
    {"MD4", "md4", digest_md4},
    {"MD5", "md5", digest_md5},
    {"RIPEMD160", "ripemd160", digest_ripemd160},
    {"SHA1", "sha1", digest_sha1},
    {"SHA224", "sha224", digest_sha224},
    {"SHA256", "sha256", digest_sha256},
    {"SHA384", "sha384", digest_sha384},
    {"SHA512", "sha512", digest_sha512},
    {"SHA512-224", "sha512-224", digest_sha512_224},
    {"SHA512-256", "sha512-256", digest_sha512_256},
    {"SHA3-224", "sha3-224", digest_sha3_224},
    {"SHA3-256", "sha3-256", digest_sha3_256},
    {"SHA3-384", "sha3-384", digest_sha3_384},
    {"SHA3-512", "sha3-512", digest_sha3_512},
    {"SHAKE128", "shake128", digest_shake128},
    {"SHAKE256", "shake256", digest_shake256},
    {"MD5-SHA1", "md5-sha1", digest_md5_sha1},
    {"DSA-SHA", "dsaWithSHA", digest_sha1},
    {"DSA-SHA1", "dsaWithSHA1", digest_sha1},
    {"ecdsa-with-SHA1", nullptr, digest_sha1},
    {"RSA-MD5", "md5WithRSAEncryption", digest_md5},
    {"RSA-SHA1", "sha1WithRSAEncryption", digest_sha1},
    {"RSA-SHA224", "sha224WithRSAEncryption", digest_sha224},
    {"RSA-SHA256", "sha256WithRSAEncryption", digest_sha256},
    {"RSA-SHA384", "sha384WithRSAEncryption", digest_sha384},
    {"RSA-SHA512", "sha512WithRSAEncryption", digest_sha512},
};

}  // namespace

// The descriptions are constant records in read-only data: built by the compiler, so every
// thread sees the same finished record from the first call on.
const EVP_MD* digest_md4() { return &kMd4; }
const EVP_MD* digest_md5() { return &kMd5; }
const EVP_MD* digest_ripemd160() { return &kRipemd160; }
const EVP_MD* digest_sha1() { return &kSha1; }
const EVP_MD* digest_sha224() { return &kSha224; }
const EVP_MD* digest_sha256() { return &kSha256; }
const EVP_MD* digest_sha384() { return &kSha384; }
const EVP_MD* digest_sha512() { return &kSha512; }
const EVP_MD* digest_sha512_224() { return &kSha512_224; }
const EVP_MD* digest_sha512_256() { return &kSha512_256; }
const EVP_MD* digest_sha3_224() { return &kSha3_224; }
const EVP_MD* digest_sha3_256() { return &kSha3_256; }
const EVP_MD* digest_sha3_384() { return &kSha3_384; }
const EVP_MD* digest_sha3_512() { return &kSha3_512; }
const EVP_MD* digest_shake128() { return &kShake128; }
const EVP_MD* digest_shake256() { return &kShake256; }
const EVP_MD* digest_md5_sha1() { return &kMd5Sha1; }

// Returns the same record as the digest's own getter, so "RSA-SHA256" and "sha256" both lead to
// the pointer that digest_sha256 returns. The comparison is case-sensitive: "SHA256" and "sha256"
// match as the short and long name, but "Sha256" gives null. An unknown name also gives null, so
// callers must check. The name itself must not be null, because it goes straight to strcmp.
const EVP_MD* digest_by_name(const char* name) {
  for (const NameRow& row : kDigestNameTable) {
    // The null tests have to come before strcmp, which must not be given a null pointer.
    if ((row.short_name != nullptr && std::strcmp(row.short_name, name) == 0) ||
        (row.long_name != nullptr && std::strcmp(row.long_name, name) == 0)) {
      return row.getter();
    }
  }
  return nullptr;
}

}  // namespace orv_lc
