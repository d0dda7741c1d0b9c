// The random generator: the CTR-DRBG against OpenSSL's, the per-thread generator's reseeding rules
// read from its counters and from a recording entropy table, fork and exit behaviour (forks that
// land while other threads draw or make the process's first request), refused allocations at a
// process's first request and at a fork child's (through this program's allocator hooks, over the
// generator and the key generators that draw from it), the jitter collector's health tests, and
// kernel entropy under seccomp filters.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "fipsmodule/rand/internal.hpp"
#include "jitter/jitter.hpp"
#include "orv_lc/curve25519.h"
#include "ube/internal.hpp"

// ---- ORV-LC's allocator hooks in this program ---------------------------------------------------
// Every library block goes through them: a header holds its size, and a released block is wiped as
// the library's own allocator wipes it. A row (always in a child process) arms a refusal: the n-th
// request once, every request from the n-th on, every request of one size, each request with a
// given chance; or it records the sizes requested.
//
// The hooks hold a lock of their own across fork(): the address sanitizer's allocator (GCC 12's)
// does not, so a thread inside it when another thread forks would leave the child's next
// allocation waiting for ever. With the lock, a fork never lands inside a library allocation.
namespace refusal {
enum Mode : int { kOff, kRecord, kOne, kFromThenOn, kSize, kChance };
std::atomic<int> mode{kOff};
std::atomic<long> granted_before{0};
std::atomic<size_t> refused_size{0};
std::atomic<unsigned> percent{0};
std::atomic<uint64_t> chance_state{1};
std::atomic<bool> made{false};
constexpr int kMaxRecorded = 64;
std::atomic<int> recorded{0};
size_t recorded_sizes[kMaxRecorded];

bool refuses(size_t size) {
  bool refuse = false;
  switch (mode.load(std::memory_order_relaxed)) {
    case kOff:
      return false;
    case kRecord: {
      const int i = recorded.fetch_add(1);
      if (i < kMaxRecorded) recorded_sizes[i] = size;
      return false;
    }
    case kOne:
      refuse = granted_before.fetch_sub(1) == 0;
      break;
    case kFromThenOn:
      refuse = granted_before.fetch_sub(1) <= 0;
      break;
    case kSize:
      refuse = size == refused_size.load();
      break;
    case kChance: {
      uint64_t x = chance_state.load();
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      chance_state.store(x);
      refuse = x % 100 < percent.load();
      break;
    }
  }
  if (refuse) made = true;
  return refuse;
}

pthread_mutex_t g_fork_lock = PTHREAD_MUTEX_INITIALIZER;
__attribute__((constructor)) void hold_across_fork() {
  pthread_atfork([] { pthread_mutex_lock(&g_fork_lock); },
                 [] { pthread_mutex_unlock(&g_fork_lock); },
                 [] { pthread_mutex_unlock(&g_fork_lock); });
}

constexpr size_t kHeader = alignof(std::max_align_t);
size_t block_size(void* block) {
  size_t size = 0;
  std::memcpy(&size, static_cast<unsigned char*>(block) - kHeader, sizeof(size));
  return size;
}
}  // namespace refusal

extern "C" {
void* OPENSSL_memory_alloc(size_t size) {
  if (refusal::refuses(size)) return nullptr;
  pthread_mutex_lock(&refusal::g_fork_lock);
  auto* block = static_cast<unsigned char*>(std::malloc(size + refusal::kHeader));
  pthread_mutex_unlock(&refusal::g_fork_lock);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof(size));
  return block + refusal::kHeader;
}
void OPENSSL_memory_free(void* p) {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - refusal::kHeader;
  explicit_bzero(block, refusal::block_size(p) + refusal::kHeader);
  pthread_mutex_lock(&refusal::g_fork_lock);
  std::free(block);
  pthread_mutex_unlock(&refusal::g_fork_lock);
}
size_t OPENSSL_memory_get_size(void* p) { return refusal::block_size(p); }

// Leak checking at exit is off in the fork children that exit while their parent's other threads
// were running: those threads do not exist in the child, so what only their stacks and slots
// referred to would read as leaked.
int g_no_leak_check_at_exit = 0;
int __lsan_is_turned_off() { return g_no_leak_check_at_exit; }
// Those children count their parent's threads as still running, for which the thread sanitizer
// pauses a second at exit by default: every fork row would pay it once per child.
const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
}

namespace orv_lc {
namespace {

std::vector<uint8_t> rnd(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// ---- CTR-DRBG against OpenSSL 3.0's CTR-DRBG (AES-256-CTR, no derivation function) fed by
// TEST-RAND -------------------------------------------------------------------------------------

struct OsslDrbg {
  EVP_RAND_CTX* parent = nullptr;
  EVP_RAND_CTX* drbg = nullptr;
  void set_entropy(const uint8_t* p, size_t n) {
    OSSL_PARAM q[2];
    q[0] =
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<uint8_t*>(p), n);
    q[1] = OSSL_PARAM_construct_end();
    EXPECT_EQ(1, EVP_RAND_CTX_set_params(parent, q));
  }
  explicit OsslDrbg(const std::vector<uint8_t>& entropy) {
    EVP_RAND* t = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    parent = EVP_RAND_CTX_new(t, nullptr);
    EVP_RAND_free(t);
    unsigned strength = 256;
    OSSL_PARAM p[3];
    p[0] = OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength);
    p[1] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                             const_cast<uint8_t*>(entropy.data()), entropy.size());
    p[2] = OSSL_PARAM_construct_end();
    EXPECT_EQ(1, EVP_RAND_instantiate(parent, strength, 0, nullptr, 0, p));
    EVP_RAND* c = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    drbg = EVP_RAND_CTX_new(c, parent);
    EVP_RAND_free(c);
    int use_df = 0;
    OSSL_PARAM q[3];
    q[0] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER,
                                            const_cast<char*>("AES-256-CTR"), 0);
    q[1] = OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df);
    q[2] = OSSL_PARAM_construct_end();
    EXPECT_EQ(1, EVP_RAND_CTX_set_params(drbg, q));
  }
  ~OsslDrbg() {
    EVP_RAND_CTX_free(drbg);
    EVP_RAND_CTX_free(parent);
  }
};

