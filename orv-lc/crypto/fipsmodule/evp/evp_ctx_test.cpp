// Key-operation contexts: the method list, creation, the control dispatcher, start/run state
// checks and duplication.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/evp/evp_test_util.hpp"

namespace orv_lc {
namespace {

using evptest::CtxPtr;
using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;

// The first nine ids follow the order of evp_op_method_list_build and the last three the order of
// the static table. The list test indexes by these positions, so a new method has to be inserted
// at its own place.
const int kAllMethodTypes[] = {6, 912, 408, 969, 855, 949, 970, 993, 997, 948, 28, 116};

TEST(EvpMethods, ListOrderAndFilledSlots) {
  const EVP_KEY_OP_METHOD* built[] = {
      evp_op_method_rsa(),  evp_op_method_rsa_pss(), evp_op_method_ec(),
      evp_op_method_hkdf(), evp_op_method_hmac(),    evp_op_method_ed25519(),
      evp_op_method_kem(),  evp_op_method_pqdsa(),   evp_op_method_ed25519ph()};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(built[i]->id, kAllMethodTypes[i]);
  // The static entries start at index 9, right after the built ones: i = 0, 1, 2 reads 948, 28 and
  // 116.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(evp_static_keyop_list()[i]->id, kAllMethodTypes[9 + i]);
  // Repeated calls must give the same table, because contexts keep the pointer and the thread test
  // compares it by address.
  EXPECT_EQ(evp_op_method_hmac(), evp_op_method_hmac());

  // HKDF: init, copy, cleanup, derive, ctrl, ctrl_str. HMAC: the same with keygen for derive.
  const EVP_KEY_OP_METHOD* hkdf = evp_op_method_hkdf();
  EXPECT_TRUE(hkdf->init && hkdf->copy && hkdf->cleanup && hkdf->derive && hkdf->ctrl &&
              hkdf->ctrl_str);
  // Empty slots matter as much as filled ones: the start and run checks turn a null slot into
  // kOperationNotSupported.
  EXPECT_FALSE(hkdf->keygen || hkdf->sign || hkdf->verify || hkdf->sign_message);
  const EVP_KEY_OP_METHOD* hmac = evp_op_method_hmac();
  EXPECT_TRUE(hmac->init && hmac->copy && hmac->cleanup && hmac->keygen && hmac->ctrl &&
              hmac->ctrl_str);
  // The missing sign slots are the reason why digest_setup has a separate HMAC branch.
  EXPECT_FALSE(hmac->derive || hmac->sign || hmac->verify || hmac->sign_message ||
               hmac->verify_message);
}

TEST(EvpCtx, Creation) {
  for (int type : kAllMethodTypes) {
    CtxPtr ctx(evp_op_ctx_for_type(type, nullptr));
    ASSERT_TRUE(ctx) << type;
    EXPECT_EQ(ctx->method->id, type);
    // Operation 0 is the state before any start, in which the control dispatcher refuses every
    // command.
    EXPECT_EQ(ctx->operation, 0);
    EXPECT_EQ(ctx->key, nullptr);
  }
  EXPECT_EQ(take_errors(), std::vector<Err>{});

  KeyPtr untyped(evp_pkey_allocate());
  // An allocated key without a codec and a null key both fail before the method lookup, so no
  // error may be queued. The unknown type below does reach the lookup and leaves one.
  EXPECT_EQ(evp_op_ctx_for_key(untyped.get(), nullptr), nullptr);
  EXPECT_EQ(evp_op_ctx_for_key(nullptr, nullptr), nullptr);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
  EXPECT_EQ(evp_op_ctx_for_type(4242, nullptr), nullptr);
  // An expected error is written as library, reason and attached text; the text carries the type
  // number that was asked for.
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 128, "algorithm 4242"}}));

  // A context holds a reference to its key.
  KeyPtr key = evptest::hmac_key_from_raw({1, 2});
  {
    CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->key, key.get());
    // One reference belongs to `key` and one to the context. Leaving the block destroys the
    // context and brings the count back to 1.
    EXPECT_EQ(key->references, 2u);
  }
  EXPECT_EQ(key->references, 1u);
}

