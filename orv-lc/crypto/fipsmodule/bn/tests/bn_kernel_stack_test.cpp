// Stack use of the Montgomery kernels: how deep each kernel's frame reaches for a given width, and
// that a frame larger than a page meets a guard page before anything below it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fipsmodule/bn/tests/bn_test_util.hpp"

namespace orv_lc::bn_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr uint8_t kPaint = 0xa5;
constexpr size_t kPage = 4096;

// Operands of one kernel call: a random odd modulus, two values and a power table.
struct KernelArgs {
  unsigned num;
  std::vector<BN_ULONG> a, b, n, r, table_storage;
  BN_ULONG* table;
  BN_ULONG n0[2];
  explicit KernelArgs(unsigned words) : num(words) {
    Rng rng(words);
    a.resize(words);
    b.resize(words);
    n.resize(words);
    r.resize(words);
    rng.fill(a.data(), words);
    rng.fill(b.data(), words);
    rng.fill(n.data(), words);
    n[0] |= 1;
    n[words - 1] |= 1ULL << 63;
    a[words - 1] >>= 1;
    b[words - 1] >>= 1;
    n0[0] = rng.next() | 1;
    n0[1] = 0;
    table_storage.resize(32 * static_cast<size_t>(words) + 8);
    table = reinterpret_cast<BN_ULONG*>((reinterpret_cast<uintptr_t>(table_storage.data()) + 63) &
                                        ~static_cast<uintptr_t>(63));
    for (uint32_t k = 0; k < 32; k++) bn_table5_scatter(b.data(), words, table, k);
  }
};

struct Kernel {
  const char* name;
  bool (*applies)(unsigned num);
  void (*run)(KernelArgs& k);
};

bool any_width(unsigned num) { return num >= 2; }
bool four_way(unsigned num) { return num >= 8 && num % 4 == 0; }
bool eight_way(unsigned num) { return num >= 8 && num % 8 == 0; }
bool four_way_adx(unsigned num) { return four_way(num) && cpu_has(2, 0x80100); }
bool eight_way_adx(unsigned num) { return eight_way(num) && cpu_has(2, 0x80100); }
bool any_width_adx3(unsigned num) { return num >= 2 && cpu_has(2, 0x80108); }
bool eight_way_adx3(unsigned num) { return eight_way(num) && cpu_has(2, 0x80108); }
bool eight_way_adx3_avx2(unsigned num) { return eight_way_adx3(num) && cpu_has(2, 0x20); }

const Kernel kKernels[] = {
    {"mul_plain", any_width,
     [](KernelArgs& k) {
       bn_mont_mul_plain(k.r.data(), k.a.data(), k.b.data(), k.n.data(), k.n0, k.num);
     }},
    {"mul4_plain", four_way,
     [](KernelArgs& k) {
       bn_mont_mul4_plain(k.r.data(), k.a.data(), k.b.data(), k.n.data(), k.n0, k.num);
     }},
    {"mul4_mulx", four_way_adx,
     [](KernelArgs& k) {
       bn_mont_mul4_mulx(k.r.data(), k.a.data(), k.b.data(), k.n.data(), k.n0, k.num);
     }},
    {"sqr8_plain", eight_way,
     [](KernelArgs& k) { bn_mont_sqr8(k.r.data(), k.a.data(), 0, k.n.data(), k.n0, k.num); }},
    {"sqr8_mulx", eight_way_adx,
     [](KernelArgs& k) { bn_mont_sqr8(k.r.data(), k.a.data(), 1, k.n.data(), k.n0, k.num); }},
    {"gathered_plain", any_width,
     [](KernelArgs& k) {
       bn_mont_mul_gathered_path(k.r.data(), k.a.data(), k.table, k.n.data(), k.n0, k.num, 7,
                                 false);
     }},
    {"gathered_adx", any_width_adx3,
     [](KernelArgs& k) {
       bn_mont_mul_gathered_path(k.r.data(), k.a.data(), k.table, k.n.data(), k.n0, k.num, 7, true);
     }},
    {"power5_plain", eight_way,
     [](KernelArgs& k) {
       bn_mont_power5_path(k.r.data(), k.a.data(), k.table, k.n.data(), k.n0, k.num, 7, false);
     }},
    {"power5_adx", eight_way_adx3,
     [](KernelArgs& k) {
       bn_mont_power5_path(k.r.data(), k.a.data(), k.table, k.n.data(), k.n0, k.num, 7, true);
     }},
    {"power5_adx_avx2", eight_way_adx3_avx2,
     [](KernelArgs& k) {
       bn_mont_power5_path(k.r.data(), k.a.data(), k.table, k.n.data(), k.n0, k.num, 7, true, true);
     }},
    {"gather", any_width, [](KernelArgs& k) { bn_table5_gather(k.r.data(), k.num, k.table, 7); }},
};

// ---- depth: the deepest byte a call overwrote on a painted thread stack ----------------------

constexpr size_t kThreadStack = 256 * 1024;

struct ThreadCall {
  const Kernel* kernel;
  KernelArgs* args;
  uint8_t* stack_low;
  uintptr_t frame;
};

