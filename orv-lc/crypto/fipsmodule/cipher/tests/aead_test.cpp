// The AEAD interface and the AES-GCM descriptions: the edge lists with exact (30, reason) and wiped
// outputs, the TLS 1.2 and 1.3 nonce rules, the TLS 1.3 state, one context shared by threads, and
// differential runs against OpenSSL's EVP on random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fipsmodule/cipher/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc::aead_test {
namespace {

// Ties a context to a scope so that the tests can return early on a failed ASSERT and still run
// the cleanup. The init result is kept in `ok` rather than checked here, so a test that cares has
// to look at it.
struct AeadTestCtx {
  EVP_AEAD_CTX ctx;
  int ok;
  // A `tag_len` of 0 selects the default 16-byte tag: with it, 10 bytes of input seal into exactly
  // 26 bytes of room. Zeroing the context before init matters because the destructor runs cleanup
  // even when init has failed, and cleanup must then find no bound description.
  AeadTestCtx(const EVP_AEAD* aead, const Bytes& key, size_t tag_len = 0) {
    aead_ctx_zero_init(&ctx);
    ok = aead_ctx_init(&ctx, aead, key.data(), key.size(), tag_len);
  }
  ~AeadTestCtx() { aead_ctx_cleanup(&ctx); }
};

// Builds a 12-byte nonce as four `fill` bytes followed by the counter in big-endian order. For
// counter 5 the shift runs from 56 down to 0, giving 42 42 42 42 00 00 00 00 00 00 00 05. The TLS
// tests vary the two parts separately.
Bytes nonce_with_counter(uint64_t counter, uint8_t fill = 0x42) {
  Bytes n(12, fill);
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return n;
}

// Seals `in_len` bytes into an area of `room` bytes and hands back the result and the queued
// error. On failure it also checks the wiping rule, so each refusal tested through this helper
// covers the outputs as well as the reason.
int seal_into(const EVP_AEAD_CTX* ctx, const Bytes& nonce, size_t in_len, size_t room,
              ErrCode* err = nullptr) {
  // The output starts as 0x55 and the length as 77, so an untouched buffer or length cannot pass
  // for a wiped one in the failure checks below.
  Bytes in(in_len, 1), out(room, 0x55);
  size_t len = 77;
  const int ok = aead_ctx_seal(ctx, out.data(), &len, room, nonce.data(), nonce.size(), in.data(),
                               in_len, nullptr, 0);
  // The error is taken after a success too, so nothing queued by this call can be mistaken for the
  // error of a later one.
  const ErrCode e = take_error();
  if (err != nullptr) *err = e;
  if (!ok) {
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out, Bytes(room, 0));
  }
  return ok;
}

TEST(Aead, DescriptionsAndStateSizes) {
  const struct {
    const EVP_AEAD* aead;
    int key_len, id;
    bool state_hooks;
  } kWant[] = {
      {aead_method_chacha20_poly1305(), 32, 5, false},
      {aead_method_aes128_gcm(), 16, 16, false},
      {aead_method_aes256_gcm(), 32, 18, false},
      {aead_method_aes128_gcm_tls12(), 16, 21, false},
      {aead_method_aes256_gcm_tls12(), 32, 22, false},
      {aead_method_aes128_gcm_tls13(), 16, 23, true},
      {aead_method_aes256_gcm_tls13(), 32, 24, true},
  };
  for (const auto& w : kWant) {
    EXPECT_EQ(w.aead->key_len, w.key_len);
    EXPECT_EQ(w.aead->aead_id, w.id);
    EXPECT_EQ(w.aead->nonce_len, 12);
    EXPECT_EQ(w.aead->overhead, 16);
    EXPECT_EQ(w.aead->max_tag_len, 16);
    EXPECT_EQ(w.aead->seal_scatter_supports_extra_in, 1);
    // With no `open` hook, whole-buffer opening has to be served through `open_gather`; the open
    // tests below rely on that route.
    EXPECT_EQ(w.aead->open, nullptr);
    EXPECT_EQ(w.aead->init_with_direction, nullptr);
    EXPECT_EQ(w.aead->serialize_state != nullptr, w.state_hooks) << w.id;
  }
  // The TLS 1.3 state only just fits.
  EXPECT_GT(sizeof(AEAD_AES_GCM_TLS13_CTX) + 8, sizeof(EVP_AEAD_CTX::state));
}