TEST(EvpCtx, ControlDispatch) {
  CtxPtr hkdf(evp_op_ctx_for_type(kEvpPkeyHkdf, nullptr));
  CtxPtr hmac(evp_op_ctx_for_type(kEvpPkeyHmac, nullptr));
  CtxPtr kem(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
  uint8_t b[1] = {0};
  // Calls are kept as lambdas so that each runs only when its row is reached, against the state
  // left by the rows before it.
  struct Row {
    const char* name;
    std::function<int()> call;
    int result;
    std::vector<Err> errors;
  };
  // The order of the rows is part of the test. The HKDF context first refuses a control with 123
  // because nothing was started; after the derive start, the signature-only digest control fails
  // with 114, and HKDF's own command 4111 succeeds under mask 256.
  const Row rows[] = {
      {"NULL context",
       [&] { return evp_op_ctx_control(nullptr, -1, -1, 1, 0, nullptr); },
       0,
       {{6, 101, ""}}},
      {"method without ctrl",
       [&] { return evp_op_ctx_control(kem.get(), -1, -1, 1, 0, nullptr); },
       0,
       {{6, 101, ""}}},
      {"control before any start",
       [&] { return hkdf_ctx_set_mode(hkdf.get(), 1); },
       0,
       {{6, 123, ""}}},
      {"derive start", [&] { return evp_pkey_derive_start(hkdf.get()); }, 1, {}},
      {"digest control while deriving",
       [&] { return evp_op_ctx_set_digest(hkdf.get(), digest_sha256()); },
       0,
       {{6, 114, ""}}},
      {"HKDF digest control",
       [&] { return evp_op_ctx_control(hkdf.get(), -1, 256, 4111, 0, (void*)digest_sha256()); },
       1,
       {}},
      {"keygen start", [&] { return evp_pkey_keygen_start(hmac.get()); }, 1, {}},
      {"control for another key type",
       [&] { return hkdf_ctx_set_key(hmac.get(), b, 1); },
       0,
       {{6, 125, ""}}},
      {"command the method does not answer",
       [&] { return evp_op_ctx_control(hmac.get(), -1, -1, 4110, 0, nullptr); },
       -2,
       {{6, 101, ""}}},
      {"HKDF command the method does not answer",
       [&] { return evp_op_ctx_control(hkdf.get(), -1, -1, 4118, 0, nullptr); },
       0,
       {{6, 101, ""}}},
      {"unknown digest name",
       [&] { return evp_op_ctx_set_digest_by_name(hkdf.get(), 256, 4111, "SHA-1000"); },
       0,
       {{6, 111, ""}}},
      {"NULL digest name",
       [&] { return evp_op_ctx_set_digest_by_name(hkdf.get(), 256, 4111, nullptr); },
       0,
       {{6, 111, ""}}},
      {"digest by name",
       [&] { return evp_op_ctx_set_digest_by_name(hkdf.get(), 256, 4111, "SHA256"); },
       1,
       {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(), r.result) << r.name;
    // Errors are compared after each row, so one that a call should not have raised is pinned to
    // that row's name.
    EXPECT_EQ(take_errors(), r.errors) << r.name;
  }
}

TEST(EvpCtx, StartsAndRuns) {
  CtxPtr hkdf(evp_op_ctx_for_type(kEvpPkeyHkdf, nullptr));
  CtxPtr hmac(evp_op_ctx_for_type(kEvpPkeyHmac, nullptr));
  CtxPtr kem(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
  CtxPtr ed(evp_op_ctx_for_type(kEvpPkeyEd25519, nullptr));
  // Used for input as well as output, since the rows that pass it are expected to fail before any
  // method reads or writes it.
  uint8_t buf[64];
  size_t len = sizeof(buf);
  EVP_PKEY* out = nullptr;
  struct Row {
    const char* name;
    std::function<int()> call;
    int result;
    std::vector<Err> errors;
  };
  // Rows share their contexts, so their order matters. The keygen and derive runs must come before
  // the matching starts to give 126. Only after the derive start does the peer call get as far as
  // HKDF's control, which answers 101 instead.
  const Row rows[] = {
      // A start or run the method has no slot for.
      {"sign start on HMAC", [&] { return evp_pkey_sign_start(hmac.get()); }, 0, {{6, 125, ""}}},
      {"verify start on HMAC",
       [&] { return evp_pkey_verify_start(hmac.get()); },
       0,
       {{6, 125, ""}}},
      {"keygen start on HKDF",
       [&] { return evp_pkey_keygen_start(hkdf.get()); },
       0,
       {{6, 125, ""}}},
      {"derive start on HMAC",
       [&] { return evp_pkey_derive_start(hmac.get()); },
       0,
       {{6, 125, ""}}},
      {"sign run on HKDF",
       [&] { return evp_pkey_sign_run(hkdf.get(), buf, &len, buf, 32); },
       0,
       {{6, 125, ""}}},
      {"derive start on a NULL context",
       [&] { return evp_pkey_derive_start(nullptr); },
       0,
       {{6, 125, ""}}},
      {"sign start on a method without signing slots",
       [&] { return evp_pkey_sign_start(kem.get()); },
       0,
       {{6, 125, ""}}},
      {"encapsulate on HKDF",
       [&] { return evp_pkey_kem_encapsulate(hkdf.get(), buf, &len, buf, &len); },
       0,
       {{6, 125, ""}}},
      {"decapsulate on HKDF",
       [&] { return evp_pkey_kem_decapsulate(hkdf.get(), buf, &len, buf, 1); },
       0,
       {{6, 125, ""}}},
      {"derive peer on HMAC",
       [&] { return evp_pkey_derive_peer(hmac.get(), nullptr); },
       0,
       {{6, 125, ""}}},
      // A run under another operation code.
      {"derive run before its start",
       [&] { return evp_pkey_derive_run(hkdf.get(), buf, &len); },
       0,
       {{6, 126, ""}}},
      {"keygen run before its start",
       [&] { return evp_pkey_keygen_run(hmac.get(), &out); },
       0,
       {{6, 126, ""}}},
      {"derive peer before derive start",
       [&] { return evp_pkey_derive_peer(hkdf.get(), nullptr); },
       0,
       {{6, 126, ""}}},
      {"keygen start", [&] { return evp_pkey_keygen_start(hmac.get()); }, 1, {}},
      {"keygen run with a NULL pointer",
       [&] { return evp_pkey_keygen_run(hmac.get(), nullptr); },
       0,
       {}},
      {"derive start", [&] { return evp_pkey_derive_start(hkdf.get()); }, 1, {}},
      // HKDF answers the peer command with its unknown-command error.
      {"derive peer on HKDF",
       [&] { return evp_pkey_derive_peer(hkdf.get(), nullptr); },
       0,
       {{6, 101, ""}}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(), r.result) << r.name;
    EXPECT_EQ(take_errors(), r.errors) << r.name;
  }
  // No row may leave a key behind: the one keygen run given &out is refused before it allocates.
  EXPECT_EQ(out, nullptr);

  // Key generation into a key object the caller supplies replaces what it held.
  EVP_PKEY* mine = evptest::hmac_key_from_raw({5, 5, 5}).release();
  ASSERT_EQ(evp_pkey_keygen_run(hmac.get(), &mine), 1);
  // Starts at 99 so that the 0 expected below must have been written by the call. No key was set
  // on the HMAC context, so generation yields an empty key in place of the three bytes held
  // before.
  size_t key_len = 99;
  ASSERT_EQ(mine->codec->get_raw_private(mine, nullptr, &key_len), 1);
  EXPECT_EQ(key_len, 0u);
  evp_pkey_release(mine);
}

TEST(EvpCtx, Duplication) {
  CtxPtr kem(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
  // KEM has no copy slot. Both this and the null context must fail without queuing an error.
  EXPECT_EQ(evp_op_ctx_duplicate(kem.get()), nullptr);
  EXPECT_EQ(evp_op_ctx_duplicate(nullptr), nullptr);
  EXPECT_EQ(take_errors(), std::vector<Err>{});

  // The duplicate shares the key and carries the operation; the two go on independently.
  KeyPtr key = evptest::hmac_key_from_raw({7});
  CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
  ASSERT_TRUE(evp_pkey_keygen_start(ctx.get()));
  // Stored before the duplication, so the duplicate has to get its own copy of "first" for the
  // later change to stay apart.
  ASSERT_EQ(ctx->method->ctrl_str(ctx.get(), "key", "first"), 1);
  CtxPtr dup(evp_op_ctx_duplicate(ctx.get()));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->key, key.get());
  // Counts the holders: the test's own pointer, the original context and the duplicate.
  EXPECT_EQ(key->references, 3u);
  // Value 4 is the keygen operation. As it is carried over, the duplicate can run without a start
  // of its own.
  EXPECT_EQ(dup->operation, 4);
  // Changes only the duplicate. If the two shared their method data, the original would generate
  // "second" as well.
  ASSERT_EQ(dup->method->ctrl_str(dup.get(), "key", "second"), 1);
  EVP_PKEY* a = nullptr;
  EVP_PKEY* b = nullptr;
  ASSERT_TRUE(evp_pkey_keygen_run(ctx.get(), &a) && evp_pkey_keygen_run(dup.get(), &b));
  KeyPtr ka(a), kb(b);
  uint8_t out[16];
  size_t len = sizeof(out);
  ASSERT_TRUE(a->codec->get_raw_private(a, out, &len));
  EXPECT_EQ(std::string(out, out + len), "first");
  // The getter takes the buffer size in and gives the key length back, so the first call left 5
  // here, too little room for the six bytes of "second".
  len = sizeof(out);
  ASSERT_TRUE(b->codec->get_raw_private(b, out, &len));
  EXPECT_EQ(std::string(out, out + len), "second");
}

// Reads the event from the context, which is where the trampoline puts it. Event 3 answers 0 to
// ask for a stop; others answer 1.
int record_progress(EVP_KEY_OP_CTX* ctx) { return ctx->generation_info[0] == 3 ? 0 : 1; }

TEST(EvpCtx, GenerationForwarder) {
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyHmac, nullptr));
  // Set before any progress is reported, because the trampoline calls it without a null check.
  ctx->generation_callback = record_progress;
  BN_PROGRESS_CALLBACK* progress = bn_progress_create();
  ASSERT_NE(progress, nullptr);
  evp_op_ctx_generation_forwarder(progress, ctx.get());
  EXPECT_EQ(bn_progress_call(progress, 2, 7), 1);
  // The event and its count must arrive in this order: 2 in the first field and 7 in the second.
  EXPECT_EQ(ctx->generation_info[0], 2);
  EXPECT_EQ(ctx->generation_info[1], 7);
  EXPECT_EQ(bn_progress_call(progress, 3, 0), 0);  // the callback's answer stops generation
  bn_progress_free(progress);
}

// Contexts of every type created from many threads at once, on the first use of the tables (run
// first in a fresh process under the thread sanitizer), and one key shared and released across
// threads.
TEST(EvpCtxThreads, ConcurrentFirstUseAndSharedKeys) {
  KeyPtr shared = evptest::hmac_key_from_raw({1, 2, 3, 4});
  constexpr int kThreads = 16;
  // One reference per thread is taken up front, so the count starts at 17 and no thread can free
  // the key while another still needs it.
  for (int i = 0; i < kThreads; ++i) evp_pkey_add_ref(shared.get());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The first lookups race on the once-guard of the method table. Creation fails if a thread
      // finds the table unfilled, and the failure is counted atomically.
      for (int type : kAllMethodTypes) {
        CtxPtr ctx(evp_op_ctx_for_type(type, nullptr));
        if (!ctx) failures++;
      }
      CtxPtr ctx(evp_op_ctx_for_key(shared.get(), nullptr));
      // Checks that the lookup gave the one HMAC table, by address, in every thread.
      if (!ctx || ctx->method != evp_op_method_hmac()) failures++;
      // Gives up the thread's prepared reference while its context still holds another; that one
      // goes when the context is destroyed at the end of the lambda.
      evp_pkey_release(shared.get());
      (void)t;
    });
  }
  // The counts are read only after all threads have ended, when no release can still be running.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Of the 17 references, 16 were dropped by the threads, and each context returned the one it
  // took, which leaves the test's own.
  EXPECT_EQ(shared->references, 1u);
}

}  // namespace
}  // namespace orv_lc
