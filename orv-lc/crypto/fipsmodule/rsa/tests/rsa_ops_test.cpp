// The private operation (blinding pool, CRT eligibility, fault check, keys whose p is the smaller
// prime), the key checks and the paddings' edge cases.
#include <thread>

#include "fipsmodule/rsa/tests/rsa_test_util.hpp"
#include "internal/mem.hpp"
#include "ube/internal.hpp"

namespace orv_lc::rsatest {
namespace {

// A 2048-bit full private key from a Wycheproof file (a fresh record each call).
KeyPtr sample_key() {
  // The vector file is read and its hex key picked out once, on the first call; later calls only
  // parse the DER again. The tests need separate records because they change flags, numbers and
  // the blinding pool.
  static const std::string der = [] {
    nlohmann::json j = test::read_wycheproof("rsa_pkcs1_2048_sig_gen_test.json");
    return j["testGroups"][0]["privateKeyPkcs8"].get<std::string>();
  }();
  return key_from_pkcs8(from_hex(der));
}

// No hashing happens here: the result is 32 copies of one byte, the length that the SHA-256
// identifier 672 calls for. Different seeds therefore give different digests.
std::vector<uint8_t> digest_of(uint8_t seed) {
  std::vector<uint8_t> d(32, seed);
  return d;
}

// Signs with PKCS #1 v1.5 and reports failure as an empty vector, so callers test empty() rather
// than a status. The padding has no random part, so one key and digest must give the same bytes
// however the private operation is carried out; many tests below compare against such a reference
// signature.
std::vector<uint8_t> sign_digest(RSA* rsa, const std::vector<uint8_t>& digest) {
  std::vector<uint8_t> sig(ORV_LC_SYMBOL(RSA_size)(rsa));
  unsigned len = 0;
  if (!rsa_sign_pkcs1(672, digest.data(), digest.size(), sig.data(), &len, rsa)) return {};
  sig.resize(len);
  return sig;
}

// Null passes through, so a key that lacks some numbers can be copied without a test at each
// field.
BN_VALUE* dup(const BN_VALUE* v) { return v == nullptr ? nullptr : bn_duplicate(v); }

// A new key record with the chosen numbers of `from` (null entries stay absent).
RSA* copy_numbers(const RSA* from, bool factors, bool crt) {
  // The copy owns duplicates of the numbers, so a test may alter or release them without touching
  // the source, and must end with rsa_key_release. Flags and the blinding pool are not carried
  // over.
  RSA* rsa = rsa_key_create_default();
  rsa->n = dup(from->n);
  rsa->e = dup(from->e);
  rsa->d = dup(from->d);
  if (factors) {
    rsa->p = dup(from->p);
    rsa->q = dup(from->q);
  }
  if (crt) {
    rsa->dmp1 = dup(from->dmp1);
    rsa->dmq1 = dup(from->dmq1);
    rsa->iqmp = dup(from->iqmp);
  }
  return rsa;
}

// Counter values traced here: the first signature leaves 0, signatures 2 to 32 add one each and
// leave 31, and signature 33 draws a new factor and returns the counter to 0. The signatures run
// one after another, so a single pair is enough throughout.
TEST(RsaBlinding, RegeneratesOnFirstAndThirtyThirdUse) {
  KeyPtr key = sample_key();
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  ASSERT_FALSE(sign_digest(rsa, digest_of(1)).empty());
  ASSERT_EQ(rsa->num_blindings, 1u);
  RSA_BLINDING* pair = rsa->blindings[0];
  EXPECT_EQ(pair->counter, 0u);
  // A duplicate is needed because later signatures change pair->blind in place; keeping the
  // pointer would compare the number with itself.
  BN_VALUE* first = bn_duplicate(pair->blind);
  for (int i = 2; i <= 32; i++) ASSERT_FALSE(sign_digest(rsa, digest_of(i)).empty());
  EXPECT_EQ(pair->counter, 31u);
  // Squared each time: not the first factor any more, and no regeneration yet.
  EXPECT_NE(ORV_LC_SYMBOL(BN_cmp)(first, pair->blind), 0);
  // The 33rd use must renew the factor inside the existing pair, so the pool still has one entry
  // and `pair` still points at it.
  ASSERT_FALSE(sign_digest(rsa, digest_of(33)).empty());
  EXPECT_EQ(pair->counter, 0u);
  EXPECT_EQ(rsa->num_blindings, 1u);
  bn_release(first);
}

// Simulates a fork by making the reported generation differ from the one the pool recorded. A
// child process that kept the parent's pool would otherwise go on with the same blinding factors
// as its parent.
TEST(RsaBlinding, ForkGenerationInvalidatesThePool) {
  KeyPtr key = sample_key();
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  ASSERT_FALSE(sign_digest(rsa, digest_of(1)).empty());
  ASSERT_FALSE(sign_digest(rsa, digest_of(2)).empty());
  // The second use brings the counter to 1, so a 0 seen later can only come from a renewed factor
  // and not from the pair's first use.
  EXPECT_EQ(rsa->blindings[0]->counter, 1u);
  ube_testing_override_fork_generation(true, rsa->blindings_generation + 1);
  const auto sig = sign_digest(rsa, digest_of(3));
  // The override is lifted before the assertion on sig, since a failed ASSERT leaves the test at
  // once and would keep the altered generation in force for the tests that follow.
  ube_testing_override_fork_generation(false, 0);
  ASSERT_FALSE(sig.empty());
  // The pair was invalidated and drew a fresh factor on this use.
  EXPECT_EQ(rsa->blindings[0]->counter, 0u);
  // verify_message hashes an empty message, and that hash is not the 32 bytes of value 3 that were
  // signed, so the verdict must be 0. The next line checks the same signature against the right
  // digest.
  EXPECT_EQ(verify_message(key.get(), digest_sha256(), sig, {}, {}), 0);  // other message
  EXPECT_TRUE(rsa_verify_pkcs1(672, digest_of(3).data(), 32, sig.data(), sig.size(), rsa));
}

// Six threads share one key record, so signers can overlap and need more than one pair. A pair
// used by two signers at once would spoil the unblinding, which shows up as a signature different
// from `want`.
TEST(RsaBlinding, ConcurrentSignersUseSeparatePairs) {
  KeyPtr key = sample_key();
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  // Signing once beforehand gives the reference value and leaves the pool with its first pair
  // before the threads start.
  const auto want = sign_digest(rsa, digest_of(7));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; i++) {
        // Threads only count mismatches, in an atomic, and the main thread asserts on the total
        // after joining them.
        if (sign_digest(rsa, digest_of(7)) != want) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Growth by doubling: 1, 2, 4, 8 entries at most; all returned.
  EXPECT_LE(rsa->num_blindings, 8u);
  // A power of two shares no bit with its predecessor: 4 & 3 is 0, while 6 & 5 is 4. This confirms
  // that the pool grew by doubling and not by single entries.
  EXPECT_EQ(rsa->num_blindings & (rsa->num_blindings - 1), 0u);
  // After the joins no signer is running, so an entry still marked in use would be a pair that was
  // never handed back.
  for (uint64_t i = 0; i < rsa->num_blindings; i++) EXPECT_EQ(rsa->blindings_inuse[i], 0);
}

// Covers the case where no entry is free and the pool may not grow. The test builds that state by
// hand under the key's write lock, then signs and expects the usual bytes with an unchanged pool
// size.
TEST(RsaBlinding, FullPoolUsesATemporaryPair) {
  KeyPtr key = sample_key();
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  // Besides giving the reference, this signature creates blindings[0], which the code below relies
  // on when it reads the old array.
  const auto want = sign_digest(rsa, digest_of(9));
  // Grow the pool to its limit with every entry lent out.
  rwlock_write_lock(&rsa->lock);
  // The new arrays come from the library's allocator because they replace arrays that are released
  // with mem_free.
  auto** pairs =
      static_cast<RSA_BLINDING**>(mem_alloc_array_zeroed(kRsaMaxBlindings, sizeof(RSA_BLINDING*)));
  auto* inuse = static_cast<uint8_t*>(mem_alloc_zeroed(kRsaMaxBlindings));
  // The existing pair moves to the new array by pointer. Only the old pointer array is freed
  // below, so the pair keeps exactly one owner.
  pairs[0] = rsa->blindings[0];
  for (size_t i = 1; i < kRsaMaxBlindings; i++) pairs[i] = rsa_blinding_create();
  // With the flags set to 1 a signer finds nothing to borrow, and with num_blindings at the
  // maximum it cannot add an entry either.
  for (size_t i = 0; i < kRsaMaxBlindings; i++) inuse[i] = 1;
  mem_free(rsa->blindings);
  mem_free(rsa->blindings_inuse);
  rsa->blindings = pairs;
  rsa->blindings_inuse = inuse;
  rsa->num_blindings = kRsaMaxBlindings;
  rwlock_unlock_write(&rsa->lock);
  EXPECT_EQ(sign_digest(rsa, digest_of(9)), want);
  EXPECT_EQ(rsa->num_blindings, kRsaMaxBlindings);
  // No signer really borrowed these entries, so the test takes back its own marks before the key
  // is released.
  for (size_t i = 0; i < kRsaMaxBlindings; i++) inuse[i] = 0;
}

// The numbers and flags present in a key choose the route of the private operation, but n and d
// are the same in each copy, so the signature must not change.
TEST(RsaPrivate, KeyShapesAndFlagsGiveTheSameSignature) {
  KeyPtr key = sample_key();
  RSA* full = evp_pkey_get_rsa_key(key.get());
  const auto want = sign_digest(full, digest_of(5));
  ASSERT_FALSE(want.empty());

  RSA* ned = copy_numbers(full, false, false);  // n, e, d: no CRT
  EXPECT_EQ(sign_digest(ned, digest_of(5)), want);
  rsa_key_release(ned);

  RSA* no_e = copy_numbers(full, false, false);
  // Release the number and then clear the pointer; otherwise rsa_key_release would free it a
  // second time.
  bn_release(no_e->e);
  no_e->e = nullptr;
  // take_errors empties the queue, so the comparison after the failed signature sees only what
  // that signature added. In an Err the first value is the library and the second the reason.
  take_errors();
  // Without e the record can neither build a blinding pair nor check the result, so signing is
  // refused until the flag states that the exponent is knowingly absent.
  EXPECT_TRUE(sign_digest(no_e, digest_of(5)).empty());
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kNoPublicExponent, ""}}));
  no_e->flags |= kRsaFlagNoPublicExponent;  // no blinding, no fault check
  EXPECT_EQ(sign_digest(no_e, digest_of(5)), want);
  EXPECT_EQ(no_e->num_blindings, 0u);
  rsa_key_release(no_e);

  RSA* unblinded = copy_numbers(full, true, true);
  unblinded->flags |= kRsaFlagNoBlinding;
  EXPECT_EQ(sign_digest(unblinded, digest_of(5)), want);
  // An empty pool shows that the flag skipped blinding altogether, even though e is there and a
  // pair could have been made.
  EXPECT_EQ(unblinded->num_blindings, 0u);
  rsa_key_release(unblinded);
}