// The interface's checks, in order, with exact reasons; every failure wipes the output areas.
TEST(Aead, InterfaceEdgeCases) {
  const Bytes key(16, 1), nonce(12, 2);
  // One context and one nonce serve the whole test. That works because the general AES-GCM
  // description does not track nonces; the TLS descriptions would refuse the second seal.
  AeadTestCtx c(aead_method_aes128_gcm(), key);
  ASSERT_TRUE(c.ok);
  ErrCode err;
  // Room equal to the input passes the interface; the hook refuses for want of tag room.
  EXPECT_FALSE(seal_into(&c.ctx, nonce, 20, 20, &err));
  EXPECT_EQ(err, (ErrCode{30, 103}));
  // One byte less than the input gives the same reason as the case above, so the code alone does
  // not tell which of the two checks refused.
  EXPECT_FALSE(seal_into(&c.ctx, nonce, 20, 19, &err));
  EXPECT_EQ(err, (ErrCode{30, 103}));
  // In place works; out one byte after in is refused and zeroed.
  Bytes buf(40, 7);
  size_t len = 0;
  // 24 bytes of input plus the 16-byte tag fill the 40 bytes exactly, with input and output
  // starting at the same address.
  EXPECT_TRUE(aead_ctx_seal(&c.ctx, buf.data(), &len, buf.size(), nonce.data(), 12, buf.data(), 24,
                            nullptr, 0));
  EXPECT_EQ(len, 40u);
  Bytes shifted(41, 7);
  EXPECT_FALSE(aead_ctx_seal(&c.ctx, shifted.data() + 1, &len, 40, nonce.data(), 12, shifted.data(),
                             24, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 115}));
  // The comparison starts at byte 1 because byte 0 lies before the output area. The wipe covers
  // the full 40 bytes of room, so it also destroys input bytes 1 to 23, which share that memory.
  EXPECT_EQ(Bytes(shifted.begin() + 1, shifted.end()), Bytes(40, 0));
  EXPECT_EQ(len, 0u);
  // Open: 15 bytes under a 16-byte tag; exactly 16 bytes give an empty plaintext.
  Bytes tag_only(16);
  ASSERT_TRUE(
      aead_ctx_seal(&c.ctx, tag_only.data(), &len, 16, nonce.data(), 12, nullptr, 0, nullptr, 0));
  Bytes out(16, 0x55);
  // Input shorter than the tag is reported with the same reason as a tag mismatch, and the whole
  // 16 bytes of room are wiped although no plaintext could have been produced.
  EXPECT_FALSE(ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&c.ctx, out.data(), &len, out.size(), nonce.data(),
                                                12, tag_only.data(), 15, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 101}));
  EXPECT_EQ(out, Bytes(16, 0));
  // A null output pointer is accepted here because the room and the plaintext length are both
  // zero.
  EXPECT_TRUE(ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&c.ctx, nullptr, &len, 0, nonce.data(), 12,
                                               tag_only.data(), 16, nullptr, 0));
  EXPECT_EQ(len, 0u);
  // Open into too little room.
  Bytes sealed(36);
  ASSERT_TRUE(aead_ctx_seal(&c.ctx, sealed.data(), &len, 36, nonce.data(), 12, Bytes(20).data(), 20,
                            nullptr, 0));
  Bytes small(19, 0x55);
  // The 36 sealed bytes carry 20 bytes of plaintext, one more than the room, so the refusal is
  // about space and not about authenticity.
  EXPECT_FALSE(ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&c.ctx, small.data(), &len, 19, nonce.data(), 12,
                                                sealed.data(), 36, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 103}));
  EXPECT_EQ(small, Bytes(19, 0));
  // Scatter: a tag area overlapping the ciphertext area is refused before any hook runs.
  Bytes area(64, 9);
  size_t tag_len = 5;
  // The ciphertext would take bytes 0 to 19 of `area` and the tag room bytes 10 to 25. The wipe
  // covers both, which is why the first 26 bytes are expected to be zero, and `tag_len` moves from
  // 5 to 0.
  EXPECT_FALSE(aead_ctx_seal_scatter(&c.ctx, area.data(), area.data() + 10, &tag_len, 16,
                                     nonce.data(), 12, Bytes(20).data(), 20, nullptr, 0, nullptr,
                                     0));
  EXPECT_EQ(take_error(), (ErrCode{30, 115}));
  EXPECT_EQ(tag_len, 0u);
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 26), Bytes(26, 0));
  // Open-gather with out overlapping in (not in place).
  EXPECT_FALSE(aead_ctx_open_gather(&c.ctx, area.data() + 1, nonce.data(), 12, area.data(), 20,
                                    tag_only.data(), 16, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 115}));
}

