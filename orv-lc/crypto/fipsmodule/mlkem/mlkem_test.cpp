// ML-KEM: Wycheproof vectors for the three sets, the arithmetic against FIPS 203's definitions,
// sampling and hashing edges, implicit rejection and the size-checked entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fipsmodule/mlkem/internal.hpp"
#include "orv_lc/sha3.h"
#include "tests/vectors.hpp"

namespace orv_lc {
namespace {

using test::from_hex;
using test::to_hex;
using Bytes = std::vector<uint8_t>;

// Ties the name used in vector file names and test suffixes to the parameter set it stands for.
// The pointer refers to a global, so copies of this struct stay valid.
struct MlkemSet {
  const char* name;
  const MLKEM_PARAMS* params;
};
const MlkemSet kSets[] = {
    {"512", &kMlkem512Params}, {"768", &kMlkem768Params}, {"1024", &kMlkem1024Params}};

class MlkemSetTest : public ::testing::TestWithParam<MlkemSet> {};

// Builds names such as mlkem_768_encaps_test.json.
std::string set_file(const char* set, const char* kind) {
  return std::string("mlkem_") + set + "_" + kind + ".json";
}

// One-shot reference hash. The tests use it to compute expected rejection keys and to make
// repeatable pseudorandom input.
Bytes shake256(const Bytes& in, size_t out_len) {
  Bytes out(out_len);
  shake256_oneshot(in.data(), in.size(), out.data(), out_len);
  return out;
}

struct KeyPair {
  Bytes ek, dk;
};
// Generates a pair through the size-checked entry point, with both capacities exactly right. The
// seed goes in as a bare pointer, so the caller must supply all 64 bytes.
KeyPair keygen(const MLKEM_PARAMS& set, const Bytes& seed) {
  KeyPair kp{Bytes(set.ek_bytes), Bytes(set.dk_bytes)};
  size_t ek_len = kp.ek.size(), dk_len = kp.dk.size();
  EXPECT_EQ(0, mlkem_keygen_deterministic_checked(set, kp.ek.data(), &ek_len, kp.dk.data(), &dk_len,
                                                  seed.data()));
  return kp;
}

TEST_P(MlkemSetTest, WycheproofKeygenFromSeed) {
  const MLKEM_PARAMS& set = *GetParam().params;
  size_t n = test::for_each_wycheproof_test(set_file(GetParam().name, "keygen_seed_test"),
                                            [&](const auto&, const auto& t) {
                                              SCOPED_TRACE("tcId " + t["tcId"].dump());
                                              Bytes seed = from_hex(t["seed"]);
                                              // Must stop the vector when it fails, since keygen
                                              // takes no seed length and would read past a shorter
                                              // one.
                                              ASSERT_EQ(64u, seed.size());
                                              KeyPair kp = keygen(set, seed);
                                              EXPECT_EQ(std::string(t["ek"]), to_hex(kp.ek));
                                              EXPECT_EQ(std::string(t["dk"]), to_hex(kp.dk));
                                            });
  EXPECT_GT(n, 0u);
}

TEST_P(MlkemSetTest, WycheproofEncaps) {
  const MLKEM_PARAMS& set = *GetParam().params;
  // Counts the vectors refused for their contents. Wrong-length vectors return early without a
  // check, so without this count the test could pass with no modulus case run.
  size_t rejected = 0;
  size_t n = test::for_each_wycheproof_test(
      set_file(GetParam().name, "encaps_test"), [&](const auto&, const auto& t) {
        SCOPED_TRACE("tcId " + t["tcId"].dump());
        Bytes ek = from_hex(t["ek"]), m = from_hex(t["m"]);
        // The fill patterns show whether a refused call wrote to either output.
        Bytes ct(set.ct_bytes, 0xa5), ss(32, 0x5a);
        if (t["result"] == "valid") {
          size_t ct_len = ct.size(), ss_len = ss.size();
          // The entry point has no parameter for the length of ek, so it is checked here before
          // the pointer is handed over.
          ASSERT_EQ(set.ek_bytes, ek.size());
          ASSERT_EQ(0, mlkem_encaps_deterministic_checked(set, ct.data(), &ct_len, ss.data(),
                                                          &ss_len, ek.data(), m.data()));
          EXPECT_EQ(std::string(t["c"]), to_hex(ct));
          EXPECT_EQ(std::string(t["K"]), to_hex(ss));
          return;
        }
        if (ek.size() != set.ek_bytes) return;  // refused by length at the key layer
        // Not reduced / modulus overflow: refused with both outputs untouched.
        rejected++;
        // Encapsulation and the standalone key check below must agree on refusing the key. The
        // fill patterns must survive both.
        EXPECT_EQ(-1, mlkem_encaps_deterministic(set, MlkemPath::kPortable, ct.data(), ss.data(),
                                                 ek.data(), m.data()));
        EXPECT_EQ(-1, mlkem_check_encapsulation_key(set, ek.data()));
        EXPECT_EQ(Bytes(set.ct_bytes, 0xa5), ct);
        EXPECT_EQ(Bytes(32, 0x5a), ss);
      });
  EXPECT_GT(n, 0u);
  EXPECT_GT(rejected, 0u);
}

TEST_P(MlkemSetTest, WycheproofDecaps) {
  const MLKEM_PARAMS& set = *GetParam().params;
  size_t valid = 0;
  size_t n = test::for_each_wycheproof_test(
      set_file(GetParam().name, "test"), [&](const auto&, const auto& t) {
        SCOPED_TRACE("tcId " + t["tcId"].dump());
        Bytes seed = from_hex(t["seed"]), c = from_hex(t["c"]);
        // Functions at this layer take no seed or ciphertext length and cannot refuse these
        // vectors themselves. The test confirms that a length is indeed what makes each one
        // invalid.
        if (t["result"] != "valid") {
          // Wrong seed or ciphertext lengths: the key layer refuses these by length.
          EXPECT_TRUE(seed.size() != 64 || c.size() != set.ct_bytes);
          return;
        }
        valid++;
        ASSERT_EQ(64u, seed.size());
        ASSERT_EQ(set.ct_bytes, c.size());
        KeyPair kp = keygen(set, seed);
        EXPECT_EQ(std::string(t["ek"]), to_hex(kp.ek));
        Bytes ss(32, 0);
        size_t ss_len = 32;
        ASSERT_EQ(0, mlkem_decaps_checked(set, ss.data(), &ss_len, c.data(), kp.dk.data()));
        EXPECT_EQ(std::string(t["K"]), to_hex(ss));
      });
  EXPECT_GT(n, 0u);
  EXPECT_GT(valid, 0u);
}

TEST_P(MlkemSetTest, RoundTripAndImplicitRejection) {
  const MLKEM_PARAMS& set = *GetParam().params;
  Bytes seed(64);
  // A varied seed keeps its two halves different, so mixing up d and z would show.
  for (size_t i = 0; i < 64; i++) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  KeyPair kp = keygen(set, seed);
  // Points into kp.dk, at its last 32 bytes, and stays valid as long as that vector is not
  // resized.
  const uint8_t* z = kp.dk.data() + set.dk_bytes - 32;

  // dk layout: dk_pke, ek, H(ek), z.
  EXPECT_EQ(0, std::memcmp(kp.dk.data() + set.dk_pke_bytes, kp.ek.data(), set.ek_bytes));
  Bytes h(32);
  sha3_256_oneshot(kp.ek.data(), kp.ek.size(), h.data());
  EXPECT_EQ(0, std::memcmp(kp.dk.data() + set.dk_pke_bytes + set.ek_bytes, h.data(), 32));
  // z is the second half of the seed, copied unchanged.
  EXPECT_EQ(0, std::memcmp(z, seed.data() + 32, 32));
  EXPECT_EQ(0, mlkem_check_encapsulation_key(set, kp.ek.data()));

  // Seeds differing only in z: the same ek and dk_pke.
  Bytes seed2 = seed;
  // Byte 40 lies in the second half of the seed, bytes 32 to 63, so z changes and d does not.
  seed2[40] ^= 1;
  KeyPair kp2 = keygen(set, seed2);
  EXPECT_EQ(kp.ek, kp2.ek);
  EXPECT_EQ(0, std::memcmp(kp.dk.data(), kp2.dk.data(), set.dk_pke_bytes));

  Bytes ct(set.ct_bytes), ss(32), ct2(set.ct_bytes), ss2(32);
  // These calls draw their own randomness, so two encapsulations to one key must differ in both
  // ciphertext and secret.
  ASSERT_EQ(0, mlkem_encaps(set, MlkemPath::kPortable, ct.data(), ss.data(), kp.ek.data()));
  ASSERT_EQ(0, mlkem_encaps(set, MlkemPath::kPortable, ct2.data(), ss2.data(), kp.ek.data()));
  EXPECT_NE(ct, ct2);
  EXPECT_NE(ss, ss2);
  Bytes out(32);
  ASSERT_EQ(0, mlkem_decaps(set, MlkemPath::kPortable, out.data(), ct.data(), kp.dk.data()));
  EXPECT_EQ(ss, out);

  // Every one-bit flip of c gives the rejection key SHAKE256(z || c').
  for (size_t bit = 0; bit < 8 * set.ct_bytes; bit += 1 + bit % 13) {
    // Samples the bits with a varying step from 1 to 12: 0, 1, 3, 7, 15, 18, 24 and so on. That
    // reaches different bit positions within a byte without running a decapsulation for each bit.
    Bytes flipped = ct;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // The return value stays 0 for each altered ciphertext, so the secret alone tells them apart.
    ASSERT_EQ(0, mlkem_decaps(set, MlkemPath::kPortable, out.data(), flipped.data(), kp.dk.data()));
    Bytes j_in(z, z + 32);
    j_in.insert(j_in.end(), flipped.begin(), flipped.end());
    ASSERT_EQ(shake256(j_in, 32), out) << "bit " << bit;
  }

  // A changed ek or h inside dk: -1, output untouched.
  for (size_t offset : {set.dk_pke_bytes, set.dk_pke_bytes + set.ek_bytes - 1,
                        set.dk_pke_bytes + set.ek_bytes, set.dk_pke_bytes + set.ek_bytes + 31}) {
    // The offsets are the first and last bytes of ek and of its hash. Decapsulation hashes the
    // embedded ek and compares, so a change on either side breaks the match.
    Bytes dk = kp.dk;
    dk[offset] ^= 0x10;
    Bytes untouched(32, 0x77);
    EXPECT_EQ(-1, mlkem_decaps(set, MlkemPath::kPortable, untouched.data(), ct.data(), dk.data()))
        << offset;
    EXPECT_EQ(Bytes(32, 0x77), untouched);
  }

  // An ek differing only in rho passes the check and encapsulates.
  Bytes ek = kp.ek;
  // The last 32 bytes of ek are rho, which any value may fill. The modulus check covers the 12-bit
  // fields before it.
  ek[set.ek_bytes - 1] ^= 0xff;
  EXPECT_EQ(0, mlkem_encaps(set, MlkemPath::kPortable, ct.data(), ss.data(), ek.data()));
}

// The hash in dk does not cover dk_pke, so its 12-bit fields may hold values from q to 4095. Each
// such value must act as its residue mod q: every secret coefficient c <= 766 of a generated key is
// rewritten as c + 3329, and decapsulation of a valid and of a flipped ciphertext must give what the
// original key gives, on the portable path, on the AVX2 path (the portable one where the processor
// lacks AVX2) and through the dispatcher (whatever the path matrix row chose).
TEST_P(MlkemSetTest, SecretFieldsAtOrAboveQActAsTheirResidues) {
  const MLKEM_PARAMS& set = *GetParam().params;
  Bytes seed(64);
  for (size_t i = 0; i < 64; i++) seed[i] = static_cast<uint8_t>(i * 5 + 3);
  const KeyPair kp = keygen(set, seed);
  Bytes m(32, 0x4d), ct(set.ct_bytes), ss(32);
  ASSERT_EQ(0, mlkem_encaps_deterministic(set, MlkemPath::kPortable, ct.data(), ss.data(),
                                          kp.ek.data(), m.data()));
  Bytes flipped = ct;
  flipped[set.ct_bytes / 3] ^= 0x20;
  Bytes want_valid(32), want_flipped(32);
  // The unmodified key on the portable path gives the reference for both ciphertexts. The two
  // checks that follow make sure one reference is the real secret and the other a rejection key.
  ASSERT_EQ(0, mlkem_decaps(set, MlkemPath::kPortable, want_valid.data(), ct.data(), kp.dk.data()));
  ASSERT_EQ(0, mlkem_decaps(set, MlkemPath::kPortable, want_flipped.data(), flipped.data(),
                            kp.dk.data()));
  ASSERT_EQ(ss, want_valid);
  ASSERT_NE(ss, want_flipped);

  Bytes dk = kp.dk;
  size_t rewritten = 0;
  for (size_t i = 0; i < set.dk_pke_bytes; i += 3) {
    // Three bytes hold two 12-bit fields, low bits first. The bytes 01 20 00 unpack to 1 and 2.
    // After adding 3329 they are 0xd02 and 0xd03, which pack back as 02 3d d0.
    uint16_t c[2] = {static_cast<uint16_t>(dk[i] | (dk[i + 1] & 0x0f) << 8),
                     static_cast<uint16_t>(dk[i + 1] >> 4 | dk[i + 2] << 4)};
    for (uint16_t& v : c) {
      ASSERT_LT(v, 3329) << "generated keys hold reduced values";
      // 766 is the largest value that still fits after the addition: 766 + 3329 = 4095, the top of
      // a 12-bit field.
      if (v <= 766) {
        v = static_cast<uint16_t>(v + 3329);
        ++rewritten;
      }
    }
    dk[i] = static_cast<uint8_t>(c[0]);
    dk[i + 1] = static_cast<uint8_t>(c[0] >> 8 | (c[1] & 0x0f) << 4);
    dk[i + 2] = static_cast<uint8_t>(c[1] >> 4);
  }
  // Guards against a test that changes nothing. For k = 2 more than 64 of the 512 coefficients
  // must have been rewritten, while 767 / 3329 of them, about 118, are expected.
  EXPECT_GT(rewritten, set.k * 256 / 8);  // about 23% of the coefficients

  enum class Via { kPortable, kAvx2, kDispatcher };
  for (Via via : {Via::kPortable, Via::kAvx2, Via::kDispatcher}) {
    const char* name = via == Via::kPortable ? "portable"
                       : via == Via::kAvx2   ? "avx2"
                                             : "dispatcher";
    // Iterates over addresses so that c == &ct can tell which reference applies.
    for (const Bytes* c : {&ct, &flipped}) {
      // The fill differs from a computed secret, so a call that returns 0 without writing would be
      // caught.
      Bytes out(32, 0x77);
      if (via == Via::kDispatcher) {
        size_t out_len = out.size();
        ASSERT_EQ(0, mlkem_decaps_checked(set, out.data(), &out_len, c->data(), dk.data()));
      } else {
        const MlkemPath path = via == Via::kAvx2 ? MlkemPath::kAvx2 : MlkemPath::kPortable;
        ASSERT_EQ(0, mlkem_decaps(set, path, out.data(), c->data(), dk.data()));
      }
      EXPECT_EQ(to_hex(c == &ct ? want_valid : want_flipped), to_hex(out))
          << name << (c == &ct ? " valid" : " flipped");
    }
  }
}

// Writes chosen values into single 12-bit fields of a good key and asks the check for its verdict.
// Values up to 3328 pass, and 3329 up to 4095 are refused.
TEST_P(MlkemSetTest, ModulusCheckEveryFieldValue) {
  const MLKEM_PARAMS& set = *GetParam().params;
  KeyPair kp = keygen(set, Bytes(64, 3));
  struct Case {
    size_t field;
    uint16_t value;
    int expected;
  };
  // Index of the last field: 511 for k = 2. Testing at both ends shows that the check neither
  // skips the first group nor stops short of the last.
  const size_t last = 256 * set.k - 1;
  const Case cases[] = {{0, 0xfff, -1},   {0, 3329, -1},   {0, 3328, 0}, {1, 3329, -1},
                        {last, 4095, -1}, {last, 3328, 0}, {last, 0, 0}, {last - 1, 3330, -1}};
  for (const Case& c : cases) {
    Bytes ek = kp.ek;
    // Two fields share three bytes, so field 511 is in the group at byte 765, right before rho.
    uint8_t* g = ek.data() + 3 * (c.field / 2);
    if (c.field % 2 == 0) {
      // An even field owns byte 0 and the low nibble of byte 1. The high nibble belongs to its
      // neighbour and must be kept, or the case would alter two fields.
      g[0] = static_cast<uint8_t>(c.value);
      g[1] = static_cast<uint8_t>((g[1] & 0xf0) | (c.value >> 8));
    } else {
      // An odd field owns the high nibble of byte 1 and all of byte 2. For 3329, which is 0xd01,
      // the nibble becomes 1 and byte 2 becomes 0xd0.
      g[1] = static_cast<uint8_t>((g[1] & 0x0f) | ((c.value & 0x0f) << 4));
      g[2] = static_cast<uint8_t>(c.value >> 4);
    }
    EXPECT_EQ(c.expected, mlkem_check_encapsulation_key(set, ek.data()))
        << c.field << " " << c.value;
  }
}

// The checked entry points take capacities in and give lengths out. They return 1 for a null
// output or a capacity that is too small, distinct from the -1 for a key whose contents are
// refused.
TEST_P(MlkemSetTest, CheckedEntryCapacities) {
  const MLKEM_PARAMS& set = *GetParam().params;
  Bytes seed(64, 9);
  struct Case {
    bool ek_null;
    size_t ek_cap;
    bool dk_null;
    size_t dk_cap;
    int expected;
  };
  const Case cases[] = {
      {false, set.ek_bytes, false, set.dk_bytes, 0},
      {false, set.ek_bytes + 5, false, set.dk_bytes + 7, 0},
      {false, set.ek_bytes - 1, false, set.dk_bytes, 1},
      {false, set.ek_bytes, false, set.dk_bytes - 1, 1},
      {true, set.ek_bytes, false, set.dk_bytes, 1},
      {false, set.ek_bytes, true, set.dk_bytes, 1},
  };
  for (const Case& c : cases) {
    // Eight bytes beyond the exact size cover the largest capacity offered, which has 7 to spare,
    // and show any write past the key.
    Bytes ek(set.ek_bytes + 8, 0xcc), dk(set.dk_bytes + 8, 0xcc);
    size_t ek_len = c.ek_cap, dk_len = c.dk_cap;
    int r =
        mlkem_keygen_deterministic_checked(set, c.ek_null ? nullptr : ek.data(), &ek_len,
                                           c.dk_null ? nullptr : dk.data(), &dk_len, seed.data());
    EXPECT_EQ(c.expected, r);
    if (r == 0) {
      // On success the lengths shrink to the exact sizes even where more room was offered, and the
      // first byte past each key keeps its fill.
      EXPECT_EQ(set.ek_bytes, ek_len);
      EXPECT_EQ(set.dk_bytes, dk_len);
      EXPECT_EQ(0xcc, ek[set.ek_bytes]);
      EXPECT_EQ(0xcc, dk[set.dk_bytes]);
    } else {
      // A refusal changes nothing at all. If only dk is too small, ek must stay unwritten as well,
      // so both capacities have to be checked before any work starts.
      EXPECT_EQ(c.ek_cap, ek_len);
      EXPECT_EQ(c.dk_cap, dk_len);
      EXPECT_EQ(Bytes(set.ek_bytes + 8, 0xcc), ek);
      EXPECT_EQ(Bytes(set.dk_bytes + 8, 0xcc), dk);
    }
  }
  KeyPair kp = keygen(set, seed);
  Bytes m(32, 1);
  struct EncCase {
    size_t ct_cap;
    size_t ss_cap;
    int expected;
  };
  // One exact fit, each output one byte short in turn, and one spare byte in both.
  for (const EncCase& c : {EncCase{set.ct_bytes, 32, 0}, EncCase{set.ct_bytes - 1, 32, 1},
                           EncCase{set.ct_bytes, 31, 1}, EncCase{set.ct_bytes + 1, 33, 0}}) {
    Bytes ct(set.ct_bytes + 1, 0xcc), ss(33, 0xcc);
    size_t ct_len = c.ct_cap, ss_len = c.ss_cap;
    EXPECT_EQ(c.expected, mlkem_encaps_deterministic_checked(set, ct.data(), &ct_len, ss.data(),
                                                             &ss_len, kp.ek.data(), m.data()));
    EXPECT_EQ(c.expected == 0 ? set.ct_bytes : c.ct_cap, ct_len);
    EXPECT_EQ(c.expected == 0 ? 32 : c.ss_cap, ss_len);
    size_t out_len = c.ss_cap;
    Bytes out(33, 0xcc);
    // Just the secret's capacity matters for this result. In the rows where encapsulation was
    // refused, ct does not come from a successful call, but decapsulation still returns 0 because
    // a bad ciphertext leads to a rejection key.
    EXPECT_EQ(c.ss_cap < 32 ? 1 : 0,
              mlkem_decaps_checked(set, out.data(), &out_len, ct.data(), kp.dk.data()));
    // The secret is 32 bytes, so byte 32 must keep its fill even when the capacity is 33.
    EXPECT_EQ(0xcc, out[32]);
  }
  size_t ct_len = set.ct_bytes, ss_len = 32;
  Bytes ct(set.ct_bytes), ss(32);
  // Each output pointer is null in turn, with sufficient capacities, so the null alone causes the
  // refusal.
  EXPECT_EQ(1, mlkem_encaps_checked(set, nullptr, &ct_len, ss.data(), &ss_len, kp.ek.data()));
  EXPECT_EQ(1, mlkem_encaps_checked(set, ct.data(), &ct_len, nullptr, &ss_len, kp.ek.data()));
  EXPECT_EQ(1, mlkem_decaps_checked(set, nullptr, &ss_len, ct.data(), kp.dk.data()));
  size_t ek_len = set.ek_bytes - 1, dk_len = set.dk_bytes;
  EXPECT_EQ(1, mlkem_keygen_checked(set, kp.ek.data(), &ek_len, kp.dk.data(), &dk_len));
  // Restores the capacity that the refused call was given one byte short. The rest is a full round
  // trip with random keygen and encapsulation through the checked entry points.
  ek_len = set.ek_bytes;
  ASSERT_EQ(0, mlkem_keygen_checked(set, kp.ek.data(), &ek_len, kp.dk.data(), &dk_len));
  ASSERT_EQ(0, mlkem_encaps_checked(set, ct.data(), &ct_len, ss.data(), &ss_len, kp.ek.data()));
  Bytes out(32);
  ASSERT_EQ(0, mlkem_decaps_checked(set, out.data(), &ss_len, ct.data(), kp.dk.data()));
  EXPECT_EQ(ss, out);
}

// Names the instances MlKem512, MlKem768 and MlKem1024, made of characters that GoogleTest allows
// in a test name.
INSTANTIATE_TEST_SUITE_P(Sets, MlkemSetTest, ::testing::ValuesIn(kSets),
                         [](const auto& info) { return std::string("MlKem") + info.param.name; });

// After an operation returns, the stack it used holds none of its secrets. The operation and the
// scan run from the same frame depth; the scan reads the region below it.
constexpr size_t kMlkemScanBytes = 96 * 1024;

// region must stay uninitialised, because clearing it would wipe the leftovers the scan looks for.
// The function must not be inlined either: its frame has to fall on the stack that the operation
// just used, which happens when both are called from the same caller.
__attribute__((noinline)) bool mlkem_stack_holds(const Bytes& secret) {
  volatile uint8_t region[kMlkemScanBytes];
  const uint8_t* bytes = const_cast<const uint8_t*>(region);
  // Tries each byte offset, since a leftover copy need not be aligned. The bound keeps the last
  // comparison inside the region.
  for (size_t i = 0; i + secret.size() <= kMlkemScanBytes; i++) {
    if (std::memcmp(bytes + i, secret.data(), secret.size()) == 0) return true;
  }
  return false;
}

// Gives the operation its own frame directly below the test body, the same place where
// mlkem_stack_holds gets its frame. Inlining would shift the two against each other.
__attribute__((noinline)) void mlkem_run_keygen(const MLKEM_PARAMS& set, MlkemPath path,
                                                uint8_t* ek, uint8_t* dk, const uint8_t* seed) {
  mlkem_keygen_from_seed(set, path, ek, dk, seed);
}

__attribute__((noinline)) void mlkem_run_encaps(const MLKEM_PARAMS& set, MlkemPath path,
                                                uint8_t* ct, uint8_t* ss, const uint8_t* ek,
                                                const uint8_t* m) {
  mlkem_encaps_deterministic(set, path, ct, ss, ek, m);
}

TEST_P(MlkemSetTest, StackHoldsNoSecretsAfterwards) {
  const MLKEM_PARAMS& set = *GetParam().params;
  Bytes seed(64), m(32);
  // Varied bytes make it very unlikely that unrelated stack contents match a secret by chance.
  for (size_t i = 0; i < 64; i++) seed[i] = static_cast<uint8_t>(0xc3 ^ (i * 29));
  for (size_t i = 0; i < 32; i++) m[i] = static_cast<uint8_t>(0x5c ^ (i * 41));
  Bytes ek(set.ek_bytes), dk(set.dk_bytes), ct(set.ct_bytes), ss(32);

  // Recomputes what keygen derives internally: SHA3-512 over d followed by the byte k. The first
  // half of the output is the public rho, and the second half is the secret sigma that the scan
  // searches for.
  Bytes g_in(seed.begin(), seed.begin() + 32);
  g_in.push_back(static_cast<uint8_t>(set.k));
  Bytes g_out(64);
  sha3_512_oneshot(g_in.data(), g_in.size(), g_out.data());
  const Bytes d(seed.begin(), seed.begin() + 32), sigma(g_out.begin() + 32, g_out.end());

  // Both paths (the AVX2 request runs the portable path on a processor without AVX2).
  for (MlkemPath path : {MlkemPath::kPortable, MlkemPath::kAvx2}) {
    mlkem_run_keygen(set, path, ek.data(), dk.data(), seed.data());
    EXPECT_FALSE(mlkem_stack_holds(d)) << mlkem_last_path();
    // The operation runs again before the second scan, because the first scan and its assertion
    // reuse the same stack and may have overwritten what was left there.
    mlkem_run_keygen(set, path, ek.data(), dk.data(), seed.data());
    EXPECT_FALSE(mlkem_stack_holds(sigma)) << mlkem_last_path();
  }

  // Recomputes the encapsulation randomness r: SHA3-512 over m followed by the SHA3-256 of ek,
  // second half of the output. ek is the key left by the last keygen above.
  Bytes e_in(m);
  e_in.resize(64);
  sha3_256_oneshot(ek.data(), ek.size(), e_in.data() + 32);
  Bytes e_out(64);
  sha3_512_oneshot(e_in.data(), e_in.size(), e_out.data());
  const Bytes r(e_out.begin() + 32, e_out.end());
  for (MlkemPath path : {MlkemPath::kPortable, MlkemPath::kAvx2}) {
    mlkem_run_encaps(set, path, ct.data(), ss.data(), ek.data(), m.data());
    EXPECT_FALSE(mlkem_stack_holds(m)) << mlkem_last_path();
    mlkem_run_encaps(set, path, ct.data(), ss.data(), ek.data(), m.data());
    EXPECT_FALSE(mlkem_stack_holds(r)) << mlkem_last_path();
  }
}

TEST(MlkemArithmetic, CompressDecompressAreRoundedDivisions) {
  // These are the widths the sets use: 1 for the message, 10 or 11 for the first ciphertext part
  // and 4 or 5 for the second.
  for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
    for (uint32_t x = 0; x < MLKEM_Q; x++) {
      // Rounds x * 2^d / q to the nearest integer by doubling both sides and adding q before
      // dividing. For d = 1, x = 832 gives 6657 / 6658 = 0 and x = 833 gives 6661 / 6658 = 1. The
      // final modulus wraps the top back to 0, as for x = 2497.
      uint32_t expected = ((x << (d + 1)) + MLKEM_Q) / (2 * MLKEM_Q) % (1u << d);
      ASSERT_EQ(expected, mlkem_compress(static_cast<uint16_t>(x), d)) << d << " " << x;
    }
    for (uint32_t y = 0; y < (1u << d); y++) {
      // Rounds y * q / 2^d to the nearest integer, halves upwards. For d = 1 and y = 1 this is
      // (6658 + 2) / 4 = 1665.
      uint32_t expected = (2 * MLKEM_Q * y + (1u << d)) / (1u << (d + 1));
      ASSERT_EQ(expected, mlkem_decompress(static_cast<uint16_t>(y), d)) << d << " " << y;
    }
  }
}

// ByteEncode_d(Compress_d(.)) and its inverse against FIPS 203's bit-by-bit definitions, for
// every width a set uses: every field value passes through each coefficient position mod 8, so a
// mis-packed group or a wrong shift in one lane shows, and the decode sees random and all-ones bytes.
TEST(MlkemArithmetic, CompressedCodecsMatchBitSerialDefinitions) {
  // 352 bytes, enough for the widest field. Narrower widths use a prefix.
  const Bytes random = shake256(Bytes{0x5a}, 32 * 11);
  for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
    SCOPED_TRACE(d);
    for (uint32_t base = 0; base < MLKEM_Q + 7; base += 253) {
      MLKEM_POLY p;
      // Each polynomial holds 256 consecutive values and the base advances by 253, so the windows
      // overlap and cover 0 to 3328. The last base, 3289, runs past q and wraps to 0.
      for (uint32_t i = 0; i < 256; i++) p.c[i] = static_cast<int16_t>((base + i) % MLKEM_Q);
      // expected starts at zero because its bits are ORed in. got starts at a pattern, so a byte
      // the encoder skips does not look like a zero.
      Bytes expected(32 * d, 0), got(32 * d, 0xAA);
      for (unsigned i = 0; i < 256; i++) {
        uint16_t y = mlkem_compress(static_cast<uint16_t>(p.c[i]), d);
        for (unsigned b = 0; b < d; b++) {
          // Bit b of coefficient i is bit i * d + b of the stream, counted from the low end of
          // each byte. With d = 5, bit 1 of coefficient 3 is stream bit 16, the lowest bit of byte
          // 2.
          expected[(i * d + b) / 8] |= static_cast<uint8_t>(((y >> b) & 1) << ((i * d + b) % 8));
        }
      }
      mlkem_compress_encode(got.data(), &p, d);
      ASSERT_EQ(to_hex(expected), to_hex(got)) << base;
    }
    for (const Bytes& in : {Bytes(random.begin(), random.begin() + 32 * d), Bytes(32 * d, 0xFF)}) {
      MLKEM_POLY p;
      mlkem_decode_decompress(&p, in.data(), d);
      for (unsigned i = 0; i < 256; i++) {
        uint16_t y = 0;
        for (unsigned b = 0; b < d; b++) {
          // Collects the same bits in the other direction. In the all-ones input, each field has
          // its largest value, 2^d - 1.
          y |= static_cast<uint16_t>(((in[(i * d + b) / 8] >> ((i * d + b) % 8)) & 1) << b);
        }
        ASSERT_EQ(mlkem_decompress(y, d), p.c[i]) << i;
      }
    }
  }
}