// Each capability row takes its own exponentiation kernels for a 2048-bit CRT signature: the
// paired IFMA path where the processor has AVX-512 IFMA; else the window kernels with MULX/ADX
// where it has BMI1, BMI2 and ADX; else the 1024-bit AVX2 exponentiation for both halves where it
// has AVX2; else the plain window kernels. The check with the public exponent always runs on the
// window kernels. (The sig-gen vectors show each row's signatures byte-identical.)
TEST(RsaPrivate, CrtSignatureTakesTheRowsKernelPath) {
  KeyPtr key = sample_key();
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  const uint32_t w2 = cpu_word(2);
  // Comparing the masked word with the whole mask demands all its bits; a plain non-zero test
  // would accept a processor that has only some of them.
  const bool ifma = (w2 & 0xc0230000u) == 0xc0230000u;
  const bool mulx = (w2 & 0x80100u) == 0x80100u;
  // This mask has the extra bit 0x8 that the mulx mask lacks. For a word such as 0x80120 both mulx
  // and avx2 are true: the two halves take the AVX2 exponentiation while the public-exponent check
  // squares with the MULX kernel.
  const bool avx2 = !ifma && (w2 & 0x20u) != 0 && (w2 & 0x80108u) != 0x80108u;
  // bn_kernel_paths_seen returns one bit per path, numbered by the enumerator; the lambda brings
  // that bit down to 0 or 1.
  auto seen = [](BnKernelPath p) { return (bn_kernel_paths_seen() >> static_cast<int>(p)) & 1; };
  // Two signatures are made because the first also sets up the blinding pair and the second finds
  // it ready; the path must be the same for both.
  for (uint8_t seed : {1, 2}) {
    // The record of paths accumulates, so it is cleared for each signature; otherwise bits from
    // the key setup or the previous round would satisfy the checks.
    bn_reset_kernel_paths_seen();
    const auto sig = sign_digest(rsa, digest_of(seed));
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(seen(BnKernelPath::kIfmaPair), ifma ? 1u : 0u) << std::hex << w2;
    EXPECT_EQ(seen(BnKernelPath::kAvx2), avx2 ? 1u : 0u) << std::hex << w2;
    // With IFMA the two squaring bits are left unchecked, and only the paired path and the absence
    // of the AVX2 path are asserted.
    if (!ifma) {
      // The squarings of the single exponentiations, or of the check alone.
      EXPECT_EQ(seen(BnKernelPath::kSqr8Mulx), mulx ? 1u : 0u) << std::hex << w2;
      EXPECT_EQ(seen(BnKernelPath::kSqr8), mulx ? 0u : 1u) << std::hex << w2;
    }
  }
}