// Init failures, cleanup and free.
TEST(Aead, InitCleanupAndFree) {
  int cleanups = 0;
  // The hook is a plain function pointer, so the lambda cannot capture `cleanups`; a static
  // pointer lets it reach the local count.
  static int* counter;
  counter = &cleanups;
  // Working on a copy of the description allows one hook to be replaced while key set-up stays the
  // real one and the shared description stays unchanged.
  EVP_AEAD counting = *aead_method_aes128_gcm();
  counting.cleanup = [](EVP_AEAD_CTX*) { ++*counter; };
  // Allocated with the library's allocator because `aead_ctx_free` below releases the context
  // itself as well as cleaning it up.
  auto* ctx = static_cast<EVP_AEAD_CTX*>(mem_alloc(sizeof(EVP_AEAD_CTX)));
  ASSERT_NE(ctx, nullptr);
  aead_ctx_zero_init(ctx);
  // A 17-byte key for a 16-byte cipher fails and leaves `aead` null. Cleanup then has no
  // description to call into, so the count stays at 0.
  EXPECT_FALSE(aead_ctx_init(ctx, &counting, Bytes(17).data(), 17, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 120}));
  EXPECT_EQ(ctx->aead, nullptr);
  aead_ctx_cleanup(ctx);
  EXPECT_EQ(cleanups, 0);
  ASSERT_TRUE(aead_ctx_init(ctx, &counting, Bytes(16).data(), 16, 0));
  // The first cleanup runs the hook and unbinds the context, which makes the second one do
  // nothing: two calls, one count.
  aead_ctx_cleanup(ctx);
  aead_ctx_cleanup(ctx);
  EXPECT_EQ(cleanups, 1);
  // A cleaned-up context can be initialised again without another `aead_ctx_zero_init`. Freeing it
  // then runs the hook a second time, and freeing null is accepted.
  ASSERT_TRUE(aead_ctx_init(ctx, &counting, Bytes(16).data(), 16, 0));
  aead_ctx_free(ctx);
  EXPECT_EQ(cleanups, 2);
  aead_ctx_free(nullptr);
  // Without init: (30, 124). Tag length 17: (30, 116); the context is left unbound.
  EVP_AEAD no_init = *aead_method_aes128_gcm();
  no_init.init = nullptr;
  EVP_AEAD_CTX plain;
  aead_ctx_zero_init(&plain);
  EXPECT_FALSE(aead_ctx_init(&plain, &no_init, Bytes(16).data(), 16, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 124}));
  EXPECT_FALSE(aead_ctx_init(&plain, aead_method_aes128_gcm(), Bytes(16).data(), 16, 17));
  EXPECT_EQ(take_error(), (ErrCode{30, 116}));
  EXPECT_EQ(plain.aead, nullptr);
  // Extra input to a description that does not take it: (30, 112).
  EVP_AEAD no_extra = *aead_method_aes128_gcm();
  no_extra.seal_scatter_supports_extra_in = 0;
  ASSERT_TRUE(aead_ctx_init(&plain, &no_extra, Bytes(16).data(), 16, 0));
  Bytes out(4), tag(32);
  size_t tag_len = 0;
  EXPECT_FALSE(aead_ctx_seal_scatter(&plain, out.data(), tag.data(), &tag_len, 32, Bytes(12).data(),
                                     12, Bytes(4).data(), 4, Bytes(3).data(), 3, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 112}));
  // No open_gather hook: (30, 104).
  no_extra.open_gather = nullptr;
  EXPECT_FALSE(aead_ctx_open_gather(&plain, out.data(), Bytes(12).data(), 12, Bytes(4).data(), 4,
                                    tag.data(), 16, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 104}));
}