// SamplePolyCBD_eta: coefficient i is the sum of bits 2i eta .. 2i eta + eta - 1 minus the sum of
// the next eta bits.
TEST(MlkemSampling, CenteredBinomialMatchesBitSums) {
  // Each coefficient uses 2 * eta bits, so 256 of them need 64 * eta bytes.
  for (unsigned eta : {2u, 3u}) {
    for (const Bytes& in : {shake256(Bytes{0x33}, 64 * eta), Bytes(64 * eta, 0xFF),
                            Bytes(64 * eta, 0x00), Bytes(64 * eta, 0x0F), Bytes(64 * eta, 0xC3)}) {
      MLKEM_POLY p;
      mlkem_sample_cbd(&p, in.data(), eta);
      for (unsigned i = 0; i < 256; i++) {
        int sum = 0;
        for (unsigned j = 0; j < 2 * eta; j++) {
          unsigned bit = 2 * i * eta + j;
          // For eta = 2 the byte 0xc3 reads 1, 1, 0, 0, 0, 0, 1, 1 from the low end. Coefficient 0
          // is then 2 and coefficient 1 is -2, both extremes. The sampler's output is compared as
          // a signed value, not reduced to 0 .. q - 1.
          sum += (j < eta ? 1 : -1) * ((in[bit / 8] >> (bit % 8)) & 1);
        }
        ASSERT_EQ(sum, p.c[i]) << eta << " " << to_hex(Bytes(in.begin(), in.begin() + 4)) << " "
                               << i;
      }
    }
  }
}