// p < q, with iqmp given (= q^-1 mod p for the swapped order) and without it (computed).
TEST(RsaPrivate, SmallerFirstPrimeSignsCorrectly) {
  KeyPtr key = sample_key();
  RSA* full = evp_pkey_get_rsa_key(key.get());
  const auto want = sign_digest(full, digest_of(11));
  for (bool with_iqmp : {false, true}) {
    RSA* swapped = copy_numbers(full, true, true);
    std::swap(swapped->p, swapped->q);
    // The exponents must move together with their primes, because dmp1 is d mod (p - 1) and dmq1
    // is d mod (q - 1).
    std::swap(swapped->dmp1, swapped->dmq1);
    // The old iqmp inverts the old q modulo the old p and is wrong once the primes trade places.
    // It is dropped here, so that with_iqmp = false exercises a key that has to compute the value
    // itself.
    bn_release(swapped->iqmp);
    swapped->iqmp = nullptr;
    if (with_iqmp) {
      // Compute it through a throwaway key's cache, then give it to a fresh key.
      RSA* helper = copy_numbers(swapped, true, true);
      BN_CTX* ctx = bn_ctx_create();
      // This fills in helper->iqmp. Using a separate key keeps `swapped` free of cached values, so
      // signing with it starts from a supplied iqmp.
      ASSERT_TRUE(rsa_precompute_private(helper, ctx));
      ORV_LC_SYMBOL(BN_CTX_free)(ctx);
      // A duplicate is taken because the helper owns its number and is released on the next line.
      swapped->iqmp = bn_duplicate(helper->iqmp);
      rsa_key_release(helper);
      EXPECT_TRUE(rsa_key_consistency_check(swapped));
    }
    // Swapping the primes leaves n and d alone, so the bytes must equal those of the unswapped
    // key.
    EXPECT_EQ(sign_digest(swapped, digest_of(11)), want) << with_iqmp;
    EXPECT_TRUE(swapped->p_below_q);
    rsa_key_release(swapped);
  }
}

