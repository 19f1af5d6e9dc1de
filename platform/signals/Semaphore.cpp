/*
 * One atomic count doubles as the futex word. A post raises the count and wakes one sleeper; the
 * wait lowers it by compare-and-swap and sleeps only while it reads 0.
 */
#include "platform/signals/Semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Context: signal handler.
long futex(void* word, int op, int value, const timespec* timeout) {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

}  // namespace

void Semaphore::reset() { value_.store(0, std::memory_order_release); }

void Semaphore::post() {
  // A handler can interrupt code that is about to read errno, so the futex call must leave no
  // trace there.
  int saved = errno;
  value_.fetch_add(1, std::memory_order_acq_rel);
  futex(&value_, FUTEX_WAKE, 1, nullptr);
  errno = saved;
}

bool Semaphore::timedWait(long seconds, long nanoseconds) {
  auto take = [this] {
    int32_t value = value_.load(std::memory_order_acquire);
    while (value > 0) {
      if (value_.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  };
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long long total = static_cast<long long>(seconds) * 1000000000LL + nanoseconds;
  for (;;) {
    if (take()) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Measured from the start each time, so repeated wake-ups never stretch the total wait.
    long long left =
        total - ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec));
    if (left <= 0) return false;
    timespec timeout{static_cast<time_t>(left / 1000000000LL),
                     static_cast<long>(left % 1000000000LL)};
    // The kernel sleeps only if the word is still 0, so a post landing just after take() makes
    // this return at once and the loop retries.
    if (futex(&value_, FUTEX_WAIT, 0, &timeout) != 0 && (errno == EINTR || errno == ETIMEDOUT)) {
      // One last try, so that a post arriving together with the signal or timeout still counts.
      return take();
    }
  }
}

}  // namespace platform