TEST(MlkemArithmetic, CanonicalReductionOfEverySixteenBitValue) {
  MLKEM_POLY p;
  for (int32_t base = -32768; base < 32768; base += 256) {
    // 256 bases of 256 values each cover the whole int16_t range, negative half included.
    for (int i = 0; i < 256; i++) p.c[i] = static_cast<int16_t>(base + i);
    mlkem_poly_canonical(&p);
    for (int i = 0; i < 256; i++) {
      // The remainder in C++ takes the sign of the dividend, so q is added and the remainder taken
      // again. For -1 this gives 3328, and for -32768 it gives 522.
      ASSERT_EQ(((base + i) % MLKEM_Q + MLKEM_Q) % MLKEM_Q, p.c[i]) << base + i;
    }
  }
}

// Schoolbook product in Z_q[X]/(X^256 + 1) against NTT, dot product and inverse NTT.
TEST(MlkemArithmetic, NttProductMatchesSchoolbook) {
  MLKEM_POLY a, b;
  for (int i = 0; i < 256; i++) {
    // a spans the full range of residues while b is small and signed, from -3 to 3, like a noise
    // polynomial.
    a.c[i] = static_cast<int16_t>((i * 1237 + 11) % MLKEM_Q);
    b.c[i] = static_cast<int16_t>((i * i * 31 + 5) % 7 - 3);
  }
  int64_t expected[256] = {};
  for (int i = 0; i < 256; i++) {
    for (int j = 0; j < 256; j++) {
      int64_t prod = static_cast<int64_t>(a.c[i]) * b.c[j];
      if (i + j < 256) {
        expected[i + j] += prod;
      } else {
        // X^256 equals -1 in this ring, so a product of degree 300 is subtracted from coefficient
        // 44.
        expected[i + j - 256] -= prod;
      }
    }
  }
  mlkem_forward_ntt(&a);
  mlkem_forward_ntt(&b);
  int16_t cache[1][128];
  // The cache is computed from b in its transformed state, so this must follow the forward NTT of
  // b. It has one row per polynomial in the dot product, here one, matching the last argument
  // below.
  mlkem_mult_cache(cache[0], &b);
  MLKEM_POLY r;
  mlkem_ntt_dot(&r, &a, &b, cache, 1);
  mlkem_inverse_ntt(&r);
  // The inverse may leave any representative of a residue. Reducing to 0 .. q - 1 makes the result
  // comparable with the schoolbook value.
  mlkem_poly_canonical(&r);
  for (int i = 0; i < 256; i++) {
    ASSERT_EQ((expected[i] % MLKEM_Q + MLKEM_Q) % MLKEM_Q, r.c[i]) << i;
  }
}