// A wrong dmp1 spoils the half computed modulo p while the half modulo q stays right. Releasing
// such a result would give away a factor of n, so the operation must check its result with the
// public exponent and fail.
TEST(RsaPrivate, CorruptedCrtValueFailsWithoutOutput) {
  KeyPtr key = sample_key();
  RSA* rsa = copy_numbers(evp_pkey_get_rsa_key(key.get()), true, true);
  ASSERT_TRUE(bn_add_u64(rsa->dmp1, 2));
  // The filler makes a partial write visible: after the failure all 256 bytes must still be 0xaa.
  std::vector<uint8_t> out(256, 0xaa);
  unsigned len = 0;
  take_errors();
  const auto d = digest_of(3);
  EXPECT_FALSE(rsa_sign_pkcs1(672, d.data(), 32, out.data(), &len, rsa));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, err_reason::kInternalError, ""}}));
  EXPECT_EQ(out, std::vector<uint8_t>(256, 0xaa));
  rsa_key_release(rsa);
}

// Primes of different word widths: not eligible for the CRT step; the exponent d modulo n gives
// the same result.
TEST(RsaPrivate, PrimesOfDifferentWidths) {
  BN_CTX* ctx = bn_ctx_create();
  BN_VALUE* p = bn_allocate();
  BN_VALUE* q = bn_allocate();
  BN_VALUE* e = bn_allocate();
  // The exponent is set once, outside the loop, because the search below changes only the primes.
  bn_set_u64(e, 65537);
  RSA* rsa = rsa_key_create_default();
  // Draws new primes until e has an inverse modulo (p - 1)(q - 1). bn_mod_inverse_any returns null
  // when it has none, which happens when 65537 divides p - 1 or q - 1; the temporaries are
  // released in either case.
  for (;;) {
    // With 64-bit words 448 bits take 7 words and 640 bits take 10, so the primes cannot share a
    // width.
    ASSERT_TRUE(bn_generate_prime(p, 448, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(bn_generate_prime(q, 640, 0, nullptr, nullptr, nullptr));
    BN_VALUE* pm1 = bn_duplicate(p);
    BN_VALUE* qm1 = bn_duplicate(q);
    bn_sub_u64(pm1, 1);
    bn_sub_u64(qm1, 1);
    BN_VALUE* phi = bn_allocate();
    bn_multiply(phi, pm1, qm1, ctx);
    BN_VALUE* d = bn_mod_inverse_any(nullptr, e, phi, ctx);
    if (d != nullptr) {
      // The record takes over d, so it is not released with the other temporaries of the loop.
      rsa->d = d;
      rsa->dmp1 = bn_allocate();
      rsa->dmq1 = bn_allocate();
      bn_mod_nonneg(rsa->dmp1, d, pm1, ctx);
      bn_mod_nonneg(rsa->dmq1, d, qm1, ctx);
    }
    bn_release(pm1);
    bn_release(qm1);
    bn_release(phi);
    if (d != nullptr) break;
  }
  // The primes are handed over only after the loop, which reuses p and q for each attempt. From
  // here rsa_key_release frees them along with e.
  rsa->p = p;
  rsa->q = q;
  rsa->e = e;
  rsa->n = bn_allocate();
  bn_multiply(rsa->n, p, q, ctx);
  rsa->iqmp = bn_mod_inverse_any(nullptr, q, p, ctx);
  ORV_LC_SYMBOL(BN_CTX_free)(ctx);
  ASSERT_TRUE(rsa_key_consistency_check(rsa));
  // The copy has n, e and d but no factors, so it exponentiates modulo n and serves as the
  // reference for the key with primes.
  RSA* ned = copy_numbers(rsa, false, false);
  std::vector<uint8_t> in(ORV_LC_SYMBOL(RSA_size)(rsa), 0x5a);
  // The size in bytes is chosen so that the top byte of n is not zero; a leading zero byte
  // therefore keeps the input below n, as the transform requires.
  in[0] = 0;
  std::vector<uint8_t> a(in.size()), b(in.size());
  ASSERT_TRUE(rsa_private_transform_dispatch(rsa, a.data(), in.data(), in.size()));
  ASSERT_TRUE(rsa_private_transform_dispatch(ned, b.data(), in.data(), in.size()));
  EXPECT_EQ(a, b);
  // The Montgomery contexts are read only after the transform has run on this key. Their differing
  // widths confirm that the generated key really is the uneven case.
  EXPECT_NE(rsa->mont_p->N.width, rsa->mont_q->N.width);
  rsa_key_release(ned);
  rsa_key_release(rsa);
}

TEST(RsaPublic, InputLimits) {
  KeyPtr key = sample_key();
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  const size_t k = ORV_LC_SYMBOL(RSA_size)(rsa);
  std::vector<uint8_t> n_bytes(k), out(k);
  // n itself, written over the full k bytes, is the smallest value that is out of range, so it
  // tests the boundary exactly.
  bn_to_be_bytes_fixed(n_bytes.data(), k, rsa->n);
  size_t len = 0;
  struct Row {
    const char* name;
    std::vector<uint8_t> in;
    int padding;
    int reason;
  };
  // The OAEP row has the right length and a value below n (leading byte 1, while a 2048-bit n
  // starts with its top bit set), so it passes both earlier checks and fails only on the padding
  // type.
  const Row rows[] = {
      {"input equal to n", n_bytes, kRsaNoPadding, rsa_reason::kDataTooLargeForModulus},
      {"one byte short", std::vector<uint8_t>(k - 1, 1), kRsaNoPadding, rsa_reason::kDataTooLarge},
      {"OAEP padding after the exponentiation", std::vector<uint8_t>(k, 1), kRsaPkcs1OaepPadding,
       rsa_reason::kUnknownPaddingType},
  };
  for (const Row& r : rows) {
    take_errors();
    EXPECT_FALSE(
        rsa_public_op_checked(rsa, &len, out.data(), k, r.in.data(), r.in.size(), r.padding))
        << r.name;
    EXPECT_EQ(take_errors(), (std::vector<Err>{{4, r.reason, ""}})) << r.name;
  }
  // A SHA-256 signature checked as SHA-1 (length differs) and over another digest (bytes differ).
  const auto sig = sign_digest(rsa, digest_of(1));
  const auto other = digest_of(2);
  // The block holds 19 + 32 = 51 bytes of encoded digest where the SHA-1 call expects 15 + 20 =
  // 35, so the lengths already disagree and the reason is kBadSignature. The next call has equal
  // lengths and unequal contents, which gives kMismatchedSignature.
  EXPECT_FALSE(rsa_verify_pkcs1(64, other.data(), 20, sig.data(), sig.size(), rsa));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kBadSignature, ""}}));
  EXPECT_FALSE(rsa_verify_pkcs1(672, other.data(), 32, sig.data(), sig.size(), rsa));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kMismatchedSignature, ""}}));
}

