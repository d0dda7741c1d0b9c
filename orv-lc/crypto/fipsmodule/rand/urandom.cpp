// Kernel entropy: getrandom, with "/dev/urandom" on kernels without it. The first request that
// needs full-strength entropy waits until the kernel's pool is initialised.
#include <errno.h>
#include <fcntl.h>
#include <linux/random.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fipsmodule/rand/internal.hpp"
#include "internal/thread.hpp"

namespace orv_lc {

namespace {

// Fills buffers from the kernel, with the source picked once and used for the life of the process.
// os_entropy_fill runs getrandom_probe once to set g_entropy_method, then, if the caller wants
// full strength, entropy_pool_wait once to set g_pool_ready, and only then loops over getrandom or
// read. Both once flags guard the shared globals, and the probe must come first because the wait
// branches on its result. rand_os_fill aborts on failure, while the opportunistic form accepts a
// pool that is not ready.
enum class EntropyMethod { kUndetermined, kGetrandom, kUrandom };

OnceFlag g_entropy_probe_once = ORV_LC_ONCE_INIT;
OnceFlag g_entropy_wait_once = ORV_LC_ONCE_INIT;
EntropyMethod g_entropy_method = EntropyMethod::kUndetermined;
int g_urandom_fd = -1;
bool g_pool_ready = false;

constexpr unsigned kGrndNonblock = 1;  // GRND_NONBLOCK

// A state that the probe and the wait cannot leave behind: one line, then the process stops.
[[noreturn]] void entropy_inconsistent() {
  static const char kLine[] = "orv-lc: the kernel entropy state is inconsistent\n";
  fwrite(kLine, 1, sizeof(kLine) - 1, stderr);
  abort();
}

long sys_getrandom(void* buf, size_t len, unsigned flags) {
  return syscall(SYS_getrandom, buf, len, flags);
}

// Sleeps 10 ns, 100 ns, … (each ten times the last, capped just under a second).
void entropy_backoff(long* delay_ns) {
  // tv_nsec must stay below 1000000000 or nanosleep refuses it, so a delay of 100000000 is
  // followed by 999999999 instead of ten times itself.
  timespec ts{0, *delay_ns};
  nanosleep(&ts, nullptr);
  *delay_ns = *delay_ns >= 99999999 ? 999999999 : *delay_ns * 10;
}

// Asks for one byte without blocking and reads the answer: a byte means getrandom works and the
// pool is ready, EAGAIN means it works but the pool is not ready, and ENOSYS selects the device
// file.
void getrandom_probe() {
  uint8_t b;
  long r;
  do {
    r = sys_getrandom(&b, 1, kGrndNonblock);
  } while (r == -1 && errno == EINTR);
  if (r == 1) {
    g_entropy_method = EntropyMethod::kGetrandom;
    g_pool_ready = true;
    return;
  }
  if (r != -1) {
    perror("getrandom");
    abort();
  }
  if (errno == EAGAIN) {
    g_entropy_method = EntropyMethod::kGetrandom;
    return;
  }
  if (errno != ENOSYS) {
    perror("getrandom");
    abort();
  }
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY);
  } while (fd == -1 && errno == EINTR);
  if (fd < 0) {
    perror("failed to open /dev/urandom");
    abort();
  }
  const int flags = fcntl(fd, F_GETFD);
  if (flags == -1) {
    // Only ENOSYS is tolerated here; the descriptor is then used without the close-on-exec flag.
    if (errno != ENOSYS) {
      perror("failed to get flags from urandom fd");
      abort();
    }
  } else if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
    perror("failed to set FD_CLOEXEC on urandom fd");
    abort();
  }
  // Stays open from here on, since later fills and the entropy count query share this one
  // descriptor.
  g_urandom_fd = fd;
  g_entropy_method = EntropyMethod::kUrandom;
}

