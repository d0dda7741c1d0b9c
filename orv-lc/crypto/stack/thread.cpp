// Locks, once-initialisation, thread-local slots and saturating reference counts on POSIX threads.
#include "internal/thread.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace orv_lc {
namespace {

// A lock or once operation that fails is a broken invariant (a thread that takes a lock it holds,
// as a draw from a destructor that runs after the random generator's exit handlers on their
// thread does): one line names it, then the process stops.
[[noreturn]] void stop(int error) {
  static const char kStart[] = "orv-lc: a lock or once-initialisation failed: ";
  const char* reason = strerror(error);
  (void)!write(STDERR_FILENO, kStart, sizeof(kStart) - 1);
  (void)!write(STDERR_FILENO, reason, strlen(reason));
  (void)!write(STDERR_FILENO, "\n", 1);
  std::abort();
}

inline void check(int result) {
  if (result != 0) stop(result);
}

OnceFlag g_key_once = ORV_LC_ONCE_INIT;
pthread_key_t g_key;
bool g_key_ok = false;
pthread_mutex_t g_destructors_lock = PTHREAD_MUTEX_INITIALIZER;
ThreadLocalDestructor g_destructors[kThreadLocalSlots];

void thread_exit(void* arg) {
  auto* slots = static_cast<void**>(arg);
  if (pthread_mutex_lock(&g_destructors_lock) != 0) return;
  ThreadLocalDestructor destructors[kThreadLocalSlots];
  for (int i = 0; i < kThreadLocalSlots; ++i) destructors[i] = g_destructors[i];
  pthread_mutex_unlock(&g_destructors_lock);
  for (int i = 0; i < kThreadLocalSlots; ++i) {
    if (destructors[i] != nullptr) destructors[i](slots[i]);
  }
  std::free(slots);
}

void create_key() { g_key_ok = pthread_key_create(&g_key, thread_exit) == 0; }

// The destructor table's mutex across fork(): held while the process forks, so that a child never
// starts with it held by a thread it does not have.
void destructors_fork_prepare() { pthread_mutex_lock(&g_destructors_lock); }
void destructors_fork_parent() { pthread_mutex_unlock(&g_destructors_lock); }
void destructors_fork_child() {
  pthread_mutex_unlock(&g_destructors_lock);
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  std::memcpy(static_cast<void*>(&g_destructors_lock), &fresh, sizeof(fresh));
}

__attribute__((constructor)) void destructors_fork_handlers() {
  check(pthread_atfork(destructors_fork_prepare, destructors_fork_parent, destructors_fork_child));
}

// Once words. 0: not run; kOnceDone: run. While `init` runs: kOnceRunning, the process's fork
// generation in the bits above the two low ones, and kOnceWaiters once a caller sleeps on the word.
// A fork child whose parent forked while another thread ran `init` finds the parent's generation in
// the word: that thread does not exist in the child, so the child runs `init` itself (the C
// library's pthread_once does the same; a sanitizer's replacement of it may not, and would leave the
// child waiting for ever).
constexpr int kOnceDone = -1;
constexpr int kOnceRunning = 1;
constexpr int kOnceWaiters = 2;
constexpr int kOnceGenerationMask = INT_MAX & ~3;
std::atomic<int> g_once_fork_generation{0};  // moves in every fork child

void once_fork_child() { g_once_fork_generation.fetch_add(4, std::memory_order_relaxed); }

__attribute__((constructor)) void once_fork_handlers() {
  check(pthread_atfork(nullptr, nullptr, once_fork_child));
}

long futex(int* word, int op, int value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

}  // namespace

void rwlock_init(RwLock* lock) { check(pthread_rwlock_init(lock, nullptr)); }
void rwlock_read_lock(RwLock* lock) { check(pthread_rwlock_rdlock(lock)); }
void rwlock_write_lock(RwLock* lock) { check(pthread_rwlock_wrlock(lock)); }
void rwlock_unlock_read(RwLock* lock) { check(pthread_rwlock_unlock(lock)); }
void rwlock_unlock_write(RwLock* lock) { check(pthread_rwlock_unlock(lock)); }
void rwlock_destroy(RwLock* lock) { pthread_rwlock_destroy(lock); }

void static_lock_read(StaticLock* lock) { check(pthread_rwlock_rdlock(lock)); }
void static_lock_write(StaticLock* lock) { check(pthread_rwlock_wrlock(lock)); }
void static_lock_unlock_read(StaticLock* lock) { check(pthread_rwlock_unlock(lock)); }
void static_lock_unlock_write(StaticLock* lock) { check(pthread_rwlock_unlock(lock)); }

void rwlock_reset_in_child(RwLock* lock) {
  const pthread_rwlock_t fresh = PTHREAD_RWLOCK_INITIALIZER;
  std::memcpy(static_cast<void*>(lock), &fresh, sizeof(fresh));
}
void static_lock_release_in_child(StaticLock* lock) {
  pthread_rwlock_unlock(lock);
  rwlock_reset_in_child(lock);
}

void run_once(OnceFlag* once, void (*init)()) {
  static_assert(sizeof(OnceFlag) == sizeof(int));
  int* word = reinterpret_cast<int*>(once);
  for (;;) {
    int seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (seen == kOnceDone) return;
    const int generation =
        g_once_fork_generation.load(std::memory_order_relaxed) & kOnceGenerationMask;
    if (seen == 0 || (seen & kOnceGenerationMask) != generation) {
      // Not run, or left running by a thread of the parent process.
      if (!__atomic_compare_exchange_n(word, &seen, generation | kOnceRunning, /*weak=*/false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
        continue;
      }
      init();
      if (__atomic_exchange_n(word, kOnceDone, __ATOMIC_RELEASE) & kOnceWaiters) {
        futex(word, FUTEX_WAKE_PRIVATE, INT_MAX);
      }
      return;
    }
    if (!(seen & kOnceWaiters)) {
      if (!__atomic_compare_exchange_n(word, &seen, seen | kOnceWaiters, /*weak=*/false,
                                       __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        continue;
      }
      seen |= kOnceWaiters;
    }
    futex(word, FUTEX_WAIT_PRIVATE, seen);  // returns at once if the word moved meanwhile
  }
}

void* thread_local_get(int slot) {
  run_once(&g_key_once, create_key);
  if (!g_key_ok) return nullptr;
  auto* slots = static_cast<void**>(pthread_getspecific(g_key));
  return slots == nullptr ? nullptr : slots[slot];
}

int thread_local_set(int slot, void* value, ThreadLocalDestructor destructor) {
  run_once(&g_key_once, create_key);
  if (!g_key_ok) {
    destructor(value);
    return 0;
  }
  auto* slots = static_cast<void**>(pthread_getspecific(g_key));
  if (slots == nullptr) {
    slots = static_cast<void**>(std::calloc(kThreadLocalSlots, sizeof(void*)));
    if (slots == nullptr || pthread_setspecific(g_key, slots) != 0) {
      std::free(slots);
      destructor(value);
      return 0;
    }
  }
  if (pthread_mutex_lock(&g_destructors_lock) != 0) {
    destructor(value);
    return 0;
  }
  g_destructors[slot] = destructor;
  pthread_mutex_unlock(&g_destructors_lock);
  slots[slot] = value;
  return 1;
}

void refcount_increment(RefCount* count) {
  RefCount expected = __atomic_load_n(count, __ATOMIC_SEQ_CST);
  while (expected != kRefCountMax) {
    if (__atomic_compare_exchange_n(count, &expected, expected + 1, /*weak=*/true, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return;
    }
  }
}

int refcount_decrement(RefCount* count) {
  RefCount expected = __atomic_load_n(count, __ATOMIC_SEQ_CST);
  for (;;) {
    if (expected == 0) std::abort();
    if (expected == kRefCountMax) return 0;
    if (__atomic_compare_exchange_n(count, &expected, expected - 1, /*weak=*/true, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return expected == 1;
    }
  }
}

}  // namespace orv_lc
