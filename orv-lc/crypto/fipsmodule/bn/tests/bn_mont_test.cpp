// Montgomery contexts, the kernels (through the selection and called directly) and modular
// exponentiation against Python's pow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fipsmodule/bn/mont_fixed.hpp"
#include "fipsmodule/bn/tests/bn_test_util.hpp"

namespace orv_lc::bn_test {
namespace {

// A random odd modulus of exactly `words` words (top word non-zero).
BnPtr random_modulus(Rng& rng, size_t words) {
  BnPtr m = rng.bn(words);
  // The Montgomery constant n0 is the negated inverse of N modulo 2^64, which exists just for odd
  // N, so the low bit is forced on.
  m->d[0] |= 1;
  // A zero top word would make the modulus narrower than asked. With one word this branch can't be
  // taken, since the line above already made word 0 non-zero, so the modulus stays odd.
  if (m->d[words - 1] == 0) m->d[words - 1] = rng.next() | 1;
  return m;
}

// A random value below m at m's width.
BnPtr random_below(Rng& rng, const BN_VALUE* m) {
  BnPtr v = rng.bn(static_cast<size_t>(m->width));
  // Reducing the top word alone is enough: a top word below m's makes the whole value smaller,
  // whatever the lower words hold. The top word of m must be non-zero, or this divides by zero. If
  // it is 1, the result's top word is always 0, yet v keeps m's width.
  v->d[m->width - 1] %= m->d[m->width - 1];
  return v;
}

// One context object goes through the four refused moduli and then takes a valid one, so a failed
// set-up must leave it fit for another try.
TEST(BnMont, ContextSetupErrors) {
  BN_MONT_PARAMS mont;
  bn_mont_params_init(&mont);
  struct Case {
    BnPtr n;
    int reason;
  };
  BnPtr huge = new_bn();
  // Setting bit 65599 makes the number 1025 words long. It is positive, and the next line makes it
  // odd, so its size is the one cause left for a refusal.
  ASSERT_TRUE(bn_set_bit_grow(huge.get(), 1025 * 64 - 1));
  huge->d[0] |= 1;
  std::vector<Case> cases;
  cases.push_back({hex_bn("0"), 105});
  cases.push_back({hex_bn("2"), 104});
  // The value is odd, so that its sign and not its parity is what gets reported.
  cases.push_back({hex_bn("-3"), 109});
  cases.push_back({std::move(huge), 102});
  for (auto& c : cases) {
    EXPECT_FALSE(bn_mont_params_set_modulus(&mont, c.n.get()));
    EXPECT_EQ(take_error(), std::make_pair(3, c.reason));
  }
  BnPtr padded = hex_bn("ffffffffffffffff0000000000000001");
  // The value needs two words and gets a zero third one. The context has to drop that word: R
  // follows from the width, and a width of 3 would mean R = 2^192 instead of 2^128.
  ASSERT_TRUE(bn_resize_width(padded.get(), 3));
  ASSERT_TRUE(bn_mont_params_set_modulus(&mont, padded.get()));
  EXPECT_EQ(mont.N.width, 2);
  bn_mont_params_clear(&mont);

  // n0 is -1/N modulo 2^64. For N = 3 the product 3 * 0x5555555555555555 is 0xffffffffffffffff,
  // which is -1; for N = 1 the answer is -1 itself.
  EXPECT_EQ(ORV_LC_SYMBOL(bn_mont_n0)(hex_bn("3").get()), 0x5555555555555555ULL);
  EXPECT_EQ(ORV_LC_SYMBOL(bn_mont_n0)(hex_bn("1").get()), ~0ULL);
  Rng rng(2);
  for (int i = 0; i < 100; i++) {
    BnPtr n = random_modulus(rng, 1);
    // This is the defining identity N * n0 = -1, with the unsigned product wrapping modulo 2^64.
    EXPECT_EQ(n->d[0] * ORV_LC_SYMBOL(bn_mont_n0)(n.get()), ~0ULL);
  }
}

// Both set-ups of R^2 mod N agree: top bit set, bit length a multiple of 64, N = 1, and random
// moduli of many widths.
TEST(BnMont, BothRRSetupsAgree) {
  CtxPtr ctx = new_ctx();
  Rng rng(4);
  std::vector<BnPtr> moduli;
  moduli.push_back(hex_bn("1"));
  moduli.push_back(hex_bn("3"));
  moduli.push_back(hex_bn("ffffffffffffffff"));
  moduli.push_back(hex_bn("8000000000000001"));
  moduli.push_back(hex_bn("10000000000000001"));
  moduli.push_back(hex_bn("ffffffffffffffffffffffffffffff61"));
  for (size_t w = 1; w <= 40; w++) moduli.push_back(random_modulus(rng, w));
  for (size_t w : {64, 70}) moduli.push_back(random_modulus(rng, w));
  for (const auto& n : moduli) {
    MontPtr vt(bn_mont_params_for_modulus_vartime(n.get(), ctx.get()));
    MontPtr ct(bn_mont_params_for_modulus(n.get(), ctx.get()));
    ASSERT_TRUE(vt && ct);
    // RR has to come out at the width of N even where its value is short, as with N = 1, whose RR
    // is 0. The hex comparison below looks at values, so the widths are checked on their own.
    EXPECT_EQ(vt->RR.width, n->width);
    EXPECT_EQ(ct->RR.width, n->width);
    EXPECT_EQ(bn_hex(&vt->RR), bn_hex(&ct->RR)) << bn_hex(n.get());
  }
  // N = 1: RR = 0.
  MontPtr one(bn_mont_params_for_modulus(hex_bn("1").get(), ctx.get()));
  EXPECT_EQ(bn_hex(&one->RR), "0");
}

TEST(BnMont, OneAndConversions) {
  CtxPtr ctx = new_ctx();
  BnPtr r = new_bn();
  // N > R/2 takes the direct R - N; N = 2^100 + 1 goes through the reduction.
  BnPtr n1 = hex_bn("ffffffffffffffffffffffffffffff61");
  MontPtr m1(bn_mont_params_for_modulus_vartime(n1.get(), ctx.get()));
  ASSERT_TRUE(bn_one_to_mont(r.get(), m1.get(), ctx.get()));
  // Here R = 2^128 and N = 2^128 - 159, so R mod N is R - N = 159 = 0x9f.
  EXPECT_EQ(bn_hex(r.get()), "9f");
  BnPtr n2 = hex_bn("10000000000000000000000001");
  MontPtr m2(bn_mont_params_for_modulus_vartime(n2.get(), ctx.get()));
  ASSERT_TRUE(bn_one_to_mont(r.get(), m2.get(), ctx.get()));
  // 2^128 mod (2^100 + 1) = -2^28 mod N.
  EXPECT_EQ(bn_hex(r.get()), "ffffffffffffffffff0000001");

  Rng rng(9);
  BnPtr x = random_below(rng, n1.get()), back = new_bn();
  // The round trip takes x to x * R mod N and back. It needs x below N, which random_below
  // provides.
  ASSERT_TRUE(bn_to_mont(r.get(), x.get(), m1.get(), ctx.get()));
  ASSERT_TRUE(bn_from_mont(back.get(), r.get(), m1.get(), ctx.get()));
  EXPECT_EQ(bn_hex(back.get()), bn_hex(x.get()));
  EXPECT_TRUE(bn_fits_mont_width(x.get(), m1.get()));
  // A 1 followed by 32 hex zeros is 2^128, the smallest value that no longer fits the two words of
  // this modulus.
  EXPECT_FALSE(bn_fits_mont_width(hex_bn("1" + std::string(32, '0')).get(), m1.get()));

  BN_ULONG t[3] = {1, 2, 3}, out[2];
  // The reduction takes a double-width input, four words for this two-word modulus, as
  // ref_mont_mul passes it. Three words are refused with an error instead of being padded.
  EXPECT_FALSE(bn_from_mont_words(out, 2, t, 3, m1.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 66));
  EXPECT_FALSE(ORV_LC_SYMBOL(BN_mod_mul_montgomery)(r.get(), hex_bn("-1").get(), x.get(), m1.get(),
                                                    ctx.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 109));

  BN_ULONG w[10] = {0}, big[20] = {0};
  // Wrong widths in the word-array calls are expected to end the process, not to return an error.
  // The modulus has 2 words, so 10 and 3 don't match it, and 5 input words are more than the 4 of
  // a double-width product. Each statement runs in a child process, which lets the test go on
  // after it.
  EXPECT_DEATH(bn_mont_mul_words(w, w, w, 10, m1.get()), "");
  EXPECT_DEATH(bn_mont_mul_words(w, w, w, 3, m1.get()), "");
  EXPECT_DEATH(bn_from_mont_small(w, 2, big, 5, m1.get()), "");
}

// Eight threads race to fill one empty slot. Whichever builds the context that stays, all of them
// must end up with the same pointer.
TEST(BnMont, SharedSlotIsFilledOnce) {
  RwLock lock;
  rwlock_init(&lock);
  BN_MONT_PARAMS* slot = nullptr;
  BnPtr n = hex_bn("ffffffffffffffffffffffffffffff61");
  // The vector gets its full size before the threads start. Each thread writes just its own
  // element, so there is no reallocation and no lock is needed for it.
  std::vector<BN_MONT_PARAMS*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++) {
    // The index is captured by value because the loop changes i while earlier threads may still be
    // running; the rest is shared by reference.
    threads.emplace_back([&, i] {
      CtxPtr ctx = new_ctx();
      EXPECT_EQ(bn_mont_params_set_locked(&slot, &lock, n.get(), ctx.get()), 1);
      seen[i] = slot;
    });
  }
  for (auto& t : threads) t.join();
  for (auto* m : seen) EXPECT_EQ(m, slot);
  EXPECT_EQ(bn_hex(&slot->N), bn_hex(n.get()));
  // The slot is already full, so neither the other modulus, 7, nor the null scratch context
  // matters: the call reports success and leaves the slot alone.
  EXPECT_EQ(bn_mont_params_cached(&slot, &lock, hex_bn("7").get(), nullptr), 1);
  EXPECT_EQ(bn_hex(&slot->N), bn_hex(n.get()));  // an existing context is kept
  // The eight pointers name one object, so it is released once.
  bn_mont_params_release(slot);
  rwlock_destroy(&lock);
}

// Reference Montgomery product: schoolbook product, then the C reduction.
std::vector<BN_ULONG> ref_mont_mul(const BN_ULONG* a, const BN_ULONG* b, const BN_MONT_PARAMS* m) {
  size_t n = static_cast<size_t>(m->N.width);
  // The full product of two n-word values takes 2n words, and the reduction divides it by R, so
  // the result is a * b / R mod N in n words.
  std::vector<BN_ULONG> t(2 * n), r(n);
  bn_mul_plain(t.data(), a, n, b, n);
  // An ASSERT macro would not compile here, since it returns without a value and this function
  // returns a vector. A failed reduction is recorded and the caller carries on.
  EXPECT_TRUE(bn_from_mont_words(r.data(), n, t.data(), 2 * n, m));
  return r;
}

// x mod N for an almost-reduced x < R.
std::vector<BN_ULONG> reduce(const std::vector<BN_ULONG>& x, const BN_MONT_PARAMS* m) {
  size_t n = x.size();
  std::vector<BN_ULONG> r(n);
  // This is one conditional subtraction of N with a carry word of 0, so it gives the residue for x
  // below 2N: a + N becomes a, and a value already below N stays as it is.
  ORV_LC_SYMBOL(bn_reduce_once)(r.data(), x.data(), 0, m->N.d, n);
  return r;
}

// The mask holds the 0x80100 that the selection test asks for plus one more bit, 0x8, so this one
// answer serves both the multiplication and the window-5 kernels.
bool have_adx() { return cpu_has(2, 0x80108); }

// The window-5 paths: the plain core, the MULX/ADX core reading the table with SSE2, and the
// same core reading it with AVX2.
struct Window5Path {
  const char* name;
  // In the table below avx2 is set only together with adx, as the AVX2 table read belongs to the
  // MULX/ADX core.
  bool adx, avx2;
};
// The plain path comes first and needs no processor feature. The window-5 test relies on this
// order: it keeps the first result it gets as the one the later paths must equal.
constexpr Window5Path kWindow5Paths[] = {
    {"plain", false, false}, {"adx", true, false}, {"adx+avx2", true, true}};
bool have_path(const Window5Path& p) {
  // Each half reads as "not needed, or present", so the plain path passes on any processor, and
  // adx+avx2 needs both features.
  return (!p.adx || have_adx()) && (!p.avx2 || cpu_has(2, 0x20));
}

// Holds a random modulus, its context and two reduced operands, all at one width. The operands are
// plain word arrays, the form in which the kernels take them.
struct KernelFixture {
  size_t n;
  BnPtr N;
  MontPtr mont;
  std::vector<BN_ULONG> a, b;
  KernelFixture(Rng& rng, size_t words, BN_CTX* ctx) : n(words) {
    N = random_modulus(rng, words);
    mont.reset(bn_mont_params_for_modulus_vartime(N.get(), ctx));
    BnPtr x = random_below(rng, N.get()), y = random_below(rng, N.get());
    // The words are copied because x and y end with the constructor. Reading exactly `words` of
    // them relies on random_below keeping the modulus's width even when the top word is zero.
    a.assign(x->d, x->d + words);
    b.assign(y->d, y->d + words);
  }
};

// Every kernel of the multiplication family, called directly, for widths 1..40, against the
// reference; and the selection the product uses.
TEST(BnKernels, MultiplicationFamilyAllWidths) {
  CtxPtr ctx = new_ctx();
  Rng rng(12);
  for (size_t n = 1; n <= 40; n++) {
    KernelFixture f(rng, n, ctx.get());
    // Both references are worked out once per width from the schoolbook product, so they don't
    // depend on any kernel under test.
    auto want = ref_mont_mul(f.a.data(), f.b.data(), f.mont.get());
    auto want_sq = ref_mont_mul(f.a.data(), f.a.data(), f.mont.get());
    const BN_ULONG* np = f.mont->N.d;
    const BN_ULONG* n0 = f.mont->n0;
    std::vector<BN_ULONG> r(n);
    unsigned num = static_cast<unsigned>(n);

    // Through the number-level product (the path the capability words select).
    BnPtr x = new_bn(), y = new_bn(), out = new_bn();
    ASSERT_TRUE(bn_set_words_value(x.get(), f.a.data(), n));
    ASSERT_TRUE(bn_set_words_value(y.get(), f.b.data(), n));
    ASSERT_TRUE(
        ORV_LC_SYMBOL(BN_mod_mul_montgomery)(out.get(), x.get(), y.get(), f.mont.get(), ctx.get()));
    EXPECT_EQ(words_hex(out->d, n), words_hex(want.data(), n)) << n;
    // Passing the same number for both factors makes this a squaring, which may select a different
    // kernel from the product above.
    ASSERT_TRUE(
        ORV_LC_SYMBOL(BN_mod_mul_montgomery)(out.get(), x.get(), x.get(), f.mont.get(), ctx.get()));
    EXPECT_EQ(words_hex(out->d, n), words_hex(want_sq.data(), n)) << n;
    // The kernels called directly below start at two words, so a single word is covered only by
    // the number-level product.
    if (n == 1) continue;

    ASSERT_EQ(bn_mont_mul_plain(r.data(), f.a.data(), f.b.data(), np, n0, num), 1);
    EXPECT_EQ(r, want) << "plain " << n;
    r = f.a;  // rp == ap
    bn_mont_mul_plain(r.data(), r.data(), f.b.data(), np, n0, num);
    EXPECT_EQ(r, want) << "plain in place " << n;
    // The four-way kernels take widths from 8 up that are multiples of 4: here 8, 12, 16 and so on
    // to 40.
    if (n >= 8 && n % 4 == 0) {
      ASSERT_EQ(bn_mont_mul4_plain(r.data(), f.a.data(), f.b.data(), np, n0, num), 1);
      EXPECT_EQ(r, want) << "mul4 " << n;
      if (have_adx()) {
        // This time the output overlays the second factor, where the plain kernel above was tried
        // over the first.
        r = f.b;
        ASSERT_EQ(bn_mont_mul4_mulx(r.data(), f.a.data(), r.data(), np, n0, num), 1);
        EXPECT_EQ(r, want) << "mul4 mulx " << n;
      }
    }
    // The squaring kernel works in blocks of eight words, so it runs at 8, 16, 24, 32 and 40.
    if (n >= 8 && n % 8 == 0) {
      for (int mulx : {0, 1}) {
        if (mulx && !have_adx()) continue;
        r = f.a;
        ASSERT_EQ(bn_mont_sqr8(r.data(), r.data(), mulx, np, n0, num), 1);
        EXPECT_EQ(r, want_sq) << "sqr8 " << mulx << " " << n;
      }
    }
  }
}

// The unrolled fixed-width forms (portable, and the x86-64 four-word product where built) give
// exactly the reference product, square, sum and difference. The moduli are the curve fields and
// orders whose words are mostly all ones (where a lost carry shows), one with a small top word
// (the final subtraction then takes the carry-free path) and random full-width ones; the operands
// include 0, 1, m - 1 and m - 2 beside carry-biased random values.
template <size_t N>
void check_fixed_width(const std::string& modulus_hex, Rng& rng, BN_CTX* ctx) {
  BnPtr m;
  if (modulus_hex == "random") {
    m = random_modulus(rng, N);
    // The top bit makes the modulus fill all N words, so that sums of two operands can carry out
    // of the top word.
    m->d[N - 1] |= 1ULL << 63;
  } else {
    m = hex_bn(modulus_hex);
  }
  // The fixed-width forms read exactly N words of the modulus, so a constant of another length
  // must stop the check before they run.
  ASSERT_EQ(static_cast<size_t>(m->width), N) << modulus_hex;
  MontPtr mont(bn_mont_params_for_modulus_vartime(m.get(), ctx));
  const BN_ULONG* np = mont->N.d;
  BN_ULONG n0 = mont->n0[0];
  std::vector<std::vector<BN_ULONG>> values;
  for (BN_ULONG low : {0ULL, 1ULL}) {
    std::vector<BN_ULONG> v(N, 0);
    v[0] = low;
    values.push_back(v);
  }
  for (BN_ULONG minus : {1ULL, 2ULL}) {
    std::vector<BN_ULONG> v(np, np + N);
    v[0] -= minus;  // m is odd and above 2: no borrow
    values.push_back(v);
  }
  for (int i = 0; i < 24; i++) {
    BnPtr x = random_below(rng, m.get());
    // The draw from random_below supplies just the storage, as the fill overwrites every word and
    // can push the value past m. In that case the top word is cleared below, which is enough
    // because m's top word is not zero.
    rng.fill(x->d, N);
    std::vector<BN_ULONG> v(x->d, x->d + N);
    if (!bn_words_less_than(v.data(), np, N)) v[N - 1] = 0;
    values.push_back(v);
  }
  std::vector<BN_ULONG> r(N), tmp(N);
  // There are 2 + 2 + 24 = 28 values, so each modulus gets 28 squarings and 784 ordered pairs,
  // with every value also paired with itself.
  for (const auto& a : values) {
    auto want_sq = ref_mont_mul(a.data(), a.data(), mont.get());
    mont_fixed::mont_sqr<N>(r.data(), a.data(), np, n0);
    EXPECT_EQ(r, want_sq) << "sqr " << modulus_hex << " " << words_hex(a.data(), N);
    r = a;  // in place
    mont_fixed::mont_sqr_best<N>(r.data(), r.data(), np, n0);
    EXPECT_EQ(r, want_sq) << "sqr_best " << modulus_hex << " " << words_hex(a.data(), N);
    for (const auto& b : values) {
      auto want = ref_mont_mul(a.data(), b.data(), mont.get());
      mont_fixed::mont_mul<N>(r.data(), a.data(), b.data(), np, n0);
      EXPECT_EQ(r, want) << "mul " << modulus_hex;
      r = b;  // the output aliases the second operand
      mont_fixed::mont_mul_best<N>(r.data(), a.data(), r.data(), np, n0);
      // A wrong product ends the check for this modulus at once. The failure leaves only this
      // helper, so the calling test goes on to the next modulus.
      ASSERT_EQ(r, want) << "mul_best " << modulus_hex << " " << words_hex(a.data(), N) << " "
                         << words_hex(b.data(), N);
      std::vector<BN_ULONG> want_add(N), want_sub(N);
      bn_words_mod_add(want_add.data(), a.data(), b.data(), np, tmp.data(), N);
      bn_words_mod_sub(want_sub.data(), a.data(), b.data(), np, tmp.data(), N);
      mont_fixed::add<N>(r.data(), a.data(), b.data(), np);
      EXPECT_EQ(r, want_add) << "add " << modulus_hex;
      mont_fixed::sub<N>(r.data(), a.data(), b.data(), np);
      EXPECT_EQ(r, want_sub) << "sub " << modulus_hex;
      r = a;  // the output aliases the first operand
      mont_fixed::add_best<N>(r.data(), r.data(), b.data(), np);
      EXPECT_EQ(r, want_add) << "add_best " << modulus_hex;
      // The output overlays the subtrahend here, which would expose a form that writes a result
      // word before it has finished reading b.
      r = b;
      mont_fixed::sub_best<N>(r.data(), a.data(), r.data(), np);
      EXPECT_EQ(r, want_sub) << "sub_best " << modulus_hex;
    }
  }
}

TEST(BnMontFixed, AgreesWithTheReference) {
  CtxPtr ctx = new_ctx();
  Rng rng(31);
  // "random" draws a full-width random odd modulus.
  for (const char* hex :
       {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",  // secp256k1 p
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",  // secp256k1 n
        "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",  // P-256 p
        "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
        "1000000000000000000000000000000000000000000000001",  // small top word
        "random"}) {
    check_fixed_width<4>(hex, rng, ctx.get());
  }
  // P-384's p, then 2^521 - 1.
  check_fixed_width<6>(
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
      "ffffffff",
      rng, ctx.get());
  check_fixed_width<6>("random", rng, ctx.get());
  // A 1 and 130 f digits make 521 one bits. Eight words hold 512 of them, so the ninth word is
  // just 0x1ff.
  check_fixed_width<9>("1" + std::string(130, 'f'), rng, ctx.get());
  check_fixed_width<9>("random", rng, ctx.get());
}

TEST(BnKernels, SelectionFollowsCapabilityWords) {
  CtxPtr ctx = new_ctx();
  Rng rng(13);
  bool mulx = cpu_has(2, 0x80100);
  // The expected choice follows from width and operation. Widths 2 and 7 are below 8, and 10 and
  // 14 are not multiples of 4, so they go to the plain kernel. Width 12 is no multiple of 8, so
  // even its square uses the four-way product, as does the non-square at 16. Squares at 8 and 24
  // get the eight-way squaring.
  struct Case {
    size_t n;
    bool square;
    BnKernelPath want;
  } cases[] = {
      {2, false, BnKernelPath::kPlain},
      {7, true, BnKernelPath::kPlain},
      {10, false, BnKernelPath::kPlain},
      {14, true, BnKernelPath::kPlain},
      {12, true, mulx ? BnKernelPath::kMul4Mulx : BnKernelPath::kMul4},
      {16, false, mulx ? BnKernelPath::kMul4Mulx : BnKernelPath::kMul4},
      {8, true, mulx ? BnKernelPath::kSqr8Mulx : BnKernelPath::kSqr8},
      {24, true, mulx ? BnKernelPath::kSqr8Mulx : BnKernelPath::kSqr8},
  };
  for (const auto& c : cases) {
    KernelFixture f(rng, c.n, ctx.get());
    std::vector<BN_ULONG> r(c.n);
    // A squaring is requested by passing the same pointer twice. The path is read back straight
    // after the call, before another product can replace it.
    bn_mont_mul_kernel(r.data(), f.a.data(), c.square ? f.a.data() : f.b.data(), f.mont->N.d,
                       f.mont->n0, c.n);
    EXPECT_EQ(bn_last_kernel_path(), c.want) << c.n << (c.square ? " square" : "");
  }
}

// The window-5 family: scatter/gather layout, gathered products and power5 on both cores, with
// reduced and almost-reduced operands.
TEST(BnKernels, Window5FamilyAllWidths) {
  CtxPtr ctx = new_ctx();
  Rng rng(14);
  for (size_t n = 2; n <= 40; n++) {
    KernelFixture f(rng, n, ctx.get());
    unsigned num = static_cast<unsigned>(n);
    const BN_ULONG* np = f.mont->N.d;
    const BN_ULONG* n0 = f.mont->n0;
    // The table must start on a 64-byte boundary, and the 8 spare words pay for rounding up. A
    // start address ending in 0x10, for example, moves up 48 bytes, or 6 words.
    std::vector<BN_ULONG> storage(32 * n + 8);
    BN_ULONG* table = reinterpret_cast<BN_ULONG*>(
        (reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~static_cast<uintptr_t>(63));
    std::vector<std::vector<BN_ULONG>> entries(32);
    for (uint32_t k = 0; k < 32; k++) {
      BnPtr e = random_below(rng, f.N.get());
      entries[k].assign(e->d, e->d + n);
      bn_table5_scatter(entries[k].data(), num, table, k);
    }
    // Entries are interleaved: word i of entry k lies at table[32 * i + k]. With n = 2, entry 5
    // occupies positions 5 and 37.
    EXPECT_EQ(table[32 * (n - 1) + 5], entries[5][n - 1]);
    // The 7s make sure that a gather which writes nothing is not taken for a correct one.
    std::vector<BN_ULONG> g(n, 7);
    for (uint32_t k : {0u, 1u, 17u, 31u}) {
      bn_table5_gather(g.data(), num, table, k);
      EXPECT_EQ(g, entries[k]);
    }
    // Index 32 is the first past the table. An index that matches no entry must give zero words,
    // and the output still holds entry 31 from before, so leftovers would show.
    bn_table5_gather(g.data(), num, table, 32);
    EXPECT_EQ(g, std::vector<BN_ULONG>(n, 0));
    bn_table5_gather(g.data(), num, table, 0xffffffffu);
    EXPECT_EQ(g, std::vector<BN_ULONG>(n, 0));
    bn_table5_scatter(entries[3].data(), 0, table, 9);  // writes nothing
    // Had the zero-width scatter written anything, slot 9 would now hold words of entry 3.
    bn_table5_gather(g.data(), num, table, 9);
    EXPECT_EQ(g, entries[9]);

    // An almost-reduced operand: a + N when it fits below R.
    std::vector<BN_ULONG> almost(n);
    // The sum a + N is congruent to a but not reduced. If it carries out of n words it can't be
    // passed on, and a itself is used, so the loop then runs the reduced operand twice.
    BN_ULONG carry = bn_words_add(almost.data(), f.a.data(), np, n);
    if (carry) almost = f.a;

    for (const auto* in : {&f.a, &almost}) {
      uint32_t idx = static_cast<uint32_t>(rng.next() % 32);
      // The reference gets the reduced form of the operand. The kernels get it unreduced and must
      // still land on the same residue.
      auto want = ref_mont_mul(reduce(*in, f.mont.get()).data(), entries[idx].data(), f.mont.get());
      std::vector<BN_ULONG> plain;  // every other path gives these words exactly
      for (const Window5Path& path : kWindow5Paths) {
        if (!have_path(path)) continue;
        std::vector<BN_ULONG> r = *in;  // rp == ap
        bn_mont_mul_gathered_path(r.data(), r.data(), table, np, n0, num, idx, path.adx, path.avx2);
        // With a reduced operand and a width that is no multiple of 8, the result must be the
        // exact reduced product. In the other cases it may be off by N, so the check after this
        // one reduces it first.
        if (n % 8 != 0 && in == &f.a) {
          EXPECT_EQ(r, want) << "gathered reduced " << n;
        }
        EXPECT_EQ(reduce(r, f.mont.get()), want) << "gathered " << n << " " << path.name;
        if (plain.empty()) plain = r;
        EXPECT_EQ(r, plain) << "gathered paths differ " << n << " " << path.name;
      }
      if (n % 8 != 0) continue;
      auto p = reduce(*in, f.mont.get());
      // One power5 step is five squarings and then a product with the table entry, that is a^32
      // times the entry, all in Montgomery form.
      for (int i = 0; i < 5; i++) p = ref_mont_mul(p.data(), p.data(), f.mont.get());
      auto want5 = ref_mont_mul(p.data(), entries[idx].data(), f.mont.get());
      // Emptied so that the first power5 result, not the gathered product, becomes the words the
      // other paths must match.
      plain.clear();
      for (const Window5Path& path : kWindow5Paths) {
        if (!have_path(path)) continue;
        std::vector<BN_ULONG> r = *in;
        bn_mont_power5_path(r.data(), r.data(), table, np, n0, num, idx, path.adx, path.avx2);
        EXPECT_EQ(reduce(r, f.mont.get()), want5) << "power5 " << n << " " << path.name;
        if (plain.empty()) plain = r;
        EXPECT_EQ(r, plain) << "power5 paths differ " << n << " " << path.name;
      }
    }
  }
}

// The MULX/ADX cores against their plain twins, word for word, where the carries run longest:
// moduli at and near 2^(64 n) or just above 2^(64 n - 1), n0 of 1 and of all ones, and operands
// of all-ones words (almost-reduced operands, allowed in the window-5 family, go up to R - 1).
TEST(BnKernels, MulxCoresEqualTheirTwinsOnCarryEdges) {
  if (!have_adx()) GTEST_SKIP() << "no BMI1/BMI2/ADX on this processor (or masked off)";
  CtxPtr ctx = new_ctx();
  Rng rng(21);
  const BN_ULONG ones = ~BN_ULONG{0};
  struct Modulus {
    const char* name;
    BN_ULONG low, middle, top;  // word 0, words 1 .. n - 2, word n - 1
  };
  // The low word decides n0: all ones is -1 modulo 2^64 and gives n0 = 1, while 1 gives n0 of all
  // ones. The zero top word in the last row marks the modulus to be drawn at random further down.
  const Modulus moduli[] = {
      {"2^64n - 1", ones, ones, ones},
      {"2^64n - 2^64 + 1", 1, ones, ones},
      {"2^(64n-1) + 1", 1, 0, BN_ULONG{1} << 63},
      {"alternating words", 0x8000000000000001, 0x7fffffffffffffff, 0xffffffff00000001},
      {"random", 0, 0, 0},
  };
  enum Operand { kNMinus1, kAllOnes, kTopBit, kOne, kRandom };
  auto operand = [&](Operand kind, const std::vector<BN_ULONG>& n) {
    std::vector<BN_ULONG> v(n.size());
    switch (kind) {
      case kNMinus1:
        // Every modulus here is odd, so taking 1 off the low word can't borrow.
        v = n, v[0] -= 1;
        break;
      case kAllOnes:
        v.assign(n.size(), ones);
        break;
      case kTopBit:
        v.back() = BN_ULONG{1} << 63;
        break;
      case kOne:
        v[0] = 1;
        break;
      case kRandom:
        for (auto& w : v) w = rng.next();
        break;
    }
    return v;
  };
  const std::pair<Operand, Operand> operands[] = {
      {kNMinus1, kNMinus1}, {kAllOnes, kAllOnes}, {kAllOnes, kOne},
      {kTopBit, kAllOnes},  {kNMinus1, kAllOnes}, {kRandom, kAllOnes},
  };
  // All widths are multiples of 8, so every kernel family applies and no width check is needed in
  // the loop.
  for (size_t n : {8, 16, 24, 64}) {
    const unsigned num = static_cast<unsigned>(n);
    std::vector<BN_ULONG> storage(32 * n + 8);
    BN_ULONG* table = reinterpret_cast<BN_ULONG*>(
        (reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~static_cast<uintptr_t>(63));
    for (const Modulus& mod : moduli) {
      BnPtr N = new_bn();
      std::vector<BN_ULONG> nw(n, mod.middle);
      nw[0] = mod.low;
      nw[n - 1] = mod.top;
      if (mod.top == 0) {
        for (auto& w : nw) w = rng.next();
        nw[0] |= 1;
        // The top word is kept non-zero so that the modulus really has n words, which the kernels
        // are told.
        nw[n - 1] |= 1;
      }
      ASSERT_TRUE(bn_set_words_value(N.get(), nw.data(), n));
      MontPtr mont(bn_mont_params_for_modulus_vartime(N.get(), ctx.get()));
      ASSERT_NE(mont, nullptr);
      const BN_ULONG* np = mont->N.d;
      const BN_ULONG* n0 = mont->n0;
      for (auto [ka, kb] : operands) {
        // The operand kinds appear as their enum numbers: "operands 1,3" means all ones times one.
        const std::string where = std::string(mod.name) + " n=" + std::to_string(n) + " operands " +
                                  std::to_string(ka) + "," + std::to_string(kb);
        std::vector<BN_ULONG> a = operand(ka, nw), b = operand(kb, nw);
        std::vector<BN_ULONG> r0(n), r1(n), r2(n);
        // The plain kernel's words are the standard here. Equality is asked for even on operands
        // at or above N, where the schoolbook reference is not consulted.
        bn_mont_mul_plain(r0.data(), a.data(), b.data(), np, n0, num);
        bn_mont_mul4_plain(r1.data(), a.data(), b.data(), np, n0, num);
        bn_mont_mul4_mulx(r2.data(), a.data(), b.data(), np, n0, num);
        EXPECT_EQ(r1, r0) << "mul4 plain " << where;
        EXPECT_EQ(r2, r0) << "mul4 mulx " << where;
        // Every other pair contains the all-ones value, which is never below N, so just this pair
        // is compared with the reference. Its product is (-1) * (-1) / R, that is 1 / R mod N.
        if (ka == kNMinus1 && kb == kNMinus1) {
          EXPECT_EQ(r0, ref_mont_mul(a.data(), b.data(), mont.get())) << where;
        }
        bn_mont_sqr8(r1.data(), a.data(), 0, np, n0, num);
        bn_mont_sqr8(r2.data(), a.data(), 1, np, n0, num);
        EXPECT_EQ(r2, r1) << "sqr8 " << where;

        // Window-5 family: b as entry 13 of a table whose other entries are all ones.
        for (uint32_t k = 0; k < 32; k++) {
          // When b differs from all ones, a gather that mixes in another entry changes the
          // product. When b is all ones too, the entries are alike and the arithmetic alone is
          // tested.
          std::vector<BN_ULONG> e = k == 13 ? b : std::vector<BN_ULONG>(n, ones);
          bn_table5_scatter(e.data(), num, table, k);
        }
        std::vector<BN_ULONG> g0 = a, p0 = a;
        bn_mont_mul_gathered_path(g0.data(), g0.data(), table, np, n0, num, 13, false);
        bn_mont_power5_path(p0.data(), p0.data(), table, np, n0, num, 13, false);
        for (const Window5Path& path : kWindow5Paths) {
          // The plain path is left out because g0 and p0 already hold its results.
          if (!path.adx || !have_path(path)) continue;
          std::vector<BN_ULONG> g1 = a, p1 = a;
          bn_mont_mul_gathered_path(g1.data(), g1.data(), table, np, n0, num, 13, true, path.avx2);
          bn_mont_power5_path(p1.data(), p1.data(), table, np, n0, num, 13, true, path.avx2);
          EXPECT_EQ(g1, g0) << "gathered " << path.name << " " << where;
          EXPECT_EQ(p1, p0) << "power5 " << path.name << " " << where;
        }
      }
    }
  }
}

// ---- exponentiation ------------------------------------------------------------------------

TEST(BnExp, AgainstPythonPow) {
  CtxPtr ctx = new_ctx();
  BnPtr r = new_bn();
  size_t count = 0;
  for (const auto& rec : section("modexp")) {
    BnPtr a = hex_bn(rec.at("a")), p = hex_bn(rec.at("p")), m = hex_bn(rec.at("m"));
    const std::string& want = rec.at("r");
    // The description is built before the exponent is padded below, so it shows the original
    // sizes.
    std::string what = "m words " + std::to_string(m->width) + " p bits " +
                       std::to_string(ORV_LC_SYMBOL(BN_num_bits)(p.get()));
    ASSERT_TRUE(
        ORV_LC_SYMBOL(BN_mod_exp_mont)(r.get(), a.get(), p.get(), m.get(), ctx.get(), nullptr));
    EXPECT_EQ(bn_hex(r.get()), want) << "vartime " << what;
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(r.get(), a.get(), p.get(), m.get(),
                                                         ctx.get(), nullptr));
    EXPECT_EQ(bn_hex(r.get()), want) << "consttime " << what;
    // Zero words above the exponent are processed like any others.
    ASSERT_TRUE(bn_resize_width(p.get(), static_cast<size_t>(p->width) + 2));
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(r.get(), a.get(), p.get(), m.get(),
                                                         ctx.get(), nullptr));
    EXPECT_EQ(bn_hex(r.get()), want) << "consttime padded " << what;
    // The word-array form for moduli of at most 9 words.
    if (m->width <= 9) {
      MontPtr mont(bn_mont_params_for_modulus(m.get(), ctx.get()));
      size_t n = static_cast<size_t>(m->width);
      std::vector<BN_ULONG> aw(n), am(n), rm(n), out(n);
      ASSERT_TRUE(bn_copy_to_words(aw.data(), n, a.get()));
      // The small form works wholly in Montgomery form: the base is converted first, and the
      // result has to be converted back before it is compared.
      bn_to_mont_words(am.data(), aw.data(), n, mont.get());
      ORV_LC_SYMBOL(bn_mod_exp_mont_small)
      (rm.data(), am.data(), n, p->d, static_cast<size_t>(p->width), mont.get());
      bn_from_mont_small(out.data(), n, rm.data(), n, mont.get());
      EXPECT_EQ(words_hex(out.data(), n), want) << "small " << what;
    }
    count++;
  }
  // Without a lower limit, an empty or cut-short set of records would let the test pass with
  // little or nothing checked.
  EXPECT_GT(count, 200u);
}

TEST(BnExp, ZeroExponentsErrorsAndTwoBases) {
  CtxPtr ctx = new_ctx();
  BnPtr r = new_bn();
  using Fn = int (*)(BN_VALUE*, const BN_VALUE*, const BN_VALUE*, const BN_VALUE*, BN_CTX*,
                     const BN_MONT_PARAMS*);
  for (Fn fn : {Fn(ORV_LC_SYMBOL(BN_mod_exp_mont)), Fn(ORV_LC_SYMBOL(BN_mod_exp_mont_consttime))}) {
    // Modulo 1 every value is 0, so even 0^0 gives 0 here, while 3^0 modulo 7 below gives 1.
    ASSERT_TRUE(
        fn(r.get(), hex_bn("0").get(), hex_bn("0").get(), hex_bn("1").get(), ctx.get(), nullptr));
    EXPECT_EQ(bn_hex(r.get()), "0");
    ASSERT_TRUE(
        fn(r.get(), hex_bn("3").get(), hex_bn("0").get(), hex_bn("7").get(), ctx.get(), nullptr));
    EXPECT_EQ(bn_hex(r.get()), "1");
    // The base must lie in 0 to m - 1. A base equal to the modulus is refused, not reduced, and so
    // is a negative one, with the same reason.
    EXPECT_FALSE(
        fn(r.get(), hex_bn("7").get(), hex_bn("2").get(), hex_bn("7").get(), ctx.get(), nullptr));
    EXPECT_EQ(take_error(), std::make_pair(3, 107));
    EXPECT_FALSE(
        fn(r.get(), hex_bn("-1").get(), hex_bn("2").get(), hex_bn("7").get(), ctx.get(), nullptr));
    EXPECT_EQ(take_error(), std::make_pair(3, 107));
    // Even and negative moduli are refused with the same reasons, 104 and 109, as in the context
    // set-up.
    EXPECT_FALSE(
        fn(r.get(), hex_bn("1").get(), hex_bn("2").get(), hex_bn("8").get(), ctx.get(), nullptr));
    EXPECT_EQ(take_error(), std::make_pair(3, 104));
    EXPECT_FALSE(
        fn(r.get(), hex_bn("1").get(), hex_bn("2").get(), hex_bn("-7").get(), ctx.get(), nullptr));
    EXPECT_EQ(take_error(), std::make_pair(3, 109));
  }

  // a1^p1 a2^p2 against the single exponentiations, on records that share a modulus.
  const auto& recs = section("modexp");
  for (size_t i = 0; i + 1 < recs.size(); i++) {
    if (recs[i].at("m") != recs[i + 1].at("m")) continue;
    BnPtr m = hex_bn(recs[i].at("m"));
    BnPtr want = new_bn();
    // Since r1 = a1^p1 and r2 = a2^p2 modulo the shared m, their product is what the two-base call
    // must return.
    ASSERT_TRUE(bn_mod_mul_plain(want.get(), hex_bn(recs[i].at("r")).get(),
                                 hex_bn(recs[i + 1].at("r")).get(), m.get(), ctx.get()));
    ASSERT_TRUE(bn_mod_exp2_mont(r.get(), hex_bn(recs[i].at("a")).get(),
                                 hex_bn(recs[i].at("p")).get(), hex_bn(recs[i + 1].at("a")).get(),
                                 hex_bn(recs[i + 1].at("p")).get(), m.get(), ctx.get(), nullptr));
    EXPECT_EQ(bn_hex(r.get()), bn_hex(want.get()));
    // Together with the loop's own step this moves on six records after a match, so a sample of
    // the pairs is checked: after a match at 0 the next one tried is 6.
    i += 5;
  }
}

// The pair runs both exponentiations whatever the first gives, and succeeds only when both do.
TEST(BnExp, ConsttimePairComputesBothHalves) {
  CtxPtr ctx = new_ctx();
  struct Case {
    const char* m1;
    const char* m2;
    int ok;
    const char* r1;  // null: that half fails
    const char* r2;
  } cases[] = {
      // 3^5 mod 7 = 5, 2^10 mod 11 = 1.
      {"7", "b", 1, "5", "1"},
      {"8", "b", 0, nullptr, "1"},  // even first modulus
      {"7", "c", 0, "5", nullptr},  // even second modulus
      {"-7", "c", 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    BnPtr m1 = hex_bn(c.m1), m2 = hex_bn(c.m2);
    // Both outputs start at 0xabc, larger than either modulus, so a half that was skipped can't
    // look like a computed result.
    BnPtr r1 = hex_bn("abc"), r2 = hex_bn("abc");
    int ok = bn_mod_exp_consttime_pair(r1.get(), hex_bn("3").get(), hex_bn("5").get(), m1.get(),
                                       nullptr, r2.get(), hex_bn("2").get(), hex_bn("a").get(),
                                       m2.get(), nullptr, ctx.get());
    // Failing halves leave errors in the queue. They are cleared so that they don't turn up in a
    // later check.
    err_clear_queue();
    EXPECT_EQ(ok, c.ok) << c.m1 << " " << c.m2;
    // The output of a failed half is not looked at. The other half must still be right, which
    // shows that it ran.
    if (c.r1 != nullptr) {
      EXPECT_EQ(bn_hex(r1.get()), c.r1) << c.m1 << " " << c.m2;
    }
    if (c.r2 != nullptr) {
      EXPECT_EQ(bn_hex(r2.get()), c.r2) << c.m1 << " " << c.m2;
    }
  }
}

// The output of the exponentiations may be any of their inputs, the modulus included.
TEST(BnExp, OutputMayAliasAnInput) {
  // 2^127 - 1 is prime; m is a three-word odd modulus.
  const std::string p = "7fffffffffffffffffffffffffffffff";
  const std::string m = "c3a8f6b1c39e4f705a6b3c1d2e4f6a8b5d2a8f6b1c39e4f71";
  // Both bases are shorter than p and m, as the exponentiations refuse a base that is not below
  // the modulus.
  const std::string a1 = "1d2e4f6a8b5d2a8f6b1c39e4f70a6b3", a2 = "5a6b3c1d2e4f6a8b5d2a8f6";
  using Exp = int (*)(BN_VALUE*, const BN_VALUE*, const BN_VALUE*, const BN_VALUE*, BN_CTX*,
                      const BN_MONT_PARAMS*);
  auto exp_case = [&](const char* name, Exp fn) {
    // The function pointer is captured by value because the returned case outlives this call.
    return AliasCase{name, {a1, "10001f", m}, [fn](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
                       return fn(r, in[0], in[1], in[2], ctx, nullptr);
                     }};
  };
  // Each case lists its inputs in the order in which its lambda reads them, so in[0] is the first
  // string and the modulus is the last.
  std::vector<AliasCase> cases = {
      exp_case("vartime", ORV_LC_SYMBOL(BN_mod_exp_mont)),
      exp_case("consttime", ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)),
      {"two bases",
       {a1, "10001f", a2, "abcdef123", m},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         return bn_mod_exp2_mont(r, in[0], in[1], in[2], in[3], in[4], ctx, nullptr);
       }},
      {"prime inverse",
       {a1, p},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         return bn_mod_inverse_prime(r, in[0], in[1], ctx, nullptr);
       }},
      {"secret prime inverse",
       {a1, p},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         return bn_mod_inverse_secret_prime(r, in[0], in[1], ctx, nullptr);
       }},
  };
  expect_output_may_alias_inputs(cases);
}

