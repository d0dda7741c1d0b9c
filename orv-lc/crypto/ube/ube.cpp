// Fork and VM-snapshot detection folded into one generation number.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base.hpp"
#include "internal/thread.hpp"
#include "ube/internal.hpp"

namespace orv_lc {

namespace {

constexpr int kMadvWipeOnFork = 18;
const char* const kSysGenIdPath = "/dev/sysgenid";

// ---- testing switches ----
StaticLock g_fork_switch_lock = ORV_LC_STATIC_LOCK_INIT;
bool g_fork_disabled = false;
// The flag and its value share a lock so that a reader gets a matching pair.
StaticLock g_fork_override_lock = ORV_LC_STATIC_LOCK_INIT;
bool g_fork_override = false;
uint64_t g_fork_override_value = 0;
StaticLock g_vm_override_lock = ORV_LC_STATIC_LOCK_INIT;
bool g_vm_override = false;
bool g_vm_override_usable = false;
uint32_t g_vm_override_value = 0;

// ---- fork detector ----
OnceFlag g_fork_once = ORV_LC_ONCE_INIT;
StaticLock g_fork_lock = ORV_LC_STATIC_LOCK_INIT;
// Byte 0 is 1 once this process has taken note of its page, and 0 after a fork has wiped it.
// Volatile because the kernel changes it without the compiler's knowledge. Null means there is no
// detector.
volatile uint8_t* g_fork_page = nullptr;
// Real generations start at 1, which leaves 0 free to mean "no detector".
uint64_t g_fork_generation = 0;

// Each early return leaves g_fork_page null, which fork_generation_real reports as 0.
void ube_fork_detect_setup() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // A page mapped at address zero would look like "no detector" to the null test, so it is given
  // back.
  if (p == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    munmap(p, static_cast<size_t>(page));
    return;
  }
  // Only a kernel that validates advice values can be trusted to have honoured the real one.
  if (madvise(p, static_cast<size_t>(page), -1) == 0 ||
      madvise(p, static_cast<size_t>(page), kMadvWipeOnFork) != 0) {
    munmap(p, static_cast<size_t>(page));
    return;
  }
  g_fork_page = static_cast<volatile uint8_t*>(p);
  g_fork_page[0] = 1;
  g_fork_generation = 1;
}

// The usual path needs only the read lock. A wiped page needs the write lock, and since a POSIX
// read lock cannot be upgraded it is released first, which leaves a gap for other threads.
uint64_t fork_generation_real() {
  run_once(&g_fork_once, ube_fork_detect_setup);
  if (g_fork_page == nullptr) return 0;
  static_lock_read(&g_fork_lock);
  if (g_fork_page[0] == 1) {
    const uint64_t g = g_fork_generation;
    static_lock_unlock_read(&g_fork_lock);
    return g;
  }
  static_lock_unlock_read(&g_fork_lock);
  static_lock_write(&g_fork_lock);
  // Checked again because another thread may have handled the wipe in that gap. If two threads
  // both saw 0, the first moves the generation from 1 to 2 and the second must return 2, not count
  // the same fork again.
  if (g_fork_page[0] == 0) {
    g_fork_page[0] = 1;
    g_fork_generation = g_fork_generation == UINT64_MAX ? 1 : g_fork_generation + 1;
  }
  const uint64_t g = g_fork_generation;
  static_lock_unlock_write(&g_fork_lock);
  return g;
}

// ---- VM generation detector ----
enum class VmState { kAbsent, kUnusable, kMapped };
OnceFlag g_vm_once = ORV_LC_ONCE_INIT;
// Written only inside the once call and constant afterwards, so readers that have passed run_once
// need no lock.
VmState g_vm_state = VmState::kAbsent;
const volatile uint32_t* g_vm_counter = nullptr;

void ube_vm_detect_setup() {
  g_vm_state = VmState::kAbsent;
  struct stat st;
  if (stat(kSysGenIdPath, &st) != 0) return;
  // Set before the open, so that a device which exists but cannot be opened or mapped is told
  // apart from an absent one.
  g_vm_state = VmState::kUnusable;
  const int fd = open(kSysGenIdPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(nullptr, sizeof(uint32_t), PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed. It is shared, so the counter's changes
  // show through it, and it is kept for the life of the process.
  close(fd);
  if (p == MAP_FAILED) return;
  g_vm_counter = static_cast<const volatile uint32_t*>(p);
  g_vm_state = VmState::kMapped;
}

// ---- UBE state ----
OnceFlag g_ube_once = ORV_LC_ONCE_INIT;
// Apart from g_ube_once because ube_state_init marks unavailability while g_ube_once is still
// running; reusing that flag would make the thread wait for itself.
OnceFlag g_unavailable_once = ORV_LC_ONCE_INIT;
StaticLock g_ube_lock = ORV_LC_STATIC_LOCK_INIT;
bool g_ube_unavailable = false;
uint64_t g_cached_fork = 0;
uint32_t g_cached_vm = 0;
uint64_t g_ube_generation = 0;

// Nothing sets this back, so one failed reading turns detection off for the rest of the process,
// and for children forked later.
void ube_set_unavailable() { g_ube_unavailable = true; }
void ube_mark_unavailable() { run_once(&g_unavailable_once, ube_set_unavailable); }

// The first readings become the baseline that belongs to generation 0; only later differences from
// them count as events.
void ube_state_init() {
  g_ube_generation = 0;
  g_cached_fork = ube_fork_generation();
  const int vm_ok = ube_vm_generation(&g_cached_vm);
  if (g_cached_fork == 0 || !vm_ok) ube_mark_unavailable();
}

bool ube_read(uint64_t* fork, uint32_t* vm) {
  *fork = ube_fork_generation();
  if (*fork == 0 || !ube_vm_generation(vm)) {
    ube_mark_unavailable();
    return false;
  }
  return true;
}

}  // namespace

// The disable switch wins over the override, and the override over the real page. Each lock is
// released before the next is taken.
uint64_t ube_fork_generation() {
  static_lock_read(&g_fork_switch_lock);
  const bool disabled = g_fork_disabled;
  static_lock_unlock_read(&g_fork_switch_lock);
  if (disabled) return 0;
  static_lock_read(&g_fork_override_lock);
  const bool overridden = g_fork_override;
  const uint64_t value = g_fork_override_value;
  static_lock_unlock_read(&g_fork_override_lock);
  if (overridden) return value;
  return fork_generation_real();
}

int ube_vm_generation(uint32_t* out) {
  static_lock_read(&g_vm_override_lock);
  const bool overridden = g_vm_override, usable = g_vm_override_usable;
  const uint32_t value = g_vm_override_value;
  static_lock_unlock_read(&g_vm_override_lock);
  if (overridden) {
    *out = usable ? value : 0;
    return usable ? 1 : 0;
  }
  run_once(&g_vm_once, ube_vm_detect_setup);
  switch (g_vm_state) {
    case VmState::kMapped:
      *out = *g_vm_counter;
      return 1;
    // An absent device is a success with a constant 0, so fork detection alone is enough to keep
    // the combined generation available.
    case VmState::kAbsent:
      *out = 0;
      return 1;
    case VmState::kUnusable:
      break;
  }
  *out = 0;
  return 0;
}

int ube_vm_detector_present() {
  static_lock_read(&g_vm_override_lock);
  const bool overridden = g_vm_override;
  static_lock_unlock_read(&g_vm_override_lock);
  if (overridden) return 1;
  run_once(&g_vm_once, ube_vm_detect_setup);
  return g_vm_state != VmState::kAbsent ? 1 : 0;
}

// Compares fresh readings with the cached pair. While nothing has changed, callers share the read
// lock and get the stored number; a difference sends them to the write lock to advance it.
int ube_get_generation(uint64_t* out) {
  if (out == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  run_once(&g_ube_once, ube_state_init);
  if (g_ube_unavailable) return 0;
  uint64_t fork;
  uint32_t vm;
  if (!ube_read(&fork, &vm)) return 0;
  static_lock_read(&g_ube_lock);
  if (fork == g_cached_fork && vm == g_cached_vm) {
    *out = g_ube_generation;
    static_lock_unlock_read(&g_ube_lock);
    return 1;
  }
  static_lock_unlock_read(&g_ube_lock);
  static_lock_write(&g_ube_lock);
  // Read again under the write lock, because the earlier values may be older than what another
  // thread has just cached. Comparing those would put the cache back and count one event several
  // times.
  if (!ube_read(&fork, &vm)) {
    static_lock_unlock_write(&g_ube_lock);
    return 0;
  }
  if (fork != g_cached_fork || vm != g_cached_vm) {
    g_cached_fork = fork;
    g_cached_vm = vm;
    // One step however many readings moved: fork 1 to 2 together with VM 5 to 6 adds 1.
    ++g_ube_generation;
  }
  *out = g_ube_generation;
  static_lock_unlock_write(&g_ube_lock);
  return 1;
}

// In the order the detectors nest them: the UBE lock is held while the fork and VM readings take
// theirs.
StaticLock* const kUbeLocks[] = {&g_ube_lock, &g_fork_switch_lock, &g_fork_override_lock,
                                 &g_fork_lock, &g_vm_override_lock};

// Holding every lock for writing means no other thread is halfway through an update when memory is
// copied. Taking them in table order matches ube_get_generation, which holds the UBE lock while it
// takes the others.
void ube_fork_prepare() {
  for (StaticLock* lock : kUbeLocks) static_lock_write(lock);
}

void ube_fork_parent() {
  for (int i = static_cast<int>(sizeof(kUbeLocks) / sizeof(kUbeLocks[0])) - 1; i >= 0; --i) {
    static_lock_unlock_write(kUbeLocks[i]);
  }
}

// Only the locks are dealt with here. The wiped page is noticed at the child's next reading, which
// then advances the fork generation.
void ube_fork_child() {
  for (StaticLock* lock : kUbeLocks) static_lock_release_in_child(lock);
}

// A call to ube_get_generation while this is on marks detection unavailable for good; switching it
// off again does not undo that.
void ube_testing_disable_fork_detection(bool disabled) {
  static_lock_write(&g_fork_switch_lock);
  g_fork_disabled = disabled;
  static_lock_unlock_write(&g_fork_switch_lock);
}

// An override of 0 reads as "no detector", with the same lasting effect on ube_get_generation.
void ube_testing_override_fork_generation(bool enabled, uint64_t value) {
  static_lock_write(&g_fork_override_lock);
  g_fork_override = enabled;
  g_fork_override_value = value;
  static_lock_unlock_write(&g_fork_override_lock);
}

// While enabled, the real device is not consulted. With `usable` false a reading gives 0 and
// fails, whatever `value` is.
void ube_testing_override_vm(bool enabled, bool usable, uint32_t value) {
  static_lock_write(&g_vm_override_lock);
  g_vm_override = enabled;
  g_vm_override_usable = usable;
  g_vm_override_value = value;
  static_lock_unlock_write(&g_vm_override_lock);
}

}  // namespace orv_lc