// AES-GCM: nonce sizes, tag lengths, extra input.
TEST(AesGcmAead, EdgeCases) {
  const Bytes key(32, 3);
  AeadTestCtx c(aead_method_aes256_gcm(), key);
  ErrCode err;
  // General GCM takes nonces other than 12 bytes, here 8 and 16, and refuses an empty one. The TLS
  // descriptions insist on 12 and report a different reason, 121 instead of 111.
  EXPECT_TRUE(seal_into(&c.ctx, Bytes(8, 1), 10, 26));
  EXPECT_TRUE(seal_into(&c.ctx, Bytes(16, 1), 10, 26));
  EXPECT_FALSE(seal_into(&c.ctx, Bytes{}, 10, 26, &err));
  EXPECT_EQ(err, (ErrCode{30, 111}));
  for (auto getter : {aead_method_aes256_gcm_tls12, aead_method_aes256_gcm_tls13}) {
    AeadTestCtx t(getter(), key);
    EXPECT_FALSE(seal_into(&t.ctx, Bytes(8, 1), 10, 26, &err));
    EXPECT_EQ(err, (ErrCode{30, 121}));
  }
  // Tag length 12: 12-byte tags, and open expects them.
  AeadTestCtx c12(aead_method_aes256_gcm(), key, 12);
  Bytes sealed(22);
  size_t len = 0;
  ASSERT_TRUE(aead_ctx_seal(&c12.ctx, sealed.data(), &len, 22, Bytes(12).data(), 12,
                            Bytes(10).data(), 10, nullptr, 0));
  EXPECT_EQ(len, 22u);
  Bytes back(10);
  EXPECT_TRUE(ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&c12.ctx, back.data(), &len, 10, Bytes(12).data(),
                                               12, sealed.data(), 22, nullptr, 0));
  // A tag of the wrong length, and one flipped tag bit.
  Bytes out(10, 0x55);
  // This context was set up for 16-byte tags, so a 15-byte tag is refused with the same reason as
  // a wrong one.
  EXPECT_FALSE(aead_ctx_open_gather(&c.ctx, out.data(), Bytes(12).data(), 12, sealed.data(), 10,
                                    sealed.data() + 10, 15, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 101}));
  EXPECT_EQ(out, Bytes(10, 0));
  // Index 21 is the last byte of the 12-byte tag, which occupies bytes 10 to 21.
  sealed[21] ^= 1;
  EXPECT_FALSE(ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&c12.ctx, back.data(), &len, 10, Bytes(12).data(),
                                                12, sealed.data(), 22, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 101}));
  EXPECT_EQ(back, Bytes(10, 0));
  // Extra input: encrypted into the start of the tag area, then the tag.
  std::mt19937_64 rng(1);
  const Bytes pt = random_bytes(rng, 30), extra = random_bytes(rng, 7),
              nonce = random_bytes(rng, 12);
  // The reference result is a single seal over plaintext and extra input joined: 37 bytes in, 53
  // out. Scatter must produce the same bytes split as 30 and 23, the 23 being 7 of encrypted extra
  // input and 16 of tag. The extra input begins 14 bytes into the second cipher block and runs
  // into the third, so the keystream has to carry on in mid-block.
  Bytes whole = pt;
  whole.insert(whole.end(), extra.begin(), extra.end());
  Bytes want(whole.size() + 16);
  ASSERT_TRUE(aead_ctx_seal(&c.ctx, want.data(), &len, want.size(), nonce.data(), 12, whole.data(),
                            whole.size(), nullptr, 0));
  Bytes ct(30), tag_area(23);
  size_t tag_len = 0;
  ASSERT_TRUE(aead_ctx_seal_scatter(&c.ctx, ct.data(), tag_area.data(), &tag_len, 23, nonce.data(),
                                    12, pt.data(), 30, extra.data(), 7, nullptr, 0));
  EXPECT_EQ(tag_len, 23u);
  ct.insert(ct.end(), tag_area.begin(), tag_area.end());
  EXPECT_EQ(to_hex(ct), to_hex(want));
}

