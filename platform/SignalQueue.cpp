// The signal event queue on a pipe. The write end is non-blocking, so a handler never waits;
// a post is one int, below PIPE_BUF, so reads always see whole numbers.
#include "platform/SignalQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

constexpr int kHighestSignal = 64;

std::atomic<int> gReadEnd{-1};
std::atomic<int> gWriteEnd{-1};
// Indexed by the signal number itself, so slot 0 stays unused and the highest signal, 64, still
// has a slot.
std::atomic<bool> gRegistered[kHighestSignal + 1];

// A handler reads these atomics. One built on a lock could deadlock when the signal interrupts the
// thread holding that lock.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

int createSignalQueue() {
  int existing = gReadEnd.load(std::memory_order_acquire);
  if (existing >= 0) return existing;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Only the write end changes; the read end keeps blocking, which lets waitForSignal sleep until
  // a number arrives.
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  gWriteEnd.store(ends[1], std::memory_order_release);
  int expected = -1;
  if (!gReadEnd.compare_exchange_strong(expected, ends[0], std::memory_order_acq_rel)) {
    // Another thread made the queue first; keep its pipe.
    close(ends[0]);
    close(ends[1]);
    return expected;
  }
  return ends[0];
}

int applySignalQueueChange(int queue, const SignalQueueChange& change) {
  if (queue < 0 || queue != gReadEnd.load(std::memory_order_acquire)) return -1;
  if (change.signal < 1 || change.signal > kHighestSignal) return -1;
  // Any action other than Add clears the flag, and postSignal then ignores that signal. Numbers
  // already in the pipe are still delivered.
  gRegistered[change.signal].store(change.action == SignalQueueAction::Add,
                                   std::memory_order_release);
  return 0;
}

bool isSignalRegistered(int signal) {
  if (signal < 1 || signal > kHighestSignal) return false;
  return gRegistered[signal].load(std::memory_order_acquire);
}

// The interrupted code may be about to read errno, so the value from before the write is put back.
void postSignal(int signal) {
  if (!isSignalRegistered(signal)) return;
  int fd = gWriteEnd.load(std::memory_order_acquire);
  if (fd < 0) return;
  int savedErrno = errno;
  // Only an interrupted write is retried. A full pipe fails with EAGAIN, which ends the loop and
  // drops this signal.
  while (write(fd, &signal, sizeof signal) < 0 && errno == EINTR) {
  }
  errno = savedErrno;
}

int waitForSignal(int queue) {
  if (queue < 0) return -1;
  int signal = 0;
  size_t got = 0;
  while (got < sizeof signal) {
    ssize_t n = read(queue, reinterpret_cast<char*>(&signal) + got, sizeof signal - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return -1;  // closed, or not a queue at all
    }
  }
  return signal;
}

// Returns 0 when the signal carries no sender.
pid_t signalSender(const siginfo_t* info) {
  if (info == nullptr) return 0;
  switch (info->si_code) {
    case SI_USER:
    case SI_QUEUE:
    case SI_TKILL:
    case SI_MESGQ:
      return info->si_pid;
    default:
      return 0;  // the union holds timer or fault fields here, not a process id
  }
}

// Builds the path by hand and uses only open, read and close, avoiding stdio and the heap. A
// failed open leaves an empty string and returns 0.
size_t readProcessName(pid_t pid, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (pid <= 0) return 0;
  char path[32] = "/proc/";
  char digits[16];
  int count = 0;
  // Digits come out lowest first: 1234 is stored as 4, 3, 2, 1, and the next loop copies them
  // backwards to give "/proc/1234/comm".
  for (pid_t rest = pid; rest > 0 && count < 16; rest /= 10) digits[count++] = '0' + rest % 10;
  size_t at = 6;
  while (count > 0) path[at++] = digits[--count];
  for (const char* tail = "/comm"; *tail; ++tail) path[at++] = *tail;
  path[at] = '\0';

  int savedErrno = errno;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return 0;
  }
  size_t length = 0;
  // One byte is kept for the terminator, so a longer name is cut and a size of 1 reads nothing.
  while (length + 1 < size) {
    ssize_t n = read(fd, buffer + length, size - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  while (length > 0 && buffer[length - 1] == '\n') --length;
  buffer[length] = '\0';
  errno = savedErrno;
  return length;
}

}  // namespace platform