// ---- key checks ------------------------------------------------------------------------------

BN_VALUE* bn_of(uint64_t v) {
  BN_VALUE* b = bn_allocate();
  bn_set_u64(b, v);
  return b;
}

TEST(RsaChecks, PublicValues) {
  struct Row {
    const char* name;
    int n_bits;  // n = 2^n_bits - 1 (odd)
    uint64_t e;
    int flags;
    int reason;  // 0: passes
  };
  // The limits are tested from both sides: 16384 bits pass and 16385 do not. (1 << 33) + 1 has 34
  // bits and is odd, so its refusal rests on size and not on parity, and the flag alone turns it
  // into a pass.
  const Row rows[] = {
      {"16384-bit n", 16384, 65537, 0, 0},
      {"16385-bit n", 16385, 65537, 0, rsa_reason::kModulusTooLarge},
      {"e = 3", 2048, 3, 0, 0},
      {"e = 1", 2048, 1, 0, rsa_reason::kBadE},
      {"even e", 2048, 65536, 0, rsa_reason::kBadE},
      {"34-bit e", 2048, (1ULL << 33) + 1, 0, rsa_reason::kBadE},
      {"34-bit e, large exponents allowed", 2048, (1ULL << 33) + 1, kRsaFlagLargePublicExponent, 0},
  };
  for (const Row& r : rows) {
    RSA* rsa = rsa_key_create_default();
    rsa->n = bn_allocate();
    // Setting bit n_bits and subtracting 1 leaves bits 0 to n_bits - 1 set, so the number is odd
    // and has exactly n_bits bits.
    bn_set_bit(rsa->n, r.n_bits);
    bn_sub_u64(rsa->n, 1);
    rsa->e = bn_of(r.e);
    rsa->flags |= r.flags;
    take_errors();
    EXPECT_EQ(rsa_check_public_values(rsa), r.reason == 0 ? 1 : 0) << r.name;
    const auto errs = take_errors();
    if (r.reason != 0) {
      EXPECT_EQ(errs, (std::vector<Err>{{4, r.reason, ""}})) << r.name;
    }
    rsa_key_release(rsa);
  }
}

