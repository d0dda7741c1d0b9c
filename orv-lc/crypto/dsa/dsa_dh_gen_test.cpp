// DSA and DH parameter generation: the FIPS 186-2 vectors, an independent check of generated
// parameters (with OpenSSL's arithmetic), the residues of DH primes, and progress reporting.
#include <gtest/gtest.h>

#include <utility>

#include "dsa/dsa_dh_test_util.hpp"
#include "dsa/openssl_ref.hpp"
#include "tests/vectors.hpp"

namespace orv_lc::dsadh_test {
namespace {

using evptest::CtxPtr;
using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;

TEST(DsaGeneration, Fips186_2VectorsFromTheirSeeds) {
  auto lines = read_rsp(test::nist_vector_path("asymmetric/DSA/FIPS_186-2/PQGGen.rsp"));
  std::map<std::string, std::string> rec;
  int checked = 0;
  for (const RspLine& l : lines) {
    rec[l.key] = l.value;
    if (l.key != "H") continue;
    DsaPtr dsa(dsa_key_create());
    Bytes seed = from_hex(rec["Seed"]);
    int counter = -1;
    unsigned long h = 0;
    ASSERT_EQ(1, dsa_make_parameters_from_seed(dsa.get(), 1024, digest_sha1(), seed.data(), nullptr,
                                               &counter, &h));
    EXPECT_EQ(rec["P"], bn_hex(dsa->p));
    EXPECT_EQ(rec["Q"], bn_hex(dsa->q));
    EXPECT_EQ(bn_hex(hex_bn(rec["G"]).get()), bn_hex(dsa->g));
    EXPECT_EQ(std::stoi(rec["c"]), counter);
    EXPECT_EQ(std::stoul(rec["H"], nullptr, 16), h);
    ++checked;
  }
  EXPECT_EQ(5, checked);
}

// q prime of N bits, p prime of L bits, q | p - 1 and g of order q, checked with OpenSSL's numbers;
// OpenSSL then makes a key on them whose signatures verify here.
struct GenCase {
  unsigned asked;
  unsigned L;
  const EVP_MD* (*md)();
  unsigned N;
};

// A deterministic random source (splitmix64), so that the number of seeds and counters tried, and
// with them the running time, is the same on every run.
struct SeededRandom {
  static inline uint64_t state;
  static int fill(uint8_t* out, size_t len, const uint8_t*) {
    for (size_t i = 0; i < len; ++i) {
      uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
    return 1;
  }
  explicit SeededRandom(uint64_t seed) {
    state = seed;
    bn_set_random_source(fill);
  }
  ~SeededRandom() { bn_set_random_source(nullptr); }
};

class DsaParameterGeneration : public ::testing::TestWithParam<GenCase> {};

TEST_P(DsaParameterGeneration, PassesAnIndependentCheck) {
  const GenCase& c = GetParam();
  const EVP_MD* md = c.md();
  DsaPtr dsa(dsa_key_create());
  {
    SeededRandom random(c.L * 1000003u + c.N);
    ASSERT_TRUE(dsa_make_parameters(dsa.get(), c.asked, md, nullptr)) << c.asked;
  }
  EXPECT_EQ(c.L, ORV_LC_SYMBOL(BN_num_bits)(dsa->p));
  EXPECT_EQ(c.N, ORV_LC_SYMBOL(BN_num_bits)(dsa->q));
  Bytes p = bn_bytes(dsa->p), q = bn_bytes(dsa->q), g = bn_bytes(dsa->g);
  EXPECT_EQ(1, ref::is_prime(q));
  EXPECT_EQ(1, ref::is_prime(p));
  EXPECT_TRUE(ref::divides_minus_one(q, p));
  EXPECT_EQ(Bytes{1}, ref::mod_exp(g, q, p));
  EXPECT_NE(Bytes{1}, g);
  if (c.L < 1024) return;  // OpenSSL refuses DSA keys below 1024 bits
  Bytes x, y;
  ASSERT_TRUE(ref::dsa_generate_key(p, q, g, &x, &y)) << c.L;
  Bytes digest = hash(md, Bytes{1, 2, 3});
  Bytes sig = ref::dsa_sign(p, q, g, x, digest);
  DsaPtr verifier = make_dsa(bn_hex(dsa->p), bn_hex(dsa->q), bn_hex(dsa->g), to_hex(y));
  CBS_VIEW cbs;
  cbs_init_span(&cbs, sig.data(), sig.size());
  SigPtr parsed(dsa_signature_parse(&cbs));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(1, dsa_verify_digest(digest.data(), digest.size(), parsed.get(), verifier.get()));
}

// 300 and 1000 bits round up to 512 and 1024.
INSTANTIATE_TEST_SUITE_P(Sizes, DsaParameterGeneration,
                         ::testing::Values(GenCase{300, 512, digest_sha1, 160},
                                           GenCase{1000, 1024, digest_sha1, 160},
                                           GenCase{2048, 2048, digest_sha224, 224},
                                           GenCase{2048, 2048, digest_sha256, 256},
                                           GenCase{3072, 3072, digest_sha256, 256}),
                         [](const ::testing::TestParamInfo<GenCase>& info) {
                           return "L" + std::to_string(info.param.L) + "N" +
                                  std::to_string(info.param.N);
                         });

TEST(DsaGeneration, SizeAboveTheLimitIsRefused) {
  DsaPtr dsa(dsa_key_create());
  EXPECT_EQ(0, dsa_make_parameters(dsa.get(), 10001, digest_sha256(), nullptr));
  EXPECT_EQ(std::vector<Err>({{10, 107, ""}}), take_errors());
}

// Progress events through a context's callback.
struct Recorder {
  static inline std::vector<std::pair<int, int>> events;
  static inline int answer_after = -1;  // stop (answer 0) at this event; -1: never
  static int callback(EVP_KEY_OP_CTX* ctx) {
    events.emplace_back(ctx->generation_info[0], ctx->generation_info[1]);
    return answer_after < 0 || static_cast<int>(events.size()) <= answer_after ? 1 : 0;
  }
  explicit Recorder(int stop_at = -1) {
    events.clear();
    answer_after = stop_at;
  }
};

CtxPtr paramgen_ctx(int type, std::vector<std::pair<const char*, const char*>> settings) {
  CtxPtr ctx(evp_op_ctx_for_type(type, nullptr));
  EXPECT_NE(ctx, nullptr);
  ctx->operation = evp_op::kParamgen;
  for (auto [name, value] : settings) {
    EXPECT_EQ(1, ctx->method->ctrl_str(ctx.get(), name, value)) << name;
  }
  ctx->generation_callback = Recorder::callback;
  return ctx;
}

TEST(DsaGeneration, ProgressEventsInOrderAndAStoppingCallback) {
  CtxPtr ctx =
      paramgen_ctx(kEvpPkeyDsa, {{"dsa_paramgen_bits", "512"}, {"dsa_paramgen_q_bits", "160"}});
  Recorder record;
  KeyPtr key(evp_pkey_allocate());
  {
    SeededRandom random(512);
    ASSERT_TRUE(ctx->method->paramgen(ctx.get(), key.get()));
  }
  EXPECT_EQ(512, evp_pkey_bit_length(key.get()));
  EXPECT_EQ(48, evp_pkey_max_output_size(key.get()));
  // (0, m) per seed tried, then (2, 0) (3, 0) once q is prime, (0, c + 1) per counter without a
  // prime p, and (2, 1) (3, 1) around the generator.
  const auto& ev = Recorder::events;
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(std::make_pair(0, 0), ev.front());
  size_t q_found = 0;
  while (q_found < ev.size() && ev[q_found].first == 0) {
    EXPECT_EQ(static_cast<int>(q_found), ev[q_found].second);
    ++q_found;
  }
  ASSERT_LT(q_found + 1, ev.size());
  EXPECT_EQ(std::make_pair(2, 0), ev[q_found]);
  EXPECT_EQ(std::make_pair(3, 0), ev[q_found + 1]);
  for (size_t i = q_found + 2; i + 2 < ev.size(); ++i) {
    EXPECT_EQ(std::make_pair(0, static_cast<int>(i - q_found - 1)), ev[i]);
  }
  EXPECT_EQ(std::make_pair(2, 1), ev[ev.size() - 2]);
  EXPECT_EQ(std::make_pair(3, 1), ev.back());

  // A callback answering 0 stops generation; the key object stays without a key.
  for (int stop_at : {0, 2}) {
    Recorder stopping(stop_at);
    KeyPtr none(evp_pkey_allocate());
    EXPECT_EQ(0, ctx->method->paramgen(ctx.get(), none.get())) << stop_at;
    EXPECT_EQ(static_cast<size_t>(stop_at + 1), Recorder::events.size());
    EXPECT_EQ(nullptr, none->key);
  }
  take_errors();

  // The digest follows qbits unless one was set; another qbits is refused by the control.
  CtxPtr other = paramgen_ctx(kEvpPkeyDsa, {});
  static_cast<DSA_KEYOP_DATA*>(other->data)->qbits = 192;
  KeyPtr none(evp_pkey_allocate());
  EXPECT_EQ(0, other->method->paramgen(other.get(), none.get()));
  EXPECT_EQ(std::vector<Err>({{6, 114, ""}}), take_errors());
}

// Safe primes of 512 bits with p = 11 mod 24 for g = 2 and p = 3 mod 10 for g = 5, through the
// method with its progress events; the last event is (3, 0).
TEST(DhGeneration, SafePrimesWithTheGeneratorsResidue) {
  for (auto [generator, modulus, residue] : {std::tuple{"2", 24u, 11u}, {"5", 10u, 3u}}) {
    CtxPtr ctx = paramgen_ctx(
        kEvpPkeyDh, {{"dh_paramgen_prime_len", "512"}, {"dh_paramgen_generator", generator}});
    Recorder record;
    KeyPtr key(evp_pkey_allocate());
    {
      SeededRandom random(modulus + 3);
      ASSERT_TRUE(ctx->method->paramgen(ctx.get(), key.get())) << generator;
    }
    const auto* dh = static_cast<const DH*>(key->key);
    EXPECT_EQ(512u, dh_prime_bits(dh));
    EXPECT_EQ(generator, bn_hex(dh->g).substr(1));
    Bytes p = bn_bytes(dh->p);
    EXPECT_EQ(1, ref::is_prime(p));
    BnPtr half(bn_allocate());
    ASSERT_TRUE(bn_shift_right_one(half.get(), dh->p));
    EXPECT_EQ(1, ref::is_prime(bn_bytes(half.get())));
    EXPECT_EQ(residue, ORV_LC_SYMBOL(bn_mod_u16_consttime)(dh->p, static_cast<uint16_t>(modulus)));
    ASSERT_FALSE(Recorder::events.empty());
    EXPECT_EQ(std::make_pair(3, 0), Recorder::events.back());
  }
  // A callback answering 0 stops it.
  CtxPtr ctx = paramgen_ctx(kEvpPkeyDh, {{"dh_paramgen_prime_len", "512"}});
  Recorder stopping(0);
  KeyPtr none(evp_pkey_allocate());
  EXPECT_EQ(0, ctx->method->paramgen(ctx.get(), none.get()));
  EXPECT_EQ(1u, Recorder::events.size());
  take_errors();
  // Sizes and generators out of range.
  DhPtr dh(dh_key_create());
  EXPECT_EQ(0, dh_generate_parameters(dh.get(), 10001, 2, nullptr));
  EXPECT_EQ(0, dh_generate_parameters(dh.get(), 0, 2, nullptr));
  EXPECT_EQ(0, dh_generate_parameters(dh.get(), 512, 1, nullptr));
  EXPECT_EQ(std::vector<Err>({{5, 102, ""}, {5, 102, ""}, {5, 100, ""}}), take_errors());
}

}  // namespace
}  // namespace orv_lc::dsadh_test
