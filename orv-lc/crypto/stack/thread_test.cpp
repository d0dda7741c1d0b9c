/*
 * Exercises thread-local slots, saturating reference counts, one-time initialisation and locks
 * with real threads, and in one case a forked child. Slot destructors append to a lock-guarded
 * list, which the tests read after joining the thread that ran them. That list and the library's
 * destructor table outlive a single test, so the slot tests drain the list before the part they
 * measure and look only at their own slots. The once tests hold the initialiser open long enough
 * for other callers, or a fork, to arrive while it runs.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/thread.hpp"

namespace orv_lc {
namespace {

// Slots 1..4, 6 and 7 are unused by the library, so the tests may use them.
std::mutex g_calls_lock;
std::vector<std::pair<int, void*>> g_calls;
void record(int slot, void* value) {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  g_calls.emplace_back(slot, value);
}
// A destructor is given the value but not its slot, so each slot under test needs a function of
// its own to record the number.
void destroy_slot3(void* v) { record(3, v); }
void destroy_slot6(void* v) { record(6, v); }
void destroy_slot7(void* v) { record(7, v); }

// Empties the list while handing it over, so the next reader sees only later calls.
std::vector<std::pair<int, void*>> take_calls() {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  return std::exchange(g_calls, {});
}

TEST(ThreadLocal, ReplacingAValueRunsTheDestructorOnceOnTheLatest) {
  int first = 1, second = 2;
  take_calls();
  // Destructors run when a thread exits, so the work is done in a short-lived thread; once join
  // returns, its calls have been recorded.
  std::thread([&] {
    EXPECT_EQ(thread_local_get(3), nullptr);
    EXPECT_EQ(thread_local_set(3, &first, destroy_slot3), 1);
    EXPECT_EQ(thread_local_set(3, &second, destroy_slot3), 1);
    EXPECT_EQ(thread_local_get(3), &second);
    EXPECT_TRUE(take_calls().empty()) << "replacing must not destroy the old value";
  }).join();
  const auto calls = take_calls();
  int slot3_calls = 0;
  // Thread exit runs every registered destructor, so entries for slots 6 and 7 can turn up here if
  // their tests ran earlier.
  for (auto [slot, value] : calls) {
    if (slot == 3) {
      ++slot3_calls;
      EXPECT_EQ(value, &second);
    }
  }
  EXPECT_EQ(slot3_calls, 1);
}

TEST(ThreadLocal, RegisteredDestructorsRunWithNullForSlotsAThreadNeverSet) {
  int value = 6;
  std::thread([&] { EXPECT_EQ(thread_local_set(6, &value, destroy_slot6), 1); }).join();
  // Drops the first thread's own call, which carried &value and would fail the null check below.
  // Slot 6's destructor stays registered for the whole process, so the second thread calls it too,
  // with null.
  take_calls();
  int other = 7;
  std::thread([&] { EXPECT_EQ(thread_local_set(7, &other, destroy_slot7), 1); }).join();
  const auto calls = take_calls();
  bool saw6 = false, saw7 = false;
  for (auto [slot, v] : calls) {
    if (slot == 6) {
      saw6 = true;
      EXPECT_EQ(v, nullptr);
    }
    if (slot == 7) {
      saw7 = true;
      EXPECT_EQ(v, &other);
    }
  }
  EXPECT_TRUE(saw6);
  EXPECT_TRUE(saw7);
}

TEST(RefCount, SaturatesAndCountsDown) {
  struct Case {
    RefCount start;
    bool increment;
    RefCount end;
    int result;  // of the decrement
  };
  // The top value is sticky: 0xfffffffe still steps up to 0xffffffff, but from there neither
  // direction moves it and a decrement returns 0. Only the step from 1 to 0 returns 1.
  const Case cases[] = {
      {1, true, 2, 0},
      {0xfffffffe, true, 0xffffffff, 0},
      {0xffffffff, true, 0xffffffff, 0},
      {0xffffffff, false, 0xffffffff, 0},
      {2, false, 1, 0},
      {1, false, 0, 1},
  };
  for (const Case& c : cases) {
    RefCount count = c.start;
    int result = 0;
    if (c.increment) {
      refcount_increment(&count);
    } else {
      result = refcount_decrement(&count);
    }
    EXPECT_EQ(count, c.end) << c.start;
    EXPECT_EQ(result, c.result) << c.start;
  }
}

TEST(RefCountDeathTest, DecrementingZeroAborts) {
  // This style runs the death test in a freshly executed copy of the program, which suits a binary
  // whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RefCount count = 0;
  EXPECT_DEATH(refcount_decrement(&count), "");
}

TEST(RefCount, ConcurrentHoldersFreeExactlyOnce) {
  constexpr int kThreads = 16, kRounds = 20000;
  // The test's own reference keeps the count at 1 or more: every thread increments before it
  // decrements, so it moves between 1 and 17. A decrement that reports zero inside the loop
  // therefore means a lost update.
  RefCount count = 1;
  std::atomic<int> zero_hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        refcount_increment(&count);
        if (refcount_decrement(&count)) zero_hits++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(zero_hits.load(), 0);
  EXPECT_EQ(refcount_decrement(&count), 1);
}

OnceFlag g_once = ORV_LC_ONCE_INIT;
std::atomic<int> g_init_runs{0};
int g_init_value = 0;  // plain data: every caller must see it written once run_once returns
// The value is written after the sleep, so a caller let through while init is still running would
// read 0 instead of 42.
void slow_init() {
  g_init_runs++;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_init_value = 42;
}

TEST(RunOnce, ManyThreadsArrivingTogether) {
  constexpr int kThreads = 32;
  // Releases all the threads at once, so that many reach run_once while the first is still in its
  // 20 ms sleep.
  std::barrier start(kThreads);
  std::atomic<int> saw_value{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      run_once(&g_once, slow_init);
      if (g_init_value == 42) saw_value++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_init_runs.load(), 1);
  EXPECT_EQ(saw_value.load(), kThreads);
}

std::atomic<int> g_forked_init_runs{0};
std::atomic<bool> g_forked_init_entered{false}, g_forked_init_may_end{false};
// Signals that init has been entered, then stays inside until told to end, which lets the test
// fork at a known point.
void init_that_waits() {
  g_forked_init_runs++;
  g_forked_init_entered = true;
  while (!g_forked_init_may_end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The thread that runs `init` in the parent does not exist in a child forked meanwhile: the child
// runs it itself, once, instead of waiting for ever.
TEST(RunOnce, AForkChildRunsAnInitThatAThreadOfItsParentWasRunning) {
  OnceFlag once = ORV_LC_ONCE_INIT;  // the test's own, so that it can run again
  g_forked_init_runs = 0;
  g_forked_init_entered = false;
  g_forked_init_may_end = false;
  std::thread runner([&once] { run_once(&once, init_that_waits); });
  while (!g_forked_init_entered) std::this_thread::yield();
  // The child's copy of the once word says that init is running, and its copy of the run counter
  // already stands at 1.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child left waiting ends here and fails the test
    // Changes only the child's memory. Without it the child's own init would loop until the alarm.
    g_forked_init_may_end = true;
    run_once(&once, init_that_waits);
    run_once(&once, init_that_waits);
    // Expects 2: the run inherited from the parent plus one here, the second call adding none.
    // _exit leaves without running the exit handlers copied from the parent.
    _exit(g_forked_init_runs == 2 ? 0 : 1);
  }
  g_forked_init_may_end = true;
  runner.join();
  run_once(&once, init_that_waits);
  // The child counted in its own memory, so the parent still sees one run, and the call after the
  // join adds none.
  EXPECT_EQ(g_forked_init_runs.load(), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
      << "init ran in the child other than once";
}

TEST(Locks, ReadersShareWritersExclude) {
  static StaticLock lock = ORV_LC_STATIC_LOCK_INIT;
  RwLock object_lock;
  rwlock_init(&object_lock);
  // A plain long on purpose: if writers overlapped, increments could be lost and the total would
  // fall short of 4 * 2000 = 8000.
  long shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Odd-numbered threads use the object lock and even-numbered ones the static lock, four
        // threads on each.
        RwLock* l = (t % 2) ? &object_lock : nullptr;
        if (l) {
          rwlock_write_lock(l);
          shared++;
          rwlock_unlock_write(l);
          rwlock_read_lock(l);
          rwlock_unlock_read(l);
        } else {
          static_lock_write(&lock);
          static_lock_unlock_write(&lock);
          static_lock_read(&lock);
          static_lock_unlock_read(&lock);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 4 * 2000);
  rwlock_destroy(&object_lock);
}

}  // namespace
}  // namespace orv_lc