// Paints the thread's stack from its low end up to a little below this function's own frame,
// wiping out whatever the thread's start-up left there. No calls, no instrumentation.
__attribute__((noinline, no_sanitize_address)) void paint_below_here(uint8_t* stack_low) {
  auto* top = static_cast<uint8_t*>(__builtin_frame_address(0)) - 512;
  for (volatile uint8_t* p = stack_low; p < top; ++p) *p = kPaint;
}

__attribute__((noinline)) void* run_on_thread(void* p) {
  auto* call = static_cast<ThreadCall*>(p);
  paint_below_here(call->stack_low);
  call->frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  call->kernel->run(*call->args);
  __asm__ volatile("" ::: "memory");
  return nullptr;
}

// Bytes between the frame that called the kernel and the deepest stack byte the call overwrote.
size_t stack_depth(const Kernel& kernel, KernelArgs& args) {
  void* mem =
      mmap(nullptr, kThreadStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) std::abort();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, kThreadStack);
  ThreadCall call{&kernel, &args, static_cast<uint8_t*>(mem), 0};
  pthread_t thread;
  if (pthread_create(&thread, &attr, run_on_thread, &call) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  const auto* bytes = static_cast<const uint8_t*>(mem);
  size_t low = 0;
  while (low < kThreadStack && bytes[low] == kPaint) low++;
  munmap(mem, kThreadStack);
  uintptr_t deepest = reinterpret_cast<uintptr_t>(mem) + low;
  return deepest < call.frame ? call.frame - deepest : 0;
}

// A kernel keeps its temporaries within 2 num words plus 320 bytes (and their alignment); the
// allowance covers the call frames themselves (about 1 KiB at most in an optimised build, four
// times that with the sanitizer's redzones). Either stays far below the 16 KiB that one
// fixed-size scratch for the largest modulus would take.
TEST(BnKernelStack, DepthFollowsWidth) {
  const size_t allowance = kAddressSanitizer ? 8192 : 2048;
  for (unsigned num : {2u, 3u, 8u, 12u, 16u, 64u, 1024u}) {
    KernelArgs args(num);
    for (const Kernel& kernel : kKernels) {
      if (!kernel.applies(num)) continue;
      size_t depth = stack_depth(kernel, args);
      size_t bound = 2 * sizeof(BN_ULONG) * num + 320 + allowance;
      EXPECT_LE(depth, bound) << kernel.name << " num " << num;
    }
  }
}

// ---- probing: a frame of several pages first touches the guard page below the stack ----------
//
// Layout: [sentinel, painted][guard page, no access][stack]. The kernel runs on the stack with
// less room than its frame, so its frame reaches past the guard page into the sentinel. A frame
// touched page by page from the top faults on the guard page before anything lands in the
// sentinel; one that is written from its bottom up scribbles over the sentinel first.

sigjmp_buf g_fault_jump;
volatile uintptr_t g_fault_addr;
ucontext_t g_main_ctx, g_kernel_ctx;
const Kernel* g_probe_kernel;
KernelArgs* g_probe_args;

void on_fault(int, siginfo_t* info, void*) {
  g_fault_addr = reinterpret_cast<uintptr_t>(info->si_addr);
  siglongjmp(g_fault_jump, 1);
}

void run_probe_kernel() { g_probe_kernel->run(*g_probe_args); }

// Exit status of the child: 0 fault on the guard page with the sentinel intact; 1 the call
// returned; 2 fault elsewhere; 3 sentinel overwritten.
int probe_child(const Kernel& kernel, KernelArgs& args) {
  const size_t sentinel = 64 * 1024, room = 2 * kPage;
  const size_t size = sentinel + kPage + room;
  auto* mem = static_cast<uint8_t*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mem == MAP_FAILED) return 10;
  std::memset(mem, kPaint, size);
  uint8_t* guard = mem + sentinel;
  if (mprotect(guard, kPage, PROT_NONE) != 0) return 11;

  static uint8_t alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  if (sigaltstack(&ss, nullptr) != 0 || sigaction(SIGSEGV, &sa, nullptr) != 0) return 12;

  g_probe_kernel = &kernel;
  g_probe_args = &args;
  getcontext(&g_kernel_ctx);
  g_kernel_ctx.uc_stack.ss_sp = guard + kPage;
  g_kernel_ctx.uc_stack.ss_size = room;
  g_kernel_ctx.uc_link = &g_main_ctx;
  makecontext(&g_kernel_ctx, run_probe_kernel, 0);
  volatile int status = 1;
  if (sigsetjmp(g_fault_jump, 1) == 0) {
    swapcontext(&g_main_ctx, &g_kernel_ctx);
  } else {
    uintptr_t at = g_fault_addr;
    bool on_guard =
        at >= reinterpret_cast<uintptr_t>(guard) && at < reinterpret_cast<uintptr_t>(guard) + kPage;
    status = on_guard ? 0 : 2;
  }
  for (size_t i = 0; i < sentinel; i++) {
    if (mem[i] != kPaint) return 3;
  }
  return status;
}

TEST(BnKernelStack, LargeFramesMeetTheGuardPageFirst) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own stack handling gets in the way";
  const unsigned num = 1024;  // frames of about 16 KiB
  KernelArgs args(num);
  for (const Kernel& kernel : kKernels) {
    if (!kernel.applies(num) || std::string(kernel.name) == "gather") continue;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(probe_child(kernel, args));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << kernel.name << " status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << kernel.name;
  }
}

}  // namespace
}  // namespace orv_lc::bn_test