// Each row damages its own copy of a good key in one way, so the expected reason belongs to that
// change alone. The iqmp row leaves dmp1 as it was, yet expects kDmp1NotCongruent: that reason
// also covers an iqmp that is not below p.
TEST(RsaChecks, Consistency) {
  KeyPtr key = sample_key();
  const RSA* good = evp_pkey_get_rsa_key(key.get());
  struct Row {
    const char* name;
    std::function<void(RSA*)> change;
    int reason;
  };
  // The last row's lambda captures this context by reference, so it must stay alive until the loop
  // over the rows has ended.
  BN_CTX* ctx = bn_ctx_create();
  const Row rows[] = {
      {"full key", [](RSA*) {}, 0},
      {"p without q",
       [](RSA* k) {
         bn_release(k->q);
         k->q = nullptr;
       },
       rsa_reason::kBadRsaParameters},
      {"dmp1 without iqmp",
       [](RSA* k) {
         bn_release(k->iqmp);
         k->iqmp = nullptr;
       },
       rsa_reason::kBadRsaParameters},
      {"iqmp = p", [](RSA* k) { bn_copy_value(k->iqmp, k->p); }, rsa_reason::kDmp1NotCongruent},
      {"n = pq + 2", [](RSA* k) { bn_add_u64(k->n, 2); }, rsa_reason::kNNotEqualPQ},
      {"n and d without e, no flag",
       [](RSA* k) {
         // Leaves only n and d. The addresses of the fields are taken so that the pointers in the
         // key itself become null.
         for (BN_VALUE** v : {&k->e, &k->p, &k->q, &k->dmp1, &k->dmq1, &k->iqmp}) {
           bn_release(*v);
           *v = nullptr;
         }
       },
       rsa_reason::kValueMissing},
      {"d modulo lcm(p - 1, q - 1)",
       [&](RSA* k) {
         // d is only needed modulo p - 1 and modulo q - 1, so the smaller value is equally valid.
         // With p = 5, q = 11, e = 3: d = 27 modulo 40 becomes 7 modulo 20, and 3 * 7 = 21 leaves
         // 1 modulo both 4 and 10. The CRT exponents 27 mod 4 = 3 and 27 mod 10 = 7 also stay the
         // same, so they need no change.
         BN_VALUE* pm1 = bn_duplicate(k->p);
         BN_VALUE* qm1 = bn_duplicate(k->q);
         bn_sub_u64(pm1, 1);
         bn_sub_u64(qm1, 1);
         BN_VALUE* l = bn_allocate();
         bn_lcm_consttime(l, pm1, qm1, ctx);
         bn_mod_nonneg(k->d, k->d, l, ctx);
         bn_release(pm1);
         bn_release(qm1);
         bn_release(l);
       },
       0},
  };
  for (const Row& r : rows) {
    RSA* rsa = copy_numbers(good, true, true);
    r.change(rsa);
    take_errors();
    EXPECT_EQ(rsa_key_consistency_check(rsa), r.reason == 0 ? 1 : 0) << r.name;
    const auto errs = take_errors();
    if (r.reason != 0) {
      ASSERT_FALSE(errs.empty()) << r.name;
      // Only the newest record is compared, because lower-level calls may have queued others
      // before it.
      EXPECT_EQ(errs.back(), (Err{4, r.reason, ""})) << r.name;
    }
    rsa_key_release(rsa);
  }
  ORV_LC_SYMBOL(BN_CTX_free)(ctx);
}

TEST(RsaChecks, StrictCheck) {
  KeyPtr key = sample_key();
  const RSA* good = evp_pkey_get_rsa_key(key.get());
  RSA* full = copy_numbers(good, true, true);
  EXPECT_TRUE(rsa_key_strict_check(full));
  // Dropping d from a copy without factors leaves n and e, which is a public key; the strict check
  // must accept that form too.
  RSA* pub = copy_numbers(good, false, false);
  bn_release(pub->d);
  pub->d = nullptr;
  EXPECT_TRUE(rsa_key_strict_check(pub));
  // e = 3 is too short for the strict check.
  bn_set_u64(pub->e, 3);
  take_errors();
  EXPECT_FALSE(rsa_key_strict_check(pub));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kPublicKeyValidationFailed, ""}}));
  // n divisible by 751.
  bn_set_u64(pub->e, 65537);
  // e was put back to 65537 first, so the changed modulus is the only difference from the key that
  // passed above.
  bn_mul_u64(pub->n, 751);
  EXPECT_FALSE(rsa_key_strict_check(pub));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kPublicKeyValidationFailed, ""}}));
  rsa_key_release(pub);
  rsa_key_release(full);
}