void entropy_pool_wait() {
  if (g_entropy_method == EntropyMethod::kGetrandom) {
    if (g_pool_ready) return;
    uint8_t b;
    long r;
    do {
      r = sys_getrandom(&b, 1, kGrndNonblock);
    } while (r == -1 && errno == EINTR);
    if (r == 1) {
      g_pool_ready = true;
      return;
    }
    if (r != -1 || errno != EAGAIN) {
      perror("getrandom");
      abort();
    }
    // getauxval gives 0 when the entry is absent, hence the null check below.
    const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    fprintf(stderr,
            "%s: getrandom indicates that the entropy pool has not been initialized. Rather than "
            "continue with poor entropy, this process will block until entropy is available.\n",
            path != nullptr ? path : "<unknown>");
    // Flag 0 makes getrandom itself block, so the backoff serves failed calls only: nine sleeps
    // between ten attempts, about 1.1 seconds in total.
    long delay = 10;
    for (int attempt = 0; attempt < 10; ++attempt) {
      do {
        r = sys_getrandom(&b, 1, 0);
      } while (r == -1 && errno == EINTR);
      if (r == 1) {
        g_pool_ready = true;
        return;
      }
      if (r != -1) break;
      if (attempt + 1 < 10) entropy_backoff(&delay);
    }
    perror("getrandom");
    abort();
  }
  if (g_entropy_method == EntropyMethod::kUrandom) {
    for (;;) {
      int count = 0;
      if (ioctl(g_urandom_fd, 0x80045200 /* RNDGETENTCNT */, &count) == -1) {
        static const char kMsg[] =
            "RNDGETENTCNT on /dev/urandom failed. We cannot determine if the kernel has enough "
            "entropy and must abort.\n";
        fwrite(kMsg, 1, sizeof(kMsg) - 1, stderr);
        abort();
      }
      // The count is in bits: 255 sleeps another quarter second and asks again, 256 ends the wait.
      if (count >= 256) break;
      static const char kMsg[] =
          "RNDGETENTCNT on /dev/urandom indicates that the entropy pool does not have enough "
          "entropy. Rather than continue with poor entropy, this process will block until entropy "
          "is available.\n";
      fwrite(kMsg, 1, sizeof(kMsg) - 1, stderr);
      timespec ts{0, 250000000};
      nanosleep(&ts, nullptr);
    }
    g_pool_ready = true;
    return;
  }
  entropy_inconsistent();
}

}  // namespace

// Returns 1 only once all len bytes are written; on 0 a prefix of out may already be filled.
int os_entropy_fill(uint8_t* out, size_t len, int wait_for_pool) {
  if (len == 0) return 1;
  run_once(&g_entropy_probe_once, getrandom_probe);
  if (g_entropy_method == EntropyMethod::kUndetermined) entropy_inconsistent();
  if (wait_for_pool) {
    run_once(&g_entropy_wait_once, entropy_pool_wait);
    if (!g_pool_ready) entropy_inconsistent();
  }
  // The probe can leave EAGAIN behind, which os_entropy_fill_opportunistic would take for a pool
  // that is not ready.
  errno = 0;
  int retries = 0;
  long delay = 10;
  while (len > 0) {
    long r;
    if (g_entropy_method == EntropyMethod::kUrandom) {
      r = read(g_urandom_fd, out, len);
    } else {
      r = sys_getrandom(out, len, wait_for_pool ? 0 : kGrndNonblock);
    }
    if (r == -1) {
      if (errno == EINTR) continue;
      // A non-waiting call gives up at once with errno intact for its caller; a waiting one fails
      // on the tenth error in a row, as progress resets the count.
      if (!wait_for_pool || retries >= 9) return 0;
      entropy_backoff(&delay);
      ++retries;
      continue;
    }
    if (r <= 0) return 0;
    out += r;
    len -= static_cast<size_t>(r);
    retries = 0;
    delay = 10;
  }
  return 1;
}

void rand_os_fill(uint8_t* out, size_t len) {
  if (!os_entropy_fill(out, len, 1)) {
    perror("entropy fill failed");
    abort();
  }
}

int os_entropy_fill_opportunistic(uint8_t* out, size_t len) {
  if (os_entropy_fill(out, len, 0)) return 1;
  if (errno == EAGAIN) {
    // Clears bytes that an earlier partial read may have stored, so a return of 0 leaves a defined
    // buffer.
    std::memset(out, 0, len);
    return 0;
  }
  perror("opportunistic entropy fill failed");
  abort();
}

int rand_os_seed_48(uint8_t out[48]) {
  // No failure to report: rand_os_fill either fills all 48 bytes or stops the process.
  rand_os_fill(out, 48);
  return 1;
}

}  // namespace orv_lc