TEST(BnExp, PrimeInverses) {
  CtxPtr ctx = new_ctx();
  BnPtr r = new_bn(), check = new_bn();
  // 2^127 - 1 and 2^255 - 19 are prime.
  for (const char* ph : {"7fffffffffffffffffffffffffffffff",
                         "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed"}) {
    BnPtr p = hex_bn(ph), a = hex_bn("123456789abcdef");
    MontPtr mont(bn_mont_params_for_modulus(p.get(), ctx.get()));
    // The two passes also cover both ways of supplying the context: the secret form gets a ready
    // one, the other gets none. The secret pass comes last, and its result in r is used again
    // below.
    for (bool secret : {false, true}) {
      ASSERT_TRUE(
          secret ? bn_mod_inverse_secret_prime(r.get(), a.get(), p.get(), ctx.get(), mont.get())
                 : bn_mod_inverse_prime(r.get(), a.get(), p.get(), ctx.get(), nullptr));
      ASSERT_TRUE(bn_mod_mul_plain(check.get(), r.get(), a.get(), p.get(), ctx.get()));
      EXPECT_TRUE(bn_is_one(check.get()));
    }
    size_t n = static_cast<size_t>(p->width);
    // Four words are enough for either prime. The calls read the first n of them, 2 or 4.
    std::vector<BN_ULONG> aw(4, 0), am(n), inv(n), out(n), zero(n, 0), one(n), onem(n);
    aw[0] = 0x123456789abcdefULL;
    bn_to_mont_words(am.data(), aw.data(), n, mont.get());
    bn_mod_inverse_prime_small(inv.data(), am.data(), n, mont.get());
    bn_from_mont_small(out.data(), n, inv.data(), n, mont.get());
    EXPECT_EQ(words_hex(out.data(), n), bn_hex(r.get()));
    // Zero has no inverse. The small form returns zero for it and reports no error.
    bn_mod_inverse_prime_small(out.data(), zero.data(), n, mont.get());
    EXPECT_EQ(out, zero);
    one.assign(n, 0);
    one[0] = 1;
    bn_to_mont_words(onem.data(), one.data(), n, mont.get());
    bn_mod_inverse_prime_small(out.data(), onem.data(), n, mont.get());
    // One is its own inverse, and in Montgomery form it is R mod p: 2 for the first prime, as
    // 2^128 = 2 modulo 2^127 - 1, and 38 for the second.
    EXPECT_EQ(out, onem);
  }
}

}  // namespace
}  // namespace orv_lc::bn_test