// The context keeps the lowest counter it will still accept. Sealing 0, 5 and 9 moves that floor
// to 1, 6 and 10, so gaps are fine, while 6 is then refused as too low.
TEST(AesGcmAead, Tls12NonceSequence) {
  for (auto getter : {aead_method_aes128_gcm_tls12, aead_method_aes256_gcm_tls12}) {
    AeadTestCtx c(getter(), Bytes(getter()->key_len, 4));
    ErrCode err;
    EXPECT_TRUE(seal_into(&c.ctx, nonce_with_counter(0), 5, 21));
    EXPECT_TRUE(seal_into(&c.ctx, nonce_with_counter(5), 5, 21));
    EXPECT_TRUE(seal_into(&c.ctx, nonce_with_counter(9, 0x11), 5, 21));  // prefix not examined
    EXPECT_FALSE(seal_into(&c.ctx, nonce_with_counter(6), 5, 21, &err));
    EXPECT_EQ(err, (ErrCode{30, 125}));
    // A seal that fails for want of tag room still spends its counter.
    EXPECT_FALSE(seal_into(&c.ctx, nonce_with_counter(20), 5, 10, &err));
    EXPECT_EQ(err, (ErrCode{30, 103}));
    EXPECT_FALSE(seal_into(&c.ctx, nonce_with_counter(20), 5, 21, &err));
    EXPECT_EQ(err, (ErrCode{30, 125}));
    // The all-ones counter lies above the floor of 21 and is refused nonetheless, since the floor
    // after it would wrap to 0 and let old counters in again.
    EXPECT_FALSE(seal_into(&c.ctx, nonce_with_counter(UINT64_MAX), 5, 21, &err));
    EXPECT_EQ(err, (ErrCode{30, 125}));
    // Opening never consults the counters.
    AeadTestCtx fresh(getter(), Bytes(getter()->key_len, 4));
    // The floor of a fresh context is still 0, so this refusal comes from the value itself and not
    // from the seals made before it.
    EXPECT_FALSE(seal_into(&fresh.ctx, nonce_with_counter(UINT64_MAX), 5, 21, &err));
    EXPECT_EQ(err, (ErrCode{30, 125}));
  }
}