TEST(RsaKey, SizesAndReferences) {
  for (auto [bits, bytes] : {std::pair{2048, 256u}, {2047, 256u}, {2049, 257u}}) {
    RSA* rsa = rsa_key_create_default();
    rsa->n = bn_allocate();
    // The single bit at position bits - 1 gives a number of exactly `bits` bits. Sizes round up to
    // whole bytes: 2047 bits still need 256, and 2049 need 257.
    bn_set_bit(rsa->n, bits - 1);
    EXPECT_EQ(ORV_LC_SYMBOL(RSA_size)(rsa), bytes);
    // The record now has two references, so the first release only lowers the count and the second
    // one frees it.
    rsa_key_up_ref(rsa);
    rsa_key_release(rsa);
    EXPECT_EQ(rsa_modulus_bits(rsa), static_cast<unsigned>(bits));  // still usable
    rsa_key_release(rsa);
  }
}

// ---- paddings ----------------------------------------------------------------------------------

TEST(RsaPadding, DigestInfoPrefixes) {
  // Filler long enough for the longest digest below, 64 bytes; the function looks at the stated
  // length and not at how the bytes were made.
  const std::vector<uint8_t> d(64, 7);
  uint8_t* out = nullptr;
  size_t len = 0;
  int alloced = 0;
  ASSERT_TRUE(ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&out, &len, &alloced, 672, d.data(), 32));
  // 51 is the 19-byte prefix plus the 32-byte digest.
  EXPECT_EQ(len, 51u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 19),
            from_hex("3031300d060960864801650304020105000420"));
  mem_free(out);
  // Each total is prefix plus digest: 15 + 20 = 35, 18 + 16 = 34 and 19 + 64 = 83. alloced = 1
  // tells the caller that the buffer is its own to free.
  for (auto [nid, dlen, total] :
       {std::tuple{64, 20, 35}, {4, 16, 34}, {674, 64, 83}, {968, 64, 83}}) {
    ASSERT_TRUE(ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&out, &len, &alloced, nid, d.data(), dlen));
    EXPECT_EQ(len, static_cast<size_t>(total)) << nid;
    EXPECT_EQ(alloced, 1);
    mem_free(out);
  }
  // Identifier 114 is the joined MD5 and SHA-1 digest, 16 + 20 = 36 bytes, which is signed without
  // a prefix. The output then points at the caller's input and alloced is 0, so it must not be
  // freed.
  ASSERT_TRUE(ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&out, &len, &alloced, 114, d.data(), 36));
  EXPECT_EQ(out, d.data());
  EXPECT_EQ(alloced, 0);
  take_errors();
  // The identifier is known but its digest has 32 bytes, not 20; the next call has an unknown
  // identifier. Both failures stay queued and are compared in the order they occurred.
  EXPECT_FALSE(ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&out, &len, &alloced, 672, d.data(), 20));
  EXPECT_FALSE(ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&out, &len, &alloced, 0, d.data(), 20));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kInvalidMessageLength, ""},
                                             {4, rsa_reason::kUnknownAlgorithmType, ""}}));
}

TEST(RsaPadding, Type1Blocks) {
  std::vector<uint8_t> block(256);
  const std::vector<uint8_t> msg(35, 0x42);
  ASSERT_TRUE(rsa_pad_pkcs1_type1(block.data(), 256, msg.data(), msg.size()));
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 1);
  // Of 256 bytes, 35 are message and 3 are the two header bytes and the zero separator, which
  // leaves 218 bytes of 0xff at indexes 2 to 219. The separator follows at 220.
  EXPECT_EQ(std::count(block.begin() + 2, block.begin() + 220, 0xff), 218);
  EXPECT_EQ(block[220], 0);
  take_errors();
  // The overhead is at least 11 bytes (two header bytes, eight of padding, one separator), so 245
  // is the longest message for 256 bytes and 246 is refused. A block of 10 bytes cannot hold even
  // the overhead.
  EXPECT_FALSE(rsa_pad_pkcs1_type1(block.data(), 256, block.data(), 246));
  EXPECT_FALSE(rsa_pad_pkcs1_type1(block.data(), 10, msg.data(), 1));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kDigestTooBigForRsaKey, ""},
                                             {4, rsa_reason::kKeySizeTooSmall, ""}}));
  struct Row {
    std::string hex;
    int reason;
  };
  // The first row has the minimum of eight 0xff bytes and the second only seven. The third never
  // reaches a zero separator, the fourth has the wrong type byte, and the fifth has 0x01 where
  // only 0xff or the separator may stand.
  const Row rows[] = {
      {"0001ffffffffffffffff00aa", 0},
      {"0001ffffffffffffff00aabb", rsa_reason::kBadPadLength},
      {"0001ffffffffffffffffffff", rsa_reason::kNullBeforeBlockMissing},
      {"0002ffffffffffffffff00aa", rsa_reason::kBlockTypeIsNotOne},
      {"0001ffffffffffffff0100aa", rsa_reason::kBadFixedHeaderDecrypt},
      {"00", rsa_reason::kDataTooSmall},
  };
  for (const Row& r : rows) {
    const auto in = from_hex(r.hex);
    uint8_t out[16];
    size_t len = 0;
    EXPECT_EQ(rsa_unpad_pkcs1_type1(out, &len, sizeof(out), in.data(), in.size()), r.reason == 0)
        << r.hex;
    if (r.reason != 0) {
      EXPECT_EQ(take_errors(), (std::vector<Err>{{4, r.reason, ""}})) << r.hex;
    }
  }
}