TEST(MlkemSampling, RejectionEdges) {
  struct Case {
    const char* name;
    size_t start;
    Bytes buf;
    size_t expected_count;
    std::vector<int16_t> stored;  // coefficients from `start` on
  };
  // Three bytes give two 12-bit candidates, and those below 3329 are kept. The bytes 01 fd ff give
  // 0xd01 = 3329 and 0xfff = 4095, both refused. The expected count includes the coefficients
  // already present, hence 256 when one is added at start 255.
  const Case cases[] = {
      {"all rejected", 0, Bytes(504, 0xff), 0, {}},
      // d1 = 3328 accepted, d2 = 3329 rejected; then 4095 / 0.
      {"boundaries", 0, {0x00, 0x1d, 0xd0, 0xff, 0x0f, 0x00}, 2, {3328, 0}},
      {"3329 and 4095", 0, {0x01, 0xfd, 0xff}, 0, {}},
      // Two candidates with one slot left: only d1 is stored.
      {"d2 after the last slot", 255, {0x05, 0x70, 0x00}, 256, {5}},
  };
  for (const Case& c : cases) {
    // The guard sits right behind the coefficients. In the last case the second candidate is 7,
    // which would be acceptable, so a sampler that does not recheck the count would write it into
    // the guard.
    struct {
      MLKEM_POLY p;
      int16_t guard[16];
    } s;
    std::memset(&s, 0x7f, sizeof(s));
    size_t n = mlkem_sample_ntt_from(&s.p, c.start, c.buf.data(), c.buf.size());
    EXPECT_EQ(c.expected_count, n) << c.name;
    for (size_t i = 0; i < c.stored.size(); i++)
      EXPECT_EQ(c.stored[i], s.p.c[c.start + i]) << c.name;
    for (int16_t g : s.guard) EXPECT_EQ(0x7f7f, g) << c.name;
  }
}