// The first seal stores its counter as the mask, and later counters are XORed with it before the
// floor check. `first` maps to 0 and `first ^ 1` to 1, so the floor ends at 2. Repeating `first`
// gives 0 again and is refused. The exported state has to carry floor, mask and first-use flag for
// a second context to go on from the same point.
TEST(AesGcmAead, Tls13NonceSequenceAndState) {
  for (auto getter : {aead_method_aes128_gcm_tls13, aead_method_aes256_gcm_tls13}) {
    AeadTestCtx c(getter(), Bytes(getter()->key_len, 5));
    ErrCode err;
    const uint64_t first = 0x1234567890abcdefull;
    EXPECT_TRUE(seal_into(&c.ctx, nonce_with_counter(first), 5, 21));
    EXPECT_FALSE(seal_into(&c.ctx, nonce_with_counter(first), 5, 21, &err));
    EXPECT_EQ(err, (ErrCode{30, 125}));
    EXPECT_TRUE(seal_into(&c.ctx, nonce_with_counter(first ^ 1), 5, 21));
    EXPECT_FALSE(seal_into(&c.ctx, nonce_with_counter(~first), 5, 21, &err));  // masked all-ones
    EXPECT_EQ(err, (ErrCode{30, 125}));
    // The state round-trips.
    CBB cbb;
    ASSERT_TRUE(cbb_init_growable(&cbb, 16));
    ASSERT_TRUE(c.ctx.aead->serialize_state(&c.ctx, &cbb));
    // The bytes are copied out because `cbb_cleanup` releases the builder's buffer.
    const Bytes state(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
    cbb_cleanup(&cbb);
    AeadTestCtx other(getter(), Bytes(getter()->key_len, 5));
    CBS_VIEW cbs;
    cbs_init_span(&cbs, state.data(), state.size());
    ASSERT_TRUE(other.ctx.aead->deserialize_state(&other.ctx, &cbs));
    const auto* a = reinterpret_cast<const AEAD_AES_GCM_TLS13_CTX*>(c.ctx.state.opaque);
    const auto* b = reinterpret_cast<const AEAD_AES_GCM_TLS13_CTX*>(other.ctx.state.opaque);
    // Two successful seals give a floor of 2; the refused ones left it alone.
    EXPECT_EQ(b->min_next_nonce, 2u);
    EXPECT_EQ(b->min_next_nonce, a->min_next_nonce);
    EXPECT_EQ(b->mask, first);
    EXPECT_EQ(b->first, 0);
    // The restored context behaves like the one it came from: `first ^ 1` unmasks to 1, below the
    // floor, and `first ^ 2` unmasks to exactly 2, the lowest value still accepted.
    EXPECT_FALSE(seal_into(&other.ctx, nonce_with_counter(first ^ 1), 5, 21, &err));
    EXPECT_EQ(err, (ErrCode{30, 125}));
    EXPECT_TRUE(seal_into(&other.ctx, nonce_with_counter(first ^ 2), 5, 21));
    // A fresh context's state says first = true.
    AeadTestCtx fresh(getter(), Bytes(getter()->key_len, 5));
    ASSERT_TRUE(cbb_init_growable(&cbb, 16));
    ASSERT_TRUE(fresh.ctx.aead->serialize_state(&fresh.ctx, &cbb));
    // Comparing the exact bytes fixes the serialised form, so states written earlier stay
    // readable.
    EXPECT_EQ(to_hex(cbb_data(&cbb), cbb_len(&cbb)), "300c0201010201000201000101ff");
    cbb_cleanup(&cbb);
    // Version 2 is refused; so is a malformed BOOLEAN.
    for (const char* bad : {"300c0201020201000201000101ff", "300c020101020100020100010101"}) {
      const Bytes der = from_hex(bad);
      cbs_init_span(&cbs, der.data(), der.size());
      EXPECT_FALSE(other.ctx.aead->deserialize_state(&other.ctx, &cbs)) << bad;
      EXPECT_EQ(take_error(), (ErrCode{30, 141})) << bad;
    }
  }
}

// One general context seals and opens from eight threads at once (run under TSan by tests/tsan.sh).
TEST(AesGcmAead, OneContextManyThreads) {
  // The TLS descriptions are left out because their seals update the nonce floor in the context.
  // The general ones are expected to leave the shared context unchanged and keep per-message data
  // elsewhere.
  for (auto getter : {aead_method_aes128_gcm, aead_method_chacha20_poly1305}) {
    AeadTestCtx c(getter(), Bytes(getter()->key_len, 6));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop goes on changing it while threads start. The
      // rest is captured by reference, which holds since the threads are joined before those
      // objects go out of scope.
      threads.emplace_back([&, t] {
        // A generator per thread, seeded with its index, avoids sharing one and makes each
        // thread's inputs repeatable.
        std::mt19937_64 rng(static_cast<uint64_t>(t));
        for (int i = 0; i < 50; ++i) {
          const Bytes pt = random_bytes(rng, rng() % 2000), nonce = random_bytes(rng, 12);
          Bytes sealed(pt.size() + 16), back(pt.size());
          size_t len = 0;
          // The conditions short-circuit: opening is tried after a successful seal, and the
          // plaintexts are compared after a successful open.
          if (!aead_ctx_seal(&c.ctx, sealed.data(), &len, sealed.size(), nonce.data(), 12,
                             pt.data(), pt.size(), nullptr, 0) ||
              !ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&c.ctx, back.data(), &len, back.size(),
                                                nonce.data(), 12, sealed.data(), sealed.size(),
                                                nullptr, 0) ||
              back != pt) {
            ++failures;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

// Differential against OpenSSL's EVP: equal seals, each opens the other's, a flipped bit fails.
TEST(Aead, DifferentialAgainstOpenSsl) {
  struct Alg {
    const EVP_AEAD* ours;
    const EVP_CIPHER* theirs;
    bool gcm;
  };
  const Alg kAlgs[] = {{aead_method_aes128_gcm(), EVP_aes_128_gcm(), true},
                       {aead_method_aes256_gcm(), EVP_aes_256_gcm(), true},
                       {aead_method_chacha20_poly1305(), EVP_chacha20_poly1305(), false}};
  std::mt19937_64 rng(0xd1ff);
  for (const Alg& alg : kAlgs) {
    for (int round = 0; round < 40; ++round) {
      const Bytes key = random_bytes(rng, alg.ours->key_len);
      // GCM nonces run from 1 to 64 bytes, so the 12-byte form, which is used directly, and the
      // other lengths, which go through GHASH, both come up. ChaCha20-Poly1305 stays at 12.
      const size_t nonce_len = alg.gcm ? 1 + rng() % 64 : 12;
      const Bytes nonce = random_bytes(rng, nonce_len), ad = random_bytes(rng, rng() % 601);
      // The first four rounds use lengths 0 to 3, so the empty message is covered whatever the
      // generator yields; later rounds draw from 0 to 20000.
      const size_t pt_len = round < 4 ? round : rng() % 20001;
      const Bytes pt = random_bytes(rng, pt_len);
      AeadTestCtx c(alg.ours, key);
      ASSERT_TRUE(c.ok);
      Bytes ours(pt_len + 16);
      size_t len = 0;
      ASSERT_TRUE(aead_ctx_seal(&c.ctx, ours.data(), &len, ours.size(), nonce.data(), nonce_len,
                                pt.data(), pt_len, ad.data(), ad.size()));
      // OpenSSL seal.
      EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
      // OpenSSL needs this order: choose the cipher, set the nonce length, then give key and
      // nonce. With the nonce supplied first it would be read at the default length of 12.
      ASSERT_TRUE(EVP_EncryptInit_ex(e, alg.theirs, nullptr, nullptr, nullptr));
      ASSERT_TRUE(
          EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_len), nullptr));
      ASSERT_TRUE(EVP_EncryptInit_ex(e, nullptr, nullptr, key.data(), nonce.data()));
      int n = 0;
      Bytes theirs(pt_len + 16);
      // A null output pointer marks the bytes as associated data, which must go in before the
      // plaintext.
      ASSERT_TRUE(EVP_EncryptUpdate(e, nullptr, &n, ad.data(), static_cast<int>(ad.size())));
      ASSERT_TRUE(EVP_EncryptUpdate(e, theirs.data(), &n, pt.data(), static_cast<int>(pt_len)));
      ASSERT_TRUE(EVP_EncryptFinal_ex(e, theirs.data() + n, &n));
      // The tag is available after the final call, and is placed behind the ciphertext to match
      // the layout of our seal.
      ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, theirs.data() + pt_len));
      EVP_CIPHER_CTX_free(e);
      ASSERT_EQ(to_hex(ours), to_hex(theirs)) << round;
      // Ours opens theirs; theirs opens ours (the same bytes); a flipped bit fails on both.
      Bytes flipped = theirs;
      // The XOR changes exactly one bit, at an index from 0 to `pt_len + 15`, so the damage may
      // fall in the ciphertext or in the tag.
      flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      for (const Bytes* input : {&theirs, &flipped}) {
        Bytes back(pt_len);
        const int ok = ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&c.ctx, back.data(), &len, back.size(),
                                                        nonce.data(), nonce_len, input->data(),
                                                        input->size(), ad.data(), ad.size());
        EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
        ASSERT_TRUE(EVP_DecryptInit_ex(d, alg.theirs, nullptr, nullptr, nullptr));
        ASSERT_TRUE(
            EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_len), nullptr));
        ASSERT_TRUE(EVP_DecryptInit_ex(d, nullptr, nullptr, key.data(), nonce.data()));
        Bytes their_back(pt_len + 16);
        ASSERT_TRUE(EVP_DecryptUpdate(d, nullptr, &n, ad.data(), static_cast<int>(ad.size())));
        // OpenSSL writes plaintext before the tag has been checked, so the verdict comes from the
        // final call and not from this one. The length leaves out the 16 tag bytes.
        ASSERT_TRUE(
            EVP_DecryptUpdate(d, their_back.data(), &n, input->data(), static_cast<int>(pt_len)));
        // The expected tag has to be set before the final call, which does the comparison. The
        // cast is there because the control function takes a non-const pointer; the tag is just
        // read.
        ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, 16,
                                        const_cast<uint8_t*>(input->data()) + pt_len));
        const int their_ok = EVP_DecryptFinal_ex(d, their_back.data() + n, &n);
        EVP_CIPHER_CTX_free(d);
        const bool genuine = input == &theirs;
        EXPECT_EQ(ok, genuine ? 1 : 0) << round;
        EXPECT_EQ(their_ok > 0, genuine) << round;
        if (genuine) {
          EXPECT_EQ(back, pt);
        } else {
          // Taking the error also keeps the failure from leaking into the checks of the next
          // round.
          EXPECT_EQ(take_error(), (ErrCode{30, 101}));
        }
      }
    }
  }
}

}  // namespace
}  // namespace orv_lc::aead_test