TEST(RsaPadding, OaepLimits) {
  std::vector<uint8_t> block(128), msg(87, 1), out(128);
  size_t len = 0;
  // With no digest given the 20-byte SHA-1 applies, so the limit is 128 - 2 * 20 - 2 = 86 bytes of
  // message. The 87-byte case below is one too many.
  EXPECT_TRUE(rsa_pad_oaep(block.data(), 128, msg.data(), 86, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(
      rsa_unpad_oaep(out.data(), &len, 128, block.data(), 128, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(len, 86u);
  take_errors();
  EXPECT_FALSE(rsa_pad_oaep(block.data(), 128, msg.data(), 87, nullptr, 0, nullptr, nullptr));
  // A block needs 2 * 20 + 2 = 42 bytes even for an empty message, so 41 fails for encoding and,
  // with the decoding reason, for decoding.
  EXPECT_FALSE(rsa_pad_oaep(block.data(), 41, msg.data(), 0, nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(
      rsa_unpad_oaep(out.data(), &len, 128, block.data(), 41, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kDataTooLongForKeySize, ""},
                                             {4, rsa_reason::kKeySizeTooSmall, ""},
                                             {4, rsa_reason::kOaepDecodingError, ""}}));
  // Wrong label and a non-zero first byte: the one decoding error.
  ASSERT_TRUE(rsa_pad_oaep(block.data(), 128, msg.data(), 10, nullptr, 0, nullptr, nullptr));
  const uint8_t label[1] = {1};
  EXPECT_FALSE(
      rsa_unpad_oaep(out.data(), &len, 128, block.data(), 128, label, 1, nullptr, nullptr));
  // The label is right again in this call, so the altered first byte is the only cause. Both
  // causes must give the same reason, so that a caller cannot tell which part of the decoding
  // failed.
  block[0] = 1;
  EXPECT_FALSE(
      rsa_unpad_oaep(out.data(), &len, 128, block.data(), 128, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kOaepDecodingError, ""},
                                             {4, rsa_reason::kOaepDecodingError, ""}}));
}

TEST(RsaPadding, PssSaltLengths) {
  KeyPtr key = sample_key();
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  const auto d = digest_of(4);
  std::vector<uint8_t> sig(256);
  size_t len = 0;
  ASSERT_TRUE(rsa_sign_pss(rsa, &len, sig.data(), 256, d.data(), 32, digest_sha256(), nullptr,
                           kRsaPssSaltLenAuto));
  // -2 gives the largest salt (222 bytes): accepted with -2, refused with -1.
  EXPECT_TRUE(rsa_verify_pss(rsa, d.data(), 32, digest_sha256(), nullptr, kRsaPssSaltLenAuto,
                             sig.data(), 256));
  // 222 is 256 - 32 - 2: the block without the digest and the two fixed bytes. Naming that length
  // outright must work as well as recovering it.
  EXPECT_TRUE(rsa_verify_pss(rsa, d.data(), 32, digest_sha256(), nullptr, 222, sig.data(), 256));
  take_errors();
  // This setting demands a salt as long as the digest, 32 bytes, while the signature carries 222.
  EXPECT_FALSE(rsa_verify_pss(rsa, d.data(), 32, digest_sha256(), nullptr, kRsaPssSaltLenDigest,
                              sig.data(), 256));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kSltLenCheckFailed, ""}}));
  // A minimum above the recovered length refuses it.
  EXPECT_FALSE(rsa_verify_pss_min(rsa, d.data(), 32, digest_sha256(), nullptr, kRsaPssSaltLenAuto,
                                  223, sig.data(), 256));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kSltLenCheckFailed, ""}}));
}

}  // namespace
}  // namespace orv_lc::rsatest