TEST(CtrDrbg, EqualsOpenSslCtrDrbg) {
  std::mt19937_64 rng(99);
  const uint8_t empty = 0;
  for (size_t pers_len : {size_t{0}, size_t{1}, size_t{48}}) {
    for (size_t out_len : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100}, size_t{8192},
                           size_t{8193}, size_t{65535}, size_t{65536}}) {
      for (bool with_adin : {false, true}) {
        for (bool reseed : {false, true}) {
          SCOPED_TRACE("pers " + std::to_string(pers_len) + " out " + std::to_string(out_len) +
                       " adin " + std::to_string(with_adin) + " reseed " + std::to_string(reseed));
          const auto entropy = rnd(rng, 96);
          const auto pers = rnd(rng, pers_len);
          const auto adin = rnd(rng, with_adin ? 1 + rng() % 48 : 0);
          const auto reseed_adin = rnd(rng, with_adin ? 48 : 0);
          OsslDrbg ref(entropy);
          ASSERT_EQ(1, EVP_RAND_instantiate(ref.drbg, 256, 0, pers_len ? pers.data() : &empty,
                                            pers_len, nullptr));
          ctr_drbg_state ours;
          ASSERT_EQ(1, ctr_drbg_instantiate(&ours, entropy.data(), pers.data(), pers_len));
          if (reseed) {
            // TEST-RAND serves every entropy request from the start of its bytes: give it the
            // reseed's own 48.
            ref.set_entropy(entropy.data() + 48, 48);
            ASSERT_EQ(1, EVP_RAND_reseed(ref.drbg, 0, nullptr, 0, reseed_adin.data(),
                                         reseed_adin.size()));
            ASSERT_EQ(1, ctr_drbg_reseed(&ours, entropy.data() + 48, reseed_adin.data(),
                                         reseed_adin.size()));
          }
          std::vector<uint8_t> want(out_len), got(out_len);
          // Twice, so the state after the first generate is compared too.
          for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(1, EVP_RAND_generate(ref.drbg, want.data(), out_len, 256, 0, adin.data(),
                                           adin.size()));
            ASSERT_EQ(1, ctr_drbg_generate(&ours, got.data(), out_len, adin.data(), adin.size()));
            ASSERT_EQ(want, got) << "round " << round;
          }
        }
      }
    }
  }
}

TEST(CtrDrbg, RefusalsLeaveTheStateUnchanged) {
  std::mt19937_64 rng(5);
  const auto entropy = rnd(rng, 48);
  ctr_drbg_state s;
  ASSERT_EQ(1, ctr_drbg_instantiate(&s, entropy.data(), nullptr, 0));
  std::vector<uint8_t> big(65537), adin(49, 1);
  auto unchanged = [&](const char* what, int result) {
    ctr_drbg_state before;
    std::memcpy(&before, &s, sizeof(s));
    (void)before;
    EXPECT_EQ(0, result) << what;
  };
  ctr_drbg_state before;
  std::memcpy(&before, &s, sizeof(s));
  unchanged("65537 bytes", ctr_drbg_generate(&s, big.data(), 65537, nullptr, 0));
  unchanged("49 bytes of input", ctr_drbg_generate(&s, big.data(), 16, adin.data(), 49));
  unchanged("49 bytes of reseed input", ctr_drbg_reseed(&s, entropy.data(), adin.data(), 49));
  uint8_t shared[48];
  std::memcpy(shared, entropy.data(), 48);
  unchanged("reseed input inside the entropy", ctr_drbg_reseed(&s, shared, shared + 47, 1));
  EXPECT_EQ(0, std::memcmp(&before, &s, sizeof(s)));
  s.reseed_counter = (uint64_t{1} << 48) + 1;
  std::memcpy(&before, &s, sizeof(s));
  EXPECT_EQ(0, ctr_drbg_generate(&s, big.data(), 16, nullptr, 0));
  EXPECT_EQ(0, std::memcmp(&before, &s, sizeof(s)));
  s.reseed_counter = uint64_t{1} << 48;
  EXPECT_EQ(1, ctr_drbg_generate(&s, big.data(), 16, nullptr, 0));

  ctr_drbg_state fresh;
  std::memset(&fresh, 0x77, sizeof(fresh));
  std::memcpy(&before, &fresh, sizeof(fresh));
  EXPECT_EQ(0, ctr_drbg_instantiate(&fresh, shared, shared + 10, 1));
  EXPECT_EQ(0, ctr_drbg_instantiate(&fresh, shared + 1, shared, 2));
  EXPECT_EQ(0, ctr_drbg_instantiate(&fresh, shared, adin.data(), 49));
  EXPECT_EQ(0, std::memcmp(&before, &fresh, sizeof(fresh)));
}

