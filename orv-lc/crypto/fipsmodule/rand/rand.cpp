// The per-thread random generator and its entropy sources.
//
// Every thread has its own CTR-DRBG (thread-local slot 5), seeded from an entropy source chosen once
// per thread: table 1, a per-thread tree CTR-DRBG fed by the process-wide seed source (itself fed by
// the CPU-jitter collector), or table 2, the kernel, on hosts with the VM generation counter. Kernel
// entropy is the extra input of every reseed, RDRAND the prediction-resistance input of every
// request, and every level reseeds when the UBE generation moves. Every failure stops the process
// after one line on standard error, but for memory that runs out while a thread's generator, its
// tree or the seed source is first made: the request then fails (0), nothing is kept, and the next
// request tries again. Where memory runs out later (a collector replaced at a reseed), the line is
// "orv-lc: the random generator ran out of memory". Memory refused to the collector is never taken
// for a failed health test; only a collector that fails its health tests three reads in a row
// stops the process for that reason.
//
// The seed source is made, its collector started and read once, without any lock held (that takes
// milliseconds); it is published under its lock, and a thread that finds another's published
// first frees its own.
//
// fork(): the atfork handlers take the list lock, the seed-source lock, the override lock and the
// detectors' locks (in that order, the order in which requests nest them) before the process
// forks and release them in the parent and in the child, where they are made anew together with
// the clear lock of every listed state and the count of tree users: in the child no other thread
// exists to release what it held.
//
// Process exit: once the exit handlers start, a thread that would create or reseed a tree (or fetch
// a seed from one) waits until the process ends, so that the handlers never free the seed source
// or rewrite a tree under a thread that is using it.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "fipsmodule/rand/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "jitter/jitter.hpp"
#include "ube/internal.hpp"

