// Constant-time checks of DSA signing and of DH key generation and derivation, under valgrind
// memcheck with the private values and the random bytes (the nonces, the DH private values) marked
// undefined: any branch or memory index that depends on them is reported. Only what the code
// declassifies on purpose (r, s, the verdicts of range and degeneracy checks) becomes public.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include "dsa/dsa_dh_test_util.hpp"

namespace orv_lc::dsadh_test {
namespace {

// Runs DSA signing and a two-party DH exchange while memcheck treats the secrets as uninitialised
// memory. UndefinedRandom swaps the library's random source for the length of a scope, and
// make_secret and make_public set and clear the mark on a number's words around each call. A mark
// has to be cleared before the test itself branches on the value, or the report would point at the
// test. Outside valgrind the marking requests do nothing, so only the results are checked. The
// generator state is shared by both tests and runs on from one to the next.
uint64_t g_ct_state = 0x243f6a8885a308d3ull;

int undefined_random(uint8_t* out, size_t len, const uint8_t*) {
  for (size_t i = 0; i < len; ++i) {
    g_ct_state = g_ct_state * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is taken because the low bits of a linear congruential generator modulo 2^64
    // repeat after very short periods.
    out[i] = static_cast<uint8_t>(g_ct_state >> 56);
  }
  // Marking has to follow the loop: storing a defined byte would clear the mark again. The
  // generator state itself stays defined.
  VALGRIND_MAKE_MEM_UNDEFINED(out, len);
  return 1;
}

struct UndefinedRandom {
  UndefinedRandom() { bn_set_random_source(undefined_random); }
  ~UndefinedRandom() { bn_set_random_source(nullptr); }
};

// Marks just the words that d points to. The pointer and the width stay defined, so the length of
// the number counts as public.
void make_secret(BN_VALUE* v) {
  VALGRIND_MAKE_MEM_UNDEFINED(v->d, sizeof(BN_ULONG) * static_cast<size_t>(v->width));
}
void make_public(const BN_VALUE* v) {
  VALGRIND_MAKE_MEM_DEFINED(v->d, sizeof(BN_ULONG) * static_cast<size_t>(v->width));
}

// FIPS 186-3 SigGen, L = 2048, N = 256.
constexpr const char* kP =
    "a8adb6c0b4cf9588012e5deff1a871d383e0e2a85b5e8e03d814fe13a059705e663230a377bf7323a8fa117100200b"
    "fd"
    "5adf857393b0bbd67906c081e585410e38480ead51684dac3a38f7b64c9eb109f19739a4517cd7d5d6291e8af20a3f"
    "bf"
    "17336c7bf80ee718ee087e322ee41047dabefbcc34d10b66b644ddb3160a28c0639563d71993a26543eadb7718f317"
    "bf"
    "5d9577a6156561b082a10029cd44012b18de6844509fe058ba87980792285f2750969fe89c2cd6498db3545638d537"
    "9d"
    "125dccf64e06c1af33a6190841d223da1513333a7c9d78462abaab31b9f96d5f34445ceb6309f2f6d2c8dde06441e8"
    "79"
    "80d303ef9a1ff007e8be2f0be06cc15f";
constexpr const char* kQ = "e71f8567447f42e75f5ef85ca20fe557ab0343d37ed09edc3f6e68604d6b9dfb";
constexpr const char* kG =
    "5ba24de9607b8998e66ce6c4f812a314c6935842f7ab54cd82b19fa104abfb5d84579a623b2574b37d22ccae9b3e41"
    "5e"
    "48f5c0f9bcbdff8071d63b9bb956e547af3a8df99e5d3061979652ff96b765cb3ee493643544c75dbe5bb398345319"
    "52"
    "a0fb4b0378b3fcbb4c8b5800a5330392a2a04e700bb6ed7e0b85795ea38b1b962741b3f33b9dde2f4ec1354f09e2eb"
    "78"
    "e95f037a5804b6171659f88715ce1a9b0cc90c27f35ef2f10ff0c7c7a2bb0154d9b8ebe76a3d764aa879af372f4240"
    "de"
    "8347937e5a90cec9f41ff2f26b8da9a94a225d1a913717d73f10397d2183f1ba3b7b45a68f1ff1893caf69a827802f"
    "7b"
    "6a48d51da6fbefb64fd9a6c5b75c4561";

TEST(DsaDhConstantTime, DsaSigningWithSecretKeyAndNonce) {
  DsaPtr dsa = make_dsa(kP, kQ, kG);
  dsa->priv_key = bn_from_hex("5f3a8e5b1f7c2d4e6a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f");
  dsa->pub_key = bn_from_hex("05");
  Bytes digest(32, 0x3c);
  UndefinedRandom random;
  // The generator state moves on between rounds, so each signature draws different random bytes
  // under the same key.
  for (int i = 0; i < 3; ++i) {
    make_secret(dsa->priv_key);
    SigPtr sig(dsa_sign_digest(digest.data(), digest.size(), dsa.get()));
    make_public(dsa->priv_key);
    ASSERT_NE(sig, nullptr);
  }
}

TEST(DsaDhConstantTime, DhKeyGenerationAndDerivationWithSecretPrivateValue) {
  // RFC 3526 group 14.
  const char* p =
      "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e34"
      "04"
      "ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f4"
      "06"
      "b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8"
      "fd"
      "24cf5f83655d23dca3ad961c62f356208552bb9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e"
      "46"
      "2e36ce3be39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf6955817183995497cea956ae515d2"
      "26"
      "1898fa051015728e5a8aacaa68ffffffffffffffff";
  DhPtr a = make_dh(p, "02"), b = make_dh(p, "02");
  {
    // Both private values are drawn inside this scope and so come from marked bytes; the
    // derivations below run after the source has been reset.
    UndefinedRandom random;
    ASSERT_TRUE(dh_make_key_pair(a.get()));
    ASSERT_TRUE(dh_make_key_pair(b.get()));
  }
  // The public values are public.
  make_public(a->pub_key);
  make_public(b->pub_key);
  Bytes secret(static_cast<size_t>(DH_size(a.get())));
  // Marks every word of the private value afresh, whatever key generation left defined.
  make_secret(a->priv_key);
  // 256 bytes is the full length of the 2048-bit prime.
  ASSERT_EQ(256, dh_shared_secret_padded(secret.data(), b->pub_key, a.get()));
  // The output was computed from a marked value, so it is marked too and must be cleared before
  // the hex conversion and comparison below.
  VALGRIND_MAKE_MEM_DEFINED(secret.data(), secret.size());
  // With both private values cleared, the second derivation is only a cross-check that the two
  // sides agree.
  make_public(a->priv_key);
  make_public(b->priv_key);
  Bytes other(secret.size());
  ASSERT_EQ(256, dh_shared_secret_padded(other.data(), a->pub_key, b.get()));
  EXPECT_EQ(to_hex(secret), to_hex(other));
}

}  // namespace
}  // namespace orv_lc::dsadh_test