// V's counter is the last four bytes only: from FF FF FF FF it wraps to 0 with the first twelve
// bytes unchanged (OpenSSL would carry). Checked against single-block encryptions, and the counter
// routine against the block routine alone.
TEST(CtrDrbg, CounterWrapsInTheLowWord) {
  std::mt19937_64 rng(8);
  const auto entropy = rnd(rng, 48);
  ctr_drbg_state s;
  ASSERT_EQ(1, ctr_drbg_instantiate(&s, entropy.data(), nullptr, 0));
  std::memset(s.v + 12, 0xff, 4);
  s.v[11] = 0x42;
  ctr_drbg_state no_ctr;
  std::memcpy(&no_ctr, &s, sizeof(s));
  no_ctr.ctr = nullptr;
  std::vector<uint8_t> out(16 * 20 + 5), out2(out.size());
  ASSERT_EQ(1, ctr_drbg_generate(&s, out.data(), out.size(), nullptr, 0));
  ASSERT_EQ(1, ctr_drbg_generate(&no_ctr, out2.data(), out2.size(), nullptr, 0));
  EXPECT_EQ(out, out2);
  EXPECT_EQ(0, std::memcmp(&s.v, &no_ctr.v, 16));

  ctr_drbg_state again;
  ASSERT_EQ(1, ctr_drbg_instantiate(&again, entropy.data(), nullptr, 0));
  for (size_t i = 0; i < 21; ++i) {
    uint8_t cb[16];
    std::memcpy(cb, again.v, 12);
    cb[11] = 0x42;
    const uint32_t c = static_cast<uint32_t>(i);  // FFFFFFFF + 1 + i
    cb[12] = static_cast<uint8_t>(c >> 24), cb[13] = static_cast<uint8_t>(c >> 16);
    cb[14] = static_cast<uint8_t>(c >> 8), cb[15] = static_cast<uint8_t>(c);
    uint8_t ks[16];
    again.block(cb, ks, &again.ks);
    const size_t n = std::min<size_t>(16, out.size() - 16 * i);
    EXPECT_EQ(0, std::memcmp(ks, out.data() + 16 * i, n)) << "block " << i;
  }
}

// ---- the per-thread generator ---------------------------------------------------------------

// A recording entropy table: deterministic seeds, counted calls.
struct Recording {
  std::atomic<int> seeds{0}, extras{0}, prs{0}, inits{0}, releases{0}, refreshes{0};
};
Recording g_rec;
int rec_init(rand_entropy_source*) { return ++g_rec.inits, 1; }
void rec_refresh(rand_entropy_source*) { ++g_rec.refreshes; }
void rec_release(rand_entropy_source*) { ++g_rec.releases; }
int rec_seed(rand_entropy_source*, uint8_t out[48]) {
  std::memset(out, 0x10 + (g_rec.seeds++ & 0x3f), 48);
  return 1;
}
int rec_extra(rand_entropy_source*, uint8_t out[48]) {
  std::memset(out, 0x80 + (g_rec.extras++ & 0x3f), 48);
  return 1;
}
int rec_pr(rand_entropy_source*, uint8_t out[32]) {
  std::memset(out, 0xc0 + (g_rec.prs++ & 0x3f), 32);
  return 1;
}
const RAND_ENTROPY_METHODS kRecording = {rec_init,  rec_refresh, rec_release, rec_seed,
                                         rec_extra, rec_pr,      99};

struct RecordingScope {
  RecordingScope() {
    g_rec.seeds = g_rec.extras = g_rec.prs = g_rec.inits = g_rec.releases = g_rec.refreshes = 0;
    rand_testing_override_methods(&kRecording);
  }
  ~RecordingScope() { rand_testing_override_methods(nullptr); }
};

bool ube_available() {
  uint64_t g;
  return ube_get_generation(&g) == 1;
}

template <typename F>
void in_new_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(RandGenerator, ZeroBytesCreateNoState) {
  in_new_thread([] {
    const auto before = rand_counters().thread_states_created;
    EXPECT_EQ(1, rand_fill_bytes(nullptr, 0));
    EXPECT_EQ(nullptr, rand_current_thread_state());
    EXPECT_EQ(before, rand_counters().thread_states_created);
  });
}

// 65537 bytes: two generates (65536 and 1 bytes), the prediction-resistance input only in the
// first; the output equals a CTR-DRBG driven by hand with the recorded inputs.
TEST(RandGenerator, LongRequestSplitsAndPassesInputOnce) {
  RecordingScope scope;
  in_new_thread([] {
    std::vector<uint8_t> out(65537);
    const uint8_t input[32] = {1, 2, 3};
    ASSERT_EQ(1, rand_fill_bytes_with_input(out.data(), out.size(), input));
    const rand_thread_state* s = rand_current_thread_state();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(2u, s->generate_calls);
    EXPECT_EQ(1, g_rec.seeds.load());
    EXPECT_EQ(1, g_rec.extras.load());
    EXPECT_EQ(1, g_rec.prs.load());
    EXPECT_EQ(1, g_rec.inits.load());

    uint8_t seed[48], extra[48], pr[32];
    std::memset(seed, 0x10, 48);
    std::memset(extra, 0x80, 48);
    std::memset(pr, 0xc0, 32);
    for (int i = 0; i < 32; ++i) pr[i] ^= input[i];
    ctr_drbg_state d;
    ASSERT_EQ(1, ctr_drbg_instantiate(&d, seed, extra, 48));
    std::vector<uint8_t> want(65537);
    ASSERT_EQ(1, ctr_drbg_generate(&d, want.data(), 65536, pr, 32));
    ASSERT_EQ(1, ctr_drbg_generate(&d, want.data() + 65536, 1, nullptr, 0));
    EXPECT_EQ(want, out);
  });
  EXPECT_EQ(1, g_rec.releases.load());
}

// After 4096 generate calls the next request reseeds first (seed and extra entropy fetched again)
// and the count starts again. Without UBE detection every request after the first reseeds.
TEST(RandGenerator, ReseedsAfter4096GenerateCalls) {
  RecordingScope scope;
  in_new_thread([] {
    uint8_t b[8];
    const bool ube = ube_available();
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(1, rand_fill_bytes(b, sizeof(b)));
    const rand_thread_state* s = rand_current_thread_state();
    if (ube) {
      EXPECT_EQ(4096u, s->generate_calls);
      EXPECT_EQ(0u, s->reseeds);
      EXPECT_EQ(1, g_rec.seeds.load());
    } else {
      EXPECT_EQ(4095u, s->reseeds);
    }
    ASSERT_EQ(1, rand_fill_bytes(b, sizeof(b)));
    EXPECT_EQ(1u, s->generate_calls);
    if (ube) {
      EXPECT_EQ(1u, s->reseeds);
      EXPECT_EQ(2, g_rec.seeds.load());
      EXPECT_EQ(2, g_rec.extras.load());
    }
  });
}