TEST(MlkemSampling, MatrixAgainstTransposeAndRange) {
  uint8_t rho[32];
  for (int i = 0; i < 32; i++) rho[i] = static_cast<uint8_t>(i * 3);
  for (unsigned k : {2u, 3u, 4u}) {
    std::vector<MLKEM_POLY> a(k * k), at(k * k);
    // The last argument selects the plain matrix (0) or its transpose (1). Entry (i, j) of one
    // must equal entry (j, i) of the other, byte for byte.
    mlkem_expand_matrix(a.data(), rho, k, 0);
    mlkem_expand_matrix(at.data(), rho, k, 1);
    for (unsigned i = 0; i < k; i++) {
      for (unsigned j = 0; j < k; j++) {
        EXPECT_EQ(0, std::memcmp(&a[i * k + j], &at[j * k + i], sizeof(MLKEM_POLY))) << k;
        for (int16_t c : a[i * k + j].c) ASSERT_TRUE(c >= 0 && c < MLKEM_Q);
      }
    }
    // Entry (i, j) is SampleNTT(rho || j || i): compare with a single SHAKE128 stream.
    uint8_t seed[34];
    std::memcpy(seed, rho, 32);
    // The column index comes before the row index. The bytes 1, 0 therefore belong to row 0,
    // column 1, and swapping them would give the entry at row 1, column 0.
    seed[32] = 1;
    seed[33] = 0;
    KECCAK1600_CTX ctx;
    shake_ctx_init(&ctx, SHAKE128_BLOCKSIZE);
    sha3_ctx_absorb(&ctx, seed, 34);
    // Eight SHAKE128 blocks hold 896 candidates. About 81% are accepted, so the 256 needed are
    // reached with ample margin in a single call.
    uint8_t buf[168 * 8];
    sha3_ctx_squeeze(buf, &ctx, sizeof(buf));
    MLKEM_POLY p;
    ASSERT_EQ(256u, mlkem_sample_ntt_from(&p, 0, buf, sizeof(buf)));
    EXPECT_EQ(0, std::memcmp(&p, &a[0 * k + 1], sizeof(p)));
  }
}