namespace orv_lc {

namespace {

constexpr uint64_t kRandThreadReseedInterval = 4096;
constexpr uint64_t kRandSeedSourceInterval = 0x1000000;
constexpr uint64_t kRandTreeInterval = 0x100000;
constexpr unsigned kRandJitterFlags = kJitterFlagDisableOnFailure;  // 32

std::atomic<uint64_t> g_rand_states_created{0}, g_rand_states_freed{0}, g_rand_thread_reseeds{0},
    g_rand_tree_reseeds{0}, g_rand_seed_reseeds{0}, g_rand_jitter_reads{0};

// The list of every thread's state.
StaticLock g_rand_list_lock = ORV_LC_STATIC_LOCK_INIT;
rand_thread_state* g_rand_list_head = nullptr;

// The process-wide seed source, made at the first demand and published under its lock.
StaticLock g_rand_seed_lock = ORV_LC_STATIC_LOCK_INIT;
OnceFlag g_rand_refresh_once = ORV_LC_ONCE_INIT;
rand_tree* g_rand_seed_source = nullptr;

// Exit gate: the handlers hold g_rand_exit_gate for writing for good and raise g_rand_exiting;
// tree users register in g_rand_tree_users first and wait on the gate once the flag is up.
StaticLock g_rand_exit_gate = ORV_LC_STATIC_LOCK_INIT;
std::atomic<bool> g_rand_exiting{false};
std::atomic<int> g_rand_tree_users{0};

// Tables and the testing override.
OnceFlag g_rand_tree_methods_once = ORV_LC_ONCE_INIT;
OnceFlag g_rand_os_methods_once = ORV_LC_ONCE_INIT;
RAND_ENTROPY_METHODS g_rand_tree_methods;
RAND_ENTROPY_METHODS g_rand_os_methods;
StaticLock g_rand_override_lock = ORV_LC_STATIC_LOCK_INIT;
const RAND_ENTROPY_METHODS* g_rand_override = nullptr;

bool rand_has_rdrand() { return (cpu_word(1) >> 30) & 1u; }

// The lines the generator writes to standard error before it stops the process.
constexpr char kRandNoMemory[] = "orv-lc: the random generator ran out of memory\n";
constexpr char kRandHealthFailed[] =
    "orv-lc: the random generator's entropy collector failed its health tests\n";
constexpr char kRandNoTimer[] =
    "orv-lc: the random generator's entropy collector found no advancing timer\n";
constexpr char kRandSourceFailed[] = "orv-lc: the random generator's entropy source failed\n";
constexpr char kRandDrbgRefused[] = "orv-lc: the random generator's CTR-DRBG refused its input\n";
constexpr char kRandDuplicated[] =
    "orv-lc: the random generator's state was duplicated while it was in use\n";
constexpr char kRandNoOutput[] = "orv-lc: random bytes were asked for without an output buffer\n";
constexpr char kRandNoInput[] = "orv-lc: random bytes were asked for with a null caller input\n";
constexpr char kRandInconsistent[] = "orv-lc: the random generator's state is inconsistent\n";

// One line, then the process stops.
template <size_t N>
[[noreturn]] void rand_stop(const char (&line)[N]) {
  (void)!write(STDERR_FILENO, line, N - 1);
  abort();
}

// Blocks for the rest of the process.
[[noreturn]] void rand_wait_for_exit() {
  static_lock_read(&g_rand_exit_gate);
  rand_stop(kRandInconsistent);  // the gate is never released
}

struct TreeUse {
  TreeUse() {
    g_rand_tree_users.fetch_add(1, std::memory_order_seq_cst);
    if (g_rand_exiting.load(std::memory_order_seq_cst)) {
      g_rand_tree_users.fetch_sub(1, std::memory_order_seq_cst);
      rand_wait_for_exit();
    }
  }
  ~TreeUse() { g_rand_tree_users.fetch_sub(1, std::memory_order_seq_cst); }
  TreeUse(const TreeUse&) = delete;
  TreeUse& operator=(const TreeUse&) = delete;
};

// A collector, or null when there is no memory for one.
jitter_collector* rand_jitter_create() {
  if (jitter_entropy_init() != 0) rand_stop(kRandNoTimer);
  return jitter_collector_alloc(0, kRandJitterFlags);
}

// 48 bytes from the seed source's collector: up to three reads, a new collector after each read
// that failed its health tests; the third such read stops the process. False when memory for the
// read or for a new collector was refused (in the second case the tree is left without one).
bool rand_jitter_read(rand_tree* tree, uint8_t out[48]) {
  if (tree->jitter == nullptr) rand_stop(kRandInconsistent);
  for (int attempt = 0;; ++attempt) {
    g_rand_jitter_reads.fetch_add(1, std::memory_order_relaxed);
    const long got = jitter_read_entropy(tree->jitter, out, 48);
    if (got == 48) return true;
    if (got == kJitterNoMemory) return false;
    if (attempt == 2) rand_stop(kRandHealthFailed);
    jitter_collector_free(tree->jitter);
    tree->jitter = rand_jitter_create();
    if (tree->jitter == nullptr) return false;
  }
}

void rand_seed_source_free(rand_tree* tree) {
  jitter_collector_free(tree->jitter);
  mem_wipe(tree, sizeof(*tree));
  mem_free(tree);
}

// A new seed source, its collector read once, or null when memory for it was refused (nothing is
// kept). Called without any lock held.
rand_tree* rand_seed_source_make() {
  auto* tree = static_cast<rand_tree*>(mem_alloc_zeroed(sizeof(rand_tree)));
  if (tree == nullptr) return nullptr;
  tree->global = 1;
  tree->reseed_interval = kRandSeedSourceInterval;
  uint64_t gen = 0;
  tree->ube_generation = ube_get_generation(&gen) ? gen : 0;
  tree->jitter = rand_jitter_create();
  uint8_t seed[48];
  if (tree->jitter == nullptr || !rand_jitter_read(tree, seed)) {
    rand_seed_source_free(tree);
    return nullptr;
  }
  if (!ctr_drbg_instantiate(&tree->drbg, seed, nullptr, 0)) rand_stop(kRandDrbgRefused);
  tree->seedings = 1;
  mem_wipe(seed, sizeof(seed));
  return tree;
}

void rand_seed_source_refresh() {
  static_lock_write(&g_rand_seed_lock);
  if (rand_tree* seed = g_rand_seed_source; seed != nullptr) {
    if (!seed->global) rand_stop(kRandInconsistent);
    uint8_t buf[48];
    os_entropy_fill_opportunistic(buf, sizeof(buf));
    if (!ctr_drbg_reseed(&seed->drbg, buf, nullptr, 0)) rand_stop(kRandDrbgRefused);
    ++seed->seedings;
    mem_wipe(buf, sizeof(buf));
  }
  static_lock_unlock_write(&g_rand_seed_lock);
}

int rand_entropy_return_one(rand_entropy_source*) { return 1; }
void rand_kernel_refresh(rand_entropy_source*) {}
void rand_kernel_release(rand_entropy_source*) {}
int rand_kernel_seed_slot(rand_entropy_source*, uint8_t out[48]) { return rand_os_seed_48(out); }
int rand_kernel_extra_slot(rand_entropy_source*, uint8_t out[48]) {
  rand_os_fill(out, 48);
  return 1;
}
int rand_rdrand_extra_slot(rand_entropy_source*, uint8_t out[48]) { return rdrand_fill(out, 48); }

void rand_build_tree_methods() {
  g_rand_tree_methods = {rand_tree_init,
                         rand_tree_refresh,
                         rand_tree_release,
                         rand_tree_seed_slot,
                         rand_kernel_extra_slot,
                         rand_has_rdrand() ? rdrand_32_bytes : nullptr,
                         1};
}

void rand_build_os_methods() {
  g_rand_os_methods = {rand_entropy_return_one,
                       rand_kernel_refresh,
                       rand_kernel_release,
                       rand_kernel_seed_slot,
                       rand_has_rdrand() ? rand_rdrand_extra_slot : rand_kernel_seed_slot,
                       nullptr,
                       2};
}

void rand_reseed_tree(rand_tree* tree) {
  uint8_t seed[48];
  if (tree->global) {
    if (!rand_jitter_read(tree, seed)) rand_stop(kRandNoMemory);
    g_rand_seed_reseeds.fetch_add(1, std::memory_order_relaxed);
  } else {
    static_lock_write(&g_rand_seed_lock);
    if (g_rand_seed_source == nullptr) rand_stop(kRandInconsistent);
    rand_tree_get_seed(g_rand_seed_source, seed);
    static_lock_unlock_write(&g_rand_seed_lock);
    g_rand_tree_reseeds.fetch_add(1, std::memory_order_relaxed);
  }
  if (!ctr_drbg_reseed(&tree->drbg, seed, nullptr, 0)) rand_stop(kRandDrbgRefused);
  mem_wipe(seed, sizeof(seed));
  ++tree->seedings;
}

void rand_state_link(rand_thread_state* s) {
  static_lock_write(&g_rand_list_lock);
  s->prev = nullptr;
  s->next = g_rand_list_head;
  if (g_rand_list_head != nullptr) g_rand_list_head->prev = s;
  g_rand_list_head = s;
  static_lock_unlock_write(&g_rand_list_lock);
}

void rand_fetch_seed(rand_entropy_source* src, uint8_t seed[48], uint8_t extra[48],
                     bool* has_extra) {
  if (src->methods->seed(src, seed) != 1) rand_stop(kRandSourceFailed);
  *has_extra = src->methods->extra_entropy != nullptr;
  if (*has_extra && src->methods->extra_entropy(src, extra) != 1) rand_stop(kRandSourceFailed);
}

// The thread's generator, or null when there is no memory for it (nothing is kept).
rand_thread_state* rand_state_create() {
  auto* s = static_cast<rand_thread_state*>(mem_alloc_zeroed(sizeof(rand_thread_state)));
  if (s == nullptr) return nullptr;
  s->source = rand_entropy_source_create();
  if (s->source == nullptr) {
    mem_free(s);
    return nullptr;
  }
  rwlock_init(&s->clear_lock);
  // Counted as created before the store: a refused store hands it to rand_thread_state_free, which
  // counts it freed.
  g_rand_states_created.fetch_add(1, std::memory_order_relaxed);
  if (!thread_local_set(kThreadLocalRand, s, rand_thread_state_free)) return nullptr;  // s is freed
  uint8_t seed[48], extra[48];
  bool has_extra = false;
  {
    TreeUse use;
    rand_fetch_seed(s->source, seed, extra, &has_extra);
  }
  if (!ctr_drbg_instantiate(&s->drbg, seed, has_extra ? extra : nullptr, has_extra ? 48 : 0)) {
    rand_stop(kRandDrbgRefused);
  }
  s->generate_calls = 0;
  s->reseeds = 0;
  uint64_t gen = 0;
  s->ube_generation = ube_get_generation(&gen) ? gen : 0;
  mem_wipe(seed, sizeof(seed));
  mem_wipe(extra, sizeof(extra));
  rand_state_link(s);
  return s;
}

void rand_clear_all_at_exit() {
  static_lock_write(&g_rand_list_lock);
  for (rand_thread_state* s = g_rand_list_head; s != nullptr; s = s->next) {
    rwlock_write_lock(&s->clear_lock);
    ctr_drbg_clear(&s->drbg);
  }
  for (rand_thread_state* s = g_rand_list_head; s != nullptr; s = s->next) {
    if (s->source != nullptr && s->source->methods->refresh != nullptr) {
      s->source->methods->refresh(s->source);
    }
  }
  // No lock is released: requests wait until the process ends.
}

void rand_seed_source_free_at_exit() {
  static_lock_write(&g_rand_seed_lock);
  if (rand_tree* seed = g_rand_seed_source; seed != nullptr) {
    if (!seed->global) rand_stop(kRandInconsistent);
    rand_seed_source_free(seed);
    g_rand_seed_source = nullptr;
  }
  static_lock_unlock_write(&g_rand_seed_lock);
}

__attribute__((destructor)) void rand_exit_handlers() {
  // Close the gate, then let every thread that is inside a tree leave it.
  static_lock_write(&g_rand_exit_gate);
  g_rand_exiting.store(true, std::memory_order_seq_cst);
  while (g_rand_tree_users.load(std::memory_order_seq_cst) != 0) sched_yield();
  rand_seed_source_free_at_exit();
  rand_clear_all_at_exit();
}

// fork(): see the top of the file. The clear locks need not be taken: a thread holds its own only
// while it generates, and the child never uses another thread's state but to wipe it at exit.
void rand_fork_prepare() {
  static_lock_write(&g_rand_list_lock);
  static_lock_write(&g_rand_seed_lock);
  static_lock_write(&g_rand_override_lock);
  ube_fork_prepare();
}

void rand_fork_parent() {
  ube_fork_parent();
  static_lock_unlock_write(&g_rand_override_lock);
  static_lock_unlock_write(&g_rand_seed_lock);
  static_lock_unlock_write(&g_rand_list_lock);
}

void rand_fork_child() {
  ube_fork_child();
  static_lock_release_in_child(&g_rand_override_lock);
  static_lock_release_in_child(&g_rand_seed_lock);
  for (rand_thread_state* s = g_rand_list_head; s != nullptr; s = s->next) {
    rwlock_reset_in_child(&s->clear_lock);
  }
  static_lock_release_in_child(&g_rand_list_lock);
  g_rand_tree_users.store(0, std::memory_order_seq_cst);
}

__attribute__((constructor)) void rand_fork_handlers() {
  if (pthread_atfork(rand_fork_prepare, rand_fork_parent, rand_fork_child) != 0) {
    rand_stop(kRandNoMemory);
  }
}

}  // namespace

const RAND_ENTROPY_METHODS* rand_tree_methods() {
  run_once(&g_rand_tree_methods_once, rand_build_tree_methods);
  return &g_rand_tree_methods;
}

const RAND_ENTROPY_METHODS* rand_os_methods() {
  run_once(&g_rand_os_methods_once, rand_build_os_methods);
  return &g_rand_os_methods;
}

rand_entropy_source* rand_entropy_source_create() {
  auto* src = static_cast<rand_entropy_source*>(mem_alloc_zeroed(sizeof(rand_entropy_source)));
  if (src == nullptr) return nullptr;
  static_lock_read(&g_rand_override_lock);
  const RAND_ENTROPY_METHODS* m = g_rand_override;
  static_lock_unlock_read(&g_rand_override_lock);
  if (m == nullptr) m = ube_vm_detector_present() ? rand_os_methods() : rand_tree_methods();
  src->methods = m;
  if (m == nullptr || m->initialise == nullptr || m->refresh == nullptr || m->release == nullptr ||
      m->seed == nullptr || m->initialise(src) != 1) {
    mem_free(src);
    return nullptr;
  }
  return src;
}

// 0 when there is no memory for the tree or the seed source.
int rand_tree_init(rand_entropy_source* source) {
  if (source == nullptr) rand_stop(kRandInconsistent);
  TreeUse use;
  auto* tree = static_cast<rand_tree*>(mem_alloc_zeroed(sizeof(rand_tree)));
  if (tree == nullptr) return 0;
  static_lock_read(&g_rand_seed_lock);
  const bool published = g_rand_seed_source != nullptr;
  static_lock_unlock_read(&g_rand_seed_lock);
  rand_tree* made = nullptr;
  if (!published) {
    made = rand_seed_source_make();
    if (made == nullptr) {
      mem_free(tree);
      return 0;
    }
  }
  uint8_t seed[48];
  static_lock_write(&g_rand_seed_lock);
  if (g_rand_seed_source == nullptr) {
    g_rand_seed_source = made;
    made = nullptr;
  }
  if (g_rand_seed_source == nullptr) rand_stop(kRandInconsistent);
  rand_tree_get_seed(g_rand_seed_source, seed);
  static_lock_unlock_write(&g_rand_seed_lock);
  if (made != nullptr) rand_seed_source_free(made);  // another thread's was published first
  if (!ctr_drbg_instantiate(&tree->drbg, seed, nullptr, 0)) rand_stop(kRandDrbgRefused);
  tree->seedings = 1;
  mem_wipe(seed, sizeof(seed));
  tree->global = 0;
  tree->reseed_interval = kRandTreeInterval;
  uint64_t gen = 0;
  if (ube_get_generation(&gen)) {
    tree->protection = 1;
    tree->ube_generation = gen;
  } else {
    tree->protection = 0;
    tree->ube_generation = 0;
  }
  source->state = tree;
  return 1;
}

void rand_tree_get_seed(rand_tree* tree, uint8_t out[48]) {
  uint64_t gen = 0;
  if (ube_get_generation(&gen)) {
    if (gen != tree->ube_generation) {
      tree->ube_generation = gen;
      rand_reseed_tree(tree);
    } else if (tree->drbg.reseed_counter > tree->reseed_interval) {
      rand_reseed_tree(tree);
    }
  } else if (tree->drbg.reseed_counter > tree->reseed_interval) {
    rand_reseed_tree(tree);
  }
  uint8_t additional[32];
  size_t additional_len = 0;
  if (!tree->global && !tree->protection) {
    rand_os_fill(additional, sizeof(additional));
    additional_len = sizeof(additional);
  }
  if (!ctr_drbg_generate(&tree->drbg, out, 48, additional, additional_len)) {
    rand_stop(kRandDrbgRefused);
  }
  mem_wipe(additional, sizeof(additional));
}

int rand_tree_seed_slot(rand_entropy_source* source, uint8_t out[48]) {
  if (source == nullptr || out == nullptr) rand_stop(kRandInconsistent);
  rand_tree_get_seed(static_cast<rand_tree*>(source->state), out);
  return 1;
}

void rand_tree_refresh(rand_entropy_source* source) {
  if (source == nullptr) rand_stop(kRandInconsistent);
  run_once(&g_rand_refresh_once, rand_seed_source_refresh);
  auto* tree = static_cast<rand_tree*>(source->state);
  if (tree == nullptr) return;
  if (tree->global) rand_stop(kRandInconsistent);
  uint8_t buf[48];
  os_entropy_fill_opportunistic(buf, sizeof(buf));
  if (!ctr_drbg_reseed(&tree->drbg, buf, nullptr, 0)) rand_stop(kRandDrbgRefused);
  ++tree->seedings;
  mem_wipe(buf, sizeof(buf));
}

void rand_tree_release(rand_entropy_source* source) {
  if (source == nullptr) rand_stop(kRandInconsistent);
  if (auto* tree = static_cast<rand_tree*>(source->state); tree != nullptr) {
    mem_wipe(tree, sizeof(*tree));
    mem_free(tree);
  }
  source->state = nullptr;
}

void rand_thread_state_free(void* p) {
  auto* s = static_cast<rand_thread_state*>(p);
  if (s == nullptr) return;
  static_lock_write(&g_rand_list_lock);
  if (s->prev != nullptr) {
    s->prev->next = s->next;
  } else if (g_rand_list_head == s) {
    g_rand_list_head = s->next;
  }
  if (s->next != nullptr) s->next->prev = s->prev;
  static_lock_unlock_write(&g_rand_list_lock);
  if (s->source != nullptr) {
    s->source->methods->release(s->source);
    mem_wipe(s->source, sizeof(*s->source));
    mem_free(s->source);
  }
  rwlock_destroy(&s->clear_lock);
  mem_wipe(s, sizeof(*s));
  mem_free(s);
  g_rand_states_freed.fetch_add(1, std::memory_order_relaxed);
}

int rand_bytes_with_input(int slot, uint8_t* out, size_t len, const uint8_t input[32],
                          int use_input) {
  if (len == 0) return 1;
  auto* s = static_cast<rand_thread_state*>(thread_local_get(slot));
  bool fresh = false;
  if (s == nullptr) {
    s = rand_state_create();
    if (s == nullptr) return 0;  // no memory for the thread's generator
    fresh = true;
  }
  if (out == nullptr) rand_stop(kRandNoOutput);
  bool must_reseed = false;
  if (!fresh) {
    uint64_t gen = 0;
    if (ube_get_generation(&gen)) {
      if (gen != s->ube_generation) {
        s->ube_generation = gen;
        must_reseed = true;
      }
    } else {
      must_reseed = true;
    }
  }
  uint8_t pr[32] = {};
  size_t pr_len = 0;
  rand_entropy_source* src = s->source;
  if (src->methods->prediction_resistance != nullptr) {
    if (src->methods->prediction_resistance(src, pr) != 1) rand_stop(kRandSourceFailed);
    pr_len = 32;
  }
  if (use_input) {
    if (input == nullptr) rand_stop(kRandNoInput);
    for (int i = 0; i < 32; ++i) pr[i] ^= input[i];
    pr_len = 32;
  }
  rwlock_read_lock(&s->clear_lock);
  bool first = true;
  while (len > 0) {
    const size_t todo = len < kCtrDrbgMaxGenerate ? len : kCtrDrbgMaxGenerate;
    if ((first && must_reseed) || s->generate_calls + 1 > kRandThreadReseedInterval) {
      rwlock_unlock_read(&s->clear_lock);
      uint8_t seed[48], extra[48];
      bool has_extra = false;
      {
        TreeUse use;
        rand_fetch_seed(src, seed, extra, &has_extra);
      }
      rwlock_read_lock(&s->clear_lock);
      if (!ctr_drbg_reseed(&s->drbg, seed, has_extra ? extra : nullptr, has_extra ? 48 : 0)) {
        rand_stop(kRandDrbgRefused);
      }
      ++s->reseeds;
      s->generate_calls = 0;
      g_rand_thread_reseeds.fetch_add(1, std::memory_order_relaxed);
      mem_wipe(seed, sizeof(seed));
      mem_wipe(extra, sizeof(extra));
    }
    if (!ctr_drbg_generate(&s->drbg, out, todo, first ? pr : nullptr, first ? pr_len : 0)) {
      rand_stop(kRandDrbgRefused);
    }
    ++s->generate_calls;
    out += todo;
    len -= todo;
    first = false;
  }
  mem_wipe(pr, sizeof(pr));
  uint64_t gen = 0;
  if (ube_get_generation(&gen) && gen != s->ube_generation) rand_stop(kRandDuplicated);
  rwlock_unlock_read(&s->clear_lock);
  return 1;
}

int rand_fill_bytes(uint8_t* out, size_t len) {
  return rand_bytes_with_input(kThreadLocalRand, out, len, nullptr, 0);
}

int rand_fill_bytes_with_input(uint8_t* out, size_t len, const uint8_t input[32]) {
  if (input == nullptr) rand_stop(kRandNoInput);
  return rand_bytes_with_input(kThreadLocalRand, out, len, input, 1);
}

void rand_testing_override_methods(const RAND_ENTROPY_METHODS* methods) {
  static_lock_write(&g_rand_override_lock);
  g_rand_override = methods;
  static_lock_unlock_write(&g_rand_override_lock);
}

RandCounters rand_counters() {
  return {g_rand_states_created.load(), g_rand_states_freed.load(), g_rand_thread_reseeds.load(),
          g_rand_tree_reseeds.load(),   g_rand_seed_reseeds.load(), g_rand_jitter_reads.load()};
}

const rand_thread_state* rand_current_thread_state() {
  return static_cast<const rand_thread_state*>(thread_local_get(kThreadLocalRand));
}

uint64_t rand_seed_source_seedings() {
  static_lock_read(&g_rand_seed_lock);
  const uint64_t n = g_rand_seed_source != nullptr ? g_rand_seed_source->seedings : 0;
  static_lock_unlock_read(&g_rand_seed_lock);
  return n;
}

}  // namespace orv_lc