TEST(RandGenerator, ThreadExitFreesTheStateAndManyThreadsDraw) {
  const auto before = rand_counters();
  std::vector<std::thread> threads;
  std::vector<std::vector<uint8_t>> outs(16, std::vector<uint8_t>(64));
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&outs, t] {
      for (int i = 0; i < 50; ++i) ASSERT_EQ(1, rand_fill_bytes(outs[t].data(), outs[t].size()));
    });
  }
  for (auto& t : threads) t.join();
  const auto after = rand_counters();
  EXPECT_EQ(16u, after.thread_states_created - before.thread_states_created);
  EXPECT_EQ(16u, after.thread_states_freed - before.thread_states_freed);
  for (int t = 1; t < 16; ++t) EXPECT_NE(outs[0], outs[t]);
}

struct ForkReport {
  uint8_t out[32];
  RandCounters delta;
  uint64_t ube_before;
  uint64_t ube_after;
  int ube_ok;
};

// After a fork only the child reseeds, all the way up to the collector (when the fork detector
// works), and the two draw differently.
TEST(RandGenerator, AfterForkOnlyTheChildReseeds) {
  uint8_t warm[32];
  ASSERT_EQ(1, rand_fill_bytes(warm, sizeof(warm)));  // main thread state, tree and seed source
  const bool ube = ube_available();
  uint64_t parent_gen = 0;
  ube_get_generation(&parent_gen);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ForkReport r{};
    const RandCounters before = rand_counters();
    r.ube_ok = ube_get_generation(&r.ube_after);
    rand_fill_bytes(r.out, sizeof(r.out));
    const RandCounters after = rand_counters();
    r.delta = {0,
               0,
               after.thread_reseeds - before.thread_reseeds,
               after.tree_reseeds - before.tree_reseeds,
               after.seed_source_reseeds - before.seed_source_reseeds,
               after.jitter_reads - before.jitter_reads};
    (void)!write(fds[1], &r, sizeof(r));
    _exit(0);
  }
  close(fds[1]);
  const RandCounters before = rand_counters();
  uint8_t parent_out[32];
  ASSERT_EQ(1, rand_fill_bytes(parent_out, sizeof(parent_out)));
  const RandCounters after = rand_counters();
  ForkReport child{};
  ASSERT_EQ(static_cast<ssize_t>(sizeof(child)), read(fds[0], &child, sizeof(child)));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(0, std::memcmp(parent_out, child.out, 32));
  EXPECT_EQ(1u, child.delta.thread_reseeds);
  if (ube) {
    EXPECT_EQ(1, child.ube_ok);
    EXPECT_EQ(parent_gen + 1, child.ube_after);
    uint64_t now = 0;
    ASSERT_EQ(1, ube_get_generation(&now));
    EXPECT_EQ(parent_gen, now);
    EXPECT_EQ(1u, child.delta.tree_reseeds);
    EXPECT_EQ(1u, child.delta.seed_source_reseeds);
    EXPECT_EQ(1u, child.delta.jitter_reads);
    EXPECT_EQ(0u, after.thread_reseeds - before.thread_reseeds);
    EXPECT_EQ(0u, after.tree_reseeds - before.tree_reseeds);
    EXPECT_EQ(0u, after.seed_source_reseeds - before.seed_source_reseeds);
  } else {
    std::fprintf(stderr, "no fork detector here: both sides reseed on every request\n");
  }
}

// ---- child processes, forks and refused memory ------------------------------------------------

// How a child ended, for a row's report.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return sig == SIGALRM ? std::string("hung (ended by its alarm)")
                          : "killed by signal " + std::to_string(sig);
  }
  return "status " + std::to_string(status);
}