TEST(MlkemSampling, FourLaneShake256MatchesSingleLane) {
  // SHAKE256 produces 136 bytes per block. The lengths cover less than one block, exactly two
  // blocks, a partial second block and a single byte.
  for (size_t out_len : {size_t{128}, size_t{272}, size_t{192}, size_t{1}}) {
    Bytes in[4], out[4];
    for (int l = 0; l < 4; l++) {
      // Each lane gets a different input, so swapped or mixed lanes cannot go unnoticed.
      in[l] = Bytes(33, static_cast<uint8_t>(l + 1));
      in[l][32] = static_cast<uint8_t>(l);
      // The extra byte per lane must keep its fill, which shows that output is cut at out_len even
      // when that is not a whole block.
      out[l] = Bytes(out_len + 1, 0xee);
    }
    EXPECT_EQ(1, shake256_x4_oneshot(in[0].data(), in[1].data(), in[2].data(), in[3].data(), 33,
                                     out[0].data(), out[1].data(), out[2].data(), out[3].data(),
                                     out_len));
    for (int l = 0; l < 4; l++) {
      EXPECT_EQ(shake256(in[l], out_len), Bytes(out[l].begin(), out[l].end() - 1)) << out_len;
      EXPECT_EQ(0xee, out[l].back());
    }
  }
}

}  // namespace
}  // namespace orv_lc