// Runs `body` in a child process that its alarm ends after `seconds` (a hang fails only this
// child); returns the wait status. What the child writes to `report` comes back through a pipe.
template <typename F>
int in_child(unsigned seconds, F body, std::string* report = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    alarm(seconds);
    std::string text;
    const int code = body(text);
    (void)!write(fds[1], text.data(), text.size());
    _exit(code);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
    if (report != nullptr) report->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

constexpr unsigned kRequestSeconds = 10;  // far beyond what a first request takes, even under TSan

// A fork child's request for 32 bytes, made by the thread that forked; then the child exits as a
// program does (exit, so the generator's exit handlers run). 0 when both went well.
int child_draws_and_exits(std::string& report) {
  uint8_t b[32];
  if (rand_fill_bytes(b, sizeof(b)) != 1) {
    report = "the request failed";
    return 1;
  }
  g_no_leak_check_at_exit = 1;
  exit(0);
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_ns(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Forks at every moment of another thread's first request of the process: from its start to past
// its end, in 40 steps (a first request takes some milliseconds, the collector's start-up and
// first read most of them), three trials each. Each trial is a process of its own in which the
// generator has not run; its main thread forks while the other thread is in the request, and the
// fork child asks for bytes and exits. No child may hang or fail.
TEST(RandForkDeathTest, ForksDuringTheFirstRequestOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(1200);
        std::string took;
        in_child(
            60,
            [](std::string& report) {
              uint8_t b[32];
              const uint64_t t0 = now_ns();
              rand_fill_bytes(b, sizeof(b));
              report = std::to_string(now_ns() - t0);
              return 0;
            },
            &took);
        const uint64_t span = std::max<uint64_t>(3000000, std::strtoull(took.c_str(), nullptr, 10));
        std::string failures;
        int bad = 0;
        for (int step = 0; step < 40 && bad < 2; ++step) {
          const uint64_t delay = span * 5 / 4 * step / 39;
          for (int trial = 0; trial < 3 && bad < 2; ++trial) {
            std::string report;
            const int status = in_child(
                120,
                [delay](std::string& out) {
                  // The other thread starts, and ends, outside the span the forks sweep.
                  std::atomic<bool> started{false}, forked{false};
                  std::thread other([&] {
                    started = true;
                    uint8_t b[32];
                    rand_fill_bytes(b, sizeof(b));
                    while (!forked.load()) sleep_ns(100000);
                  });
                  while (!started.load()) {}
                  sleep_ns(delay);
                  std::string child_report;
                  const int child = in_child(kRequestSeconds, child_draws_and_exits, &child_report);
                  forked = true;
                  other.join();
                  if (child == 0) return 0;
                  out = describe_status(child) + (child_report.empty() ? "" : ": ") + child_report;
                  return 1;
                },
                &report);
            if (status != 0) {
              ++bad;
              failures += "fork " + std::to_string(delay / 1000) + " us into the request: " +
                          (report.empty() ? describe_status(status) : report) + "\n";
            }
          }
        }
        fputs(failures.c_str(), stderr);
        _exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Forks while other threads draw without pause and come and go (each new one makes its first
// request and exits): whatever lock, count or state they held at that moment, the child's request
// works and so does its exit. Under the address and thread sanitizers no thread comes or goes:
// starting and ending one allocates outside the library's hooks, in the sanitizer's allocator,
// whose locks fork() does not take, so a child forked meanwhile could wait in it for good.
TEST(RandFork, ForksWhileOtherThreadsDrawAndComeAndGo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kThreadsComeAndGo = false;
#else
  constexpr bool kThreadsComeAndGo = true;
#endif
  std::string report;
  const int status = in_child(
      600,
      [](std::string& out) {
        std::atomic<bool> go{true}, drawing{false};
        std::thread drawer([&] {
          uint8_t b[16];
          while (go.load()) {
            rand_fill_bytes(b, sizeof(b));
            drawing = true;
          }
        });
        std::thread comer;
        if (kThreadsComeAndGo) {
          comer = std::thread([&go] {
            while (go.load()) {
              std::thread([] {
                uint8_t b[16];
                rand_fill_bytes(b, sizeof(b));
              }).join();
            }
          });
        }
        while (!drawing.load()) {}
        std::mt19937 rng(7);
        int bad = 0;
        for (int i = 0; i < 60 && bad < 2; ++i) {
          sleep_ns(rng() % 500000);
          std::string child_report;
          const int child = in_child(kRequestSeconds, child_draws_and_exits, &child_report);
          if (child != 0) {
            ++bad;
            out += "fork " + std::to_string(i) + ": " + describe_status(child) +
                   (child_report.empty() ? "" : ": ") + child_report + "\n";
          }
        }
        go = false;
        drawer.join();
        if (comer.joinable()) comer.join();
        return out.empty() ? 0 : 1;
      },
      &report);
  EXPECT_EQ(0, status) << describe_status(status) << "\n" << report;
}

// The calls that draw from the generator, each with its outputs in one buffer: 1 when it
// succeeded, 0 when it failed leaving the outputs (and capacities) as they were, -1 when it failed
// and changed a capacity.
struct DrawingCall {
  const char* name;
  size_t out_len;
  int (*call)(uint8_t* out);
};

const DrawingCall kDrawingCalls[] = {
    {"rand_fill_bytes", 32, [](uint8_t* out) { return rand_fill_bytes(out, 32); }},
    {"x25519_generate_private", 64,
     [](uint8_t* out) { return x25519_generate_private(out, out + 32); }},
    {"ed25519_keypair", 96, [](uint8_t* out) { return ed25519_keypair(out, out + 32); }},
    {"mlkem768 key generation", 1184 + 2400,
     [](uint8_t* out) {
       size_t ek_len = 1184, dk_len = 2400;
       if (mlkem_keygen_checked(kMlkem768Params, out, &ek_len, out + 1184, &dk_len) == 0) return 1;
       return ek_len == 1184 && dk_len == 2400 ? 0 : -1;
     }},
    {"mlkem768 encapsulation", 1088 + 32,
     [](uint8_t* out) {
       // The encapsulation key comes from a fixed seed: its generation draws nothing.
       static uint8_t ek[1184], dk[2400];
       uint8_t seed[64];
       std::memset(seed, 0x42, sizeof(seed));
       size_t ek_len = sizeof(ek), dk_len = sizeof(dk);
       if (mlkem_keygen_deterministic_checked(kMlkem768Params, ek, &ek_len, dk, &dk_len, seed) !=
           0) {
         return -1;
       }
       size_t ct_len = 1088, ss_len = 32;
       if (mlkem_encaps_checked(kMlkem768Params, out, &ct_len, out + 1088, &ss_len, ek) == 0) {
         return 1;
       }
       return ct_len == 1088 && ss_len == 32 ? 0 : -1;
     }},
};

struct Refusal {
  refusal::Mode mode;
  long n;        // kOne, kFromThenOn: the request (from 0); kSize: the size; kChance: the seed
  unsigned pct;  // kChance
  std::string name() const {
    switch (mode) {
      case refusal::kOne:
        return "request " + std::to_string(n) + " refused";
      case refusal::kFromThenOn:
        return "requests from " + std::to_string(n) + " on refused";
      case refusal::kSize:
        return "every " + std::to_string(n) + "-byte request refused";
      case refusal::kChance:
        return std::to_string(pct) + " % refused (seed " + std::to_string(n) + ")";
      default:
        return "nothing refused";
    }
  }
};

void arm(const Refusal& r) {
  refusal::made = false;
  refusal::granted_before = r.mode == refusal::kSize || r.mode == refusal::kChance ? 0 : r.n;
  refusal::refused_size = static_cast<size_t>(r.n);
  refusal::chance_state = static_cast<uint64_t>(r.n) * 0x9e3779b97f4a7c15u | 1;
  refusal::percent = r.pct;
  refusal::mode = r.mode;
}

// One row, in a child process: the call under the refusal fails (outputs untouched) or succeeds;
// with memory back, the next call succeeds and gives other output.
int refused_row(const DrawingCall& c, const Refusal& r, std::string& report) {
  std::vector<uint8_t> first(c.out_len, 0xa5), second(c.out_len, 0xa5);
  arm(r);
  const int got = c.call(first.data());
  refusal::mode = refusal::kOff;
  const bool untouched =
      std::all_of(first.begin(), first.end(), [](uint8_t x) { return x == 0xa5; });
  if (got == 0 && !untouched) report = "failed, but wrote its output";
  if (got == 1 && untouched) report = "succeeded without output";
  if (got != 0 && got != 1) report = "failed, but changed a capacity";
  if (!report.empty()) return 1;
  if (c.call(second.data()) != 1) {
    report = "the next call failed";
    return 1;
  }
  if (got == 1 && first == second) {
    report = "the next call repeated the output";
    return 1;
  }
  return 0;
}

enum class FirstRequest { kOfTheProcess, kOfAForkChild };

// The table for one call: its first use in a process in which nothing has drawn yet, or in a fork
// child whose parent has drawn in another thread (the child's thread makes its generator, and the
// seed source reseeds from the collector). The rows: each request the call makes refused once and
// refused from then on, every request of each size it asks for and of 48 bytes (the collector's
// output) refused, 40 % of requests refused at random. Returns the failed rows.
std::string refusal_table(const DrawingCall& c, FirstRequest at) {
  if (at == FirstRequest::kOfAForkChild) {
    std::thread([] {
      uint8_t b[32];
      rand_fill_bytes(b, sizeof(b));
    }).join();
  }
  std::string recorded;
  in_child(
      60,
      [&c](std::string& out) {
        std::vector<uint8_t> buf(c.out_len);
        refusal::recorded = 0;
        refusal::mode = refusal::kRecord;
        c.call(buf.data());
        refusal::mode = refusal::kOff;
        for (int i = 0; i < std::min(refusal::recorded.load(), refusal::kMaxRecorded); ++i) {
          out += std::to_string(refusal::recorded_sizes[i]) + " ";
        }
        return 0;
      },
      &recorded);
  std::vector<long> sizes;
  for (size_t at_char = 0; at_char < recorded.size();) {
    char* end = nullptr;
    sizes.push_back(std::strtol(recorded.c_str() + at_char, &end, 10));
    at_char = static_cast<size_t>(end - recorded.c_str()) + 1;
  }
  std::vector<Refusal> rows;
  for (long n = 0; n <= static_cast<long>(sizes.size()); ++n) {
    rows.push_back({refusal::kOne, n, 0});
    rows.push_back({refusal::kFromThenOn, n, 0});
  }
  std::vector<long> distinct = sizes;
  distinct.push_back(48);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (long size : distinct) rows.push_back({refusal::kSize, size, 0});
  for (long seed = 1; seed <= 12; ++seed) rows.push_back({refusal::kChance, seed, 40});
  std::string failures;
  for (const Refusal& r : rows) {
    std::string report;
    const int status = in_child(
        kRequestSeconds, [&](std::string& out) { return refused_row(c, r, out); }, &report);
    if (status != 0) {
      failures += std::string(c.name) + ", " + r.name() + ": " +
                  (report.empty() ? describe_status(status) : report) + "\n";
    }
  }
  if (sizes.empty()) failures += std::string(c.name) + ": its first call asked for no memory\n";
  return failures;
}

// Memory refused at the first request: the call fails with its outputs untouched or succeeds, and
// the next call works; the process never stops, whatever the collector is refused.
void expect_refusal_tables(FirstRequest first) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const DrawingCall& c : kDrawingCalls) {
    EXPECT_EXIT(
        {
          alarm(1200);
          const std::string failures = refusal_table(c, first);
          fputs(failures.c_str(), stderr);
          _exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST(RandMemoryDeathTest, RefusedAtTheFirstRequestOfTheProcess) {
  expect_refusal_tables(FirstRequest::kOfTheProcess);
}

TEST(RandMemoryDeathTest, RefusedAtTheFirstRequestOfAForkChild) {
  expect_refusal_tables(FirstRequest::kOfAForkChild);
}

// A thread whose slot store is refused (here: the process has no thread key left for the slots):
// the request fails with its output untouched, and the counters count the state it made and
// freed, each once.
TEST(RandMemoryDeathTest, RefusedSlotStoreKeepsTheCountersTrue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_key_t key;
        while (pthread_key_create(&key, nullptr) == 0) {}
        bool ok = true;
        for (int call = 0; call < 2; ++call) {
          const RandCounters before = rand_counters();
          uint8_t b[32];
          std::memset(b, 0xa5, sizeof(b));
          ok &= rand_fill_bytes(b, sizeof(b)) == 0;
          ok &= std::all_of(b, b + sizeof(b), [](uint8_t x) { return x == 0xa5; });
          const RandCounters after = rand_counters();
          ok &= after.thread_states_created - before.thread_states_created == 1;
          ok &= after.thread_states_freed - before.thread_states_freed == 1;
        }
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Main returning while new threads keep starting and drawing: exit status 0.
TEST(RandGeneratorDeathTest, ExitWhileThreadsDraw) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> go{true};
        auto spawner = [&go] {
          while (go.load()) {
            std::thread([] {
              uint8_t b[64];
              rand_fill_bytes(b, sizeof(b));
            }).detach();
            uint8_t b[16];
            rand_fill_bytes(b, sizeof(b));
          }
        };
        for (int i = 0; i < 4; ++i) std::thread(spawner).detach();
        usleep(20000);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Table 2 (the kernel source) when the VM generation device is reported; a change of its counter
// reseeds; the extra-entropy slot writes all 48 bytes, from RDRAND when the processor has it.
TEST(RandGeneratorDeathTest, KernelTableWithVmDetector) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ube_testing_override_vm(true, true, 7);
        bool ok = true;
        std::thread([&ok] {
          uint8_t b[32];
          rand_fill_bytes(b, sizeof(b));
          const rand_thread_state* s = rand_current_thread_state();
          ok &= s->source->methods->id == 2 && s->source->state == nullptr;
          ok &= s->source->methods->prediction_resistance == nullptr;
          uint8_t extra[48];
          std::memset(extra, 0xaa, sizeof(extra));
          ok &= s->source->methods->extra_entropy(s->source, extra) == 1;
          int tail_untouched = 1;
          for (int i = 32; i < 48; ++i) tail_untouched &= extra[i] == 0xaa;
          ok &= !tail_untouched;
          const uint64_t reseeds = s->reseeds;
          rand_fill_bytes(b, sizeof(b));
          ok &= s->reseeds == reseeds;
          ube_testing_override_vm(true, true, 8);
          rand_fill_bytes(b, sizeof(b));
          ok &= s->reseeds == reseeds + 1;
        }).join();
        ok &= rand_seed_source_seedings() == 0;  // no seed source with table 2
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without a fork detector detection is unavailable: every request reseeds, and trees mix kernel
// entropy into every seed.
TEST(RandGeneratorDeathTest, NoDetectorReseedsEveryRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ube_testing_disable_fork_detection(true);
        uint64_t g = 5;
        bool ok = ube_get_generation(&g) == 0 && g == 5 && ube_fork_generation() == 0;
        ube_testing_disable_fork_detection(false);
        ok &= ube_get_generation(&g) == 0;  // unavailable for good
        std::thread([&ok] {
          uint8_t b[16];
          for (int i = 0; i < 5; ++i) rand_fill_bytes(b, sizeof(b));
          ok &= rand_current_thread_state()->reseeds == 4;
        }).join();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RandGeneratorDeathTest, VmDetectorPresentButUnusable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ube_testing_override_vm(true, false, 0);
        uint32_t v = 9;
        uint64_t g = 0;
        const bool ok = ube_vm_generation(&v) == 0 && v == 0 && ube_vm_detector_present() == 1 &&
                        ube_get_generation(&g) == 0;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Rdrand, RefusedLengths) {
  uint8_t b[16];
  EXPECT_EQ(0, rdrand_fill(b, 12));
  EXPECT_EQ(0, rdrand_fill(b, 0));
  if (__builtin_cpu_supports("rdrnd")) {
    EXPECT_EQ(1, rdrand_fill(b, 16));
  }
}

// ---- the jitter collector -------------------------------------------------------------------

uint64_t g_fake_time = 0;
uint64_t stuck_time() { return 1000; }
uint64_t linear_time() { return g_fake_time += 100; }

TEST(Jitter, ReadsFullEntropyBlocksAndRefusesBadFlags) {
  EXPECT_EQ(0, jitter_entropy_init());
  EXPECT_EQ(nullptr, jitter_collector_alloc(0, 1));
  jitter_collector* c = jitter_collector_alloc(0, kJitterFlagDisableOnFailure);
  ASSERT_NE(nullptr, c);
  uint8_t a[48], b[48];
  ASSERT_EQ(48, jitter_read_entropy(c, a, 48));
  ASSERT_EQ(48, jitter_read_entropy(c, b, 48));
  EXPECT_NE(0, std::memcmp(a, b, 48));
  jitter_collector_free(c);
}

TEST(Jitter, StuckOrLinearTimeSourcesFailTheRead) {
  for (JitterTimeFn fn : {stuck_time, linear_time}) {
    jitter_testing_set_time_source(fn);
    if (fn == stuck_time) {
      EXPECT_NE(0, jitter_entropy_init());
    } else {
      EXPECT_EQ(0, jitter_entropy_init());
    }
    const JitterCounters before = jitter_counters();
    jitter_collector* c = jitter_collector_alloc(0, kJitterFlagDisableOnFailure);
    ASSERT_NE(nullptr, c);
    uint8_t out[48];
    std::memset(out, 0x5c, sizeof(out));
    EXPECT_LT(jitter_read_entropy(c, out, sizeof(out)), 0);
    for (uint8_t x : out) ASSERT_EQ(0x5c, x);  // no data returned
    const JitterCounters after = jitter_counters();
    EXPECT_GT(after.rct_failures + after.stuck_failures,
              before.rct_failures + before.stuck_failures);
    jitter_testing_set_time_source(nullptr);
    // Disabled for good by flag 32, even with a good time source again.
    EXPECT_LT(jitter_read_entropy(c, out, sizeof(out)), 0);
    jitter_collector_free(c);
  }
  // Without flag 32 the collector recovers through a new start-up test.
  jitter_testing_set_time_source(linear_time);
  jitter_collector* c = jitter_collector_alloc(0, 0);
  uint8_t out[48];
  EXPECT_LT(jitter_read_entropy(c, out, sizeof(out)), 0);
  jitter_testing_set_time_source(nullptr);
  EXPECT_EQ(48, jitter_read_entropy(c, out, sizeof(out)));
  jitter_collector_free(c);
}

// A read of one block needs no memory of its own; a longer read whose temporary is refused fails
// with kJitterNoMemory, writes nothing, and leaves the collector working (no health failure).
TEST(Jitter, ReadsWithoutMemoryOfTheirOwnOrFailForLackOfIt) {
  jitter_collector* c = jitter_collector_alloc(0, kJitterFlagDisableOnFailure);
  ASSERT_NE(nullptr, c);
  std::string report;
  const int status = in_child(
      60,
      [c](std::string& out) {
        uint8_t block[48];
        refusal::mode = refusal::kFromThenOn;
        refusal::granted_before = 0;
        refusal::made = false;
        const long one = jitter_read_entropy(c, block, sizeof(block));
        const bool asked = refusal::made;
        uint8_t longer[100];
        std::memset(longer, 0x5c, sizeof(longer));
        const long refused = jitter_read_entropy(c, longer, sizeof(longer));
        refusal::mode = refusal::kOff;
        const bool untouched =
            std::all_of(longer, longer + sizeof(longer), [](uint8_t x) { return x == 0x5c; });
        const long after = jitter_read_entropy(c, longer, sizeof(longer));
        out = "one block: " + std::to_string(one) + (asked ? " (asked for memory)" : "") +
              "; refused: " + std::to_string(refused) + (untouched ? "" : " (wrote)") +
              "; after: " + std::to_string(after);
        return one == 48 && !asked && refused == kJitterNoMemory && untouched && after == 100 ? 0
                                                                                              : 1;
      },
      &report);
  EXPECT_EQ(0, status) << describe_status(status) << ": " << report;
  jitter_collector_free(c);
}

// Only a collector that fails its health tests three reads in a row stops the process, with a line
// that says so; a reseed whose new collector gets no memory stops it with the memory line.
TEST(JitterDeathTest, SeedSourceStopsWithALine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        jitter_testing_set_time_source(linear_time);
        uint8_t b[16];
        rand_fill_bytes(b, sizeof(b));
      },
      "^orv-lc: the random generator's entropy collector failed its health tests\n$");
  EXPECT_DEATH(
      {
        uint8_t b[16];
        rand_fill_bytes(b, sizeof(b));
        if (fork() == 0) {
          jitter_testing_set_time_source(linear_time);
          refusal::granted_before = 0;
          refusal::mode = refusal::kFromThenOn;
          rand_fill_bytes(b, sizeof(b));  // reseeds up to the collector, which fails and is remade
          _exit(0);
        }
        int status = 0;
        wait(&status);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 3 : 0);
      },
      "^orv-lc: the random generator ran out of memory\n$");
}

// ---- kernel entropy under seccomp filters ---------------------------------------------------

enum class Filter { kAllowAll, kEnosys, kEagainNonblocking, kEperm };

bool install_filter(Filter f) {
  const uint32_t nr = SYS_getrandom;
  const uint32_t action = f == Filter::kEnosys  ? SECCOMP_RET_ERRNO | ENOSYS
                          : f == Filter::kEperm ? SECCOMP_RET_ERRNO | EPERM
                                                : SECCOMP_RET_ERRNO | EAGAIN;
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, f == Filter::kAllowAll ? 0xffffffffu : nr, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (f == Filter::kEagainNonblocking) {
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 1 /* GRND_NONBLOCK */, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

bool seccomp_usable() {
  const pid_t pid = fork();
  if (pid == 0) _exit(install_filter(Filter::kAllowAll) ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int count_urandom_fds(bool* all_cloexec) {
  int n = 0;
  *all_cloexec = true;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char link[256] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof(link) - 1) > 0 && std::string(link) == "/dev/urandom") {
      ++n;
      const int flags = fcntl(atoi(e->d_name), F_GETFD);
      *all_cloexec &= flags != -1 && (flags & FD_CLOEXEC) != 0;
    }
  }
  closedir(d);
  return n;
}

// ENOSYS: "/dev/urandom" is opened once, close-on-exec, and serves every request.
[[noreturn]] void enosys_child() {
  if (!install_filter(Filter::kEnosys)) _exit(3);
  uint8_t a[48], b[48];
  rand_os_fill(a, sizeof(a));
  rand_os_fill(b, sizeof(b));
  const int opp = os_entropy_fill_opportunistic(b, sizeof(b));
  bool cloexec = false;
  const int n = count_urandom_fds(&cloexec);
  _exit(n == 1 && cloexec && opp == 1 && std::memcmp(a, b, 48) != 0 ? 0 : 1);
}

// EAGAIN on non-blocking calls: zeros and 0 from the opportunistic fill; the notice once from the
// first waiting fill, which then succeeds.
[[noreturn]] void eagain_child() {
  if (!install_filter(Filter::kEagainNonblocking)) _exit(3);
  uint8_t b[48];
  std::memset(b, 0x33, sizeof(b));
  int ok = os_entropy_fill_opportunistic(b, sizeof(b)) == 0;
  for (uint8_t x : b) ok &= x == 0;
  rand_os_fill(b, sizeof(b));
  rand_os_fill(b, sizeof(b));
  _exit(ok ? 0 : 1);
}

// EPERM: the error is printed and the process aborts.
void eperm_child() {
  if (!install_filter(Filter::kEperm)) _exit(3);
  uint8_t b[48];
  rand_os_fill(b, sizeof(b));
}

TEST(KernelEntropyDeathTest, UnderSeccompFilters) {
  if (!seccomp_usable()) GTEST_SKIP() << "no seccomp filter can be installed here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(enosys_child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(eagain_child(), ::testing::ExitedWithCode(0),
              "^[^\n]*orv_lc_rand_test: getrandom indicates that the entropy pool has not been "
              "initialized\\. Rather than continue with poor entropy, this process will block "
              "until entropy is available\\.\n$");
  EXPECT_DEATH(eperm_child(), "^getrandom: Operation not permitted\n$");
}

// A destructor of the program that runs after the generator's exit handlers, on their thread, and
// draws: it cannot wait for the process to end as other threads do (it holds what they wait for),
// so the process stops, with a line that says why.
std::atomic<bool> g_draw_after_exit_handlers{false};
__attribute__((destructor(101))) void draw_after_exit_handlers() {
  if (!g_draw_after_exit_handlers.load()) return;
  uint8_t b[16];
  rand_fill_bytes(b, sizeof(b));
}

TEST(RandExitDeathTest, ADrawAfterTheExitHandlersOnTheirThreadStopsWithALine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        uint8_t b[16];
        rand_fill_bytes(b, sizeof(b));
        g_draw_after_exit_handlers = true;
        exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "orv-lc: a lock or once-initialisation failed: ");
}

}  // namespace
}  // namespace orv_lc
