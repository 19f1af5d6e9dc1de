// Thread enumeration and counted suspension by kernel thread id.
// A suspended thread sits in the handler of ZCR_THREAD_SUSPEND_SIGNAL, waiting on a futex of its
// own slot until its count is back to 0. Slots live in a fixed table keyed by thread id; a thread
// suspends itself by waiting on its slot directly, without the signal.
#include "platform/Threads.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"

namespace platform {
namespace {

// How long a suspend waits for the target's handler to acknowledge.
constexpr long kAcknowledgeBoundNs = 500L * 1000 * 1000;
constexpr size_t kSlotCount = 1024;

// One futex word per thread: the suspension count in the low half, the number of runs of the
// thread parked in a wait in the high half. A parked run leaves only by a compare-and-swap from a
// word with count 0, so a suspension counted in between always keeps it parked.
constexpr uint32_t kCountMask = 0xFFFF;
constexpr uint32_t kParkedOne = 0x10000;

struct Slot {
  std::atomic<uint32_t> thread{0};
  std::atomic<uint32_t> state{0};         // futex word: count | parked << 16
  std::atomic<uint32_t> acknowledged{0};  // futex word: bumped by every handler run
};

Slot gSlots[kSlotCount];

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

long futex(void* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

void futexWakeAll(void* word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

Slot* findSlot(ThreadId thread) {
  for (Slot& slot : gSlots) {
    if (slot.thread.load(std::memory_order_acquire) == thread) return &slot;
  }
  return nullptr;
}

// The thread's slot, claiming a free one (or one whose thread is neither counted nor parked)
// when it has none yet.
Slot* slotFor(ThreadId thread) {
  if (Slot* slot = findSlot(thread)) return slot;
  for (Slot& slot : gSlots) {
    uint32_t expected = 0;
    if (slot.thread.compare_exchange_strong(expected, thread, std::memory_order_acq_rel)) {
      return &slot;
    }
  }
  for (Slot& slot : gSlots) {
    uint32_t owner = slot.thread.load(std::memory_order_acquire);
    if (slot.state.load() != 0) continue;
    if (slot.thread.compare_exchange_strong(owner, thread, std::memory_order_acq_rel)) {
      if (slot.state.load() == 0) return &slot;
      // Someone started counting the old owner in between: give the slot back.
      slot.thread.store(owner, std::memory_order_release);
    }
  }
  return nullptr;
}

// Waits, already counted as parked, until the count is 0; then stops counting as parked.
void parkWhileCounted(Slot& slot) {
  uint32_t state = slot.state.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kCountMask) == 0) {
      if (slot.state.compare_exchange_weak(state, state - kParkedOne, std::memory_order_acq_rel)) return;
      continue;
    }
    futex(&slot.state, FUTEX_WAIT, state, nullptr);
    state = slot.state.load(std::memory_order_acquire);
  }
}

void suspendHandler(int, siginfo_t*, void*) {
  int savedErrno = errno;
  if (Slot* slot = findSlot(currentThreadId())) {
    slot->state.fetch_add(kParkedOne, std::memory_order_acq_rel);
    slot->acknowledged.fetch_add(1, std::memory_order_acq_rel);
    futexWakeAll(&slot->acknowledged);
    parkWhileCounted(*slot);
  }
  errno = savedErrno;
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long elapsedNs(const timespec& since) {
  timespec t = now();
  return (t.tv_sec - since.tv_sec) * 1000000000L + (t.tv_nsec - since.tv_nsec);
}

// Takes one count away again after a failed suspend, waking a parked run if it was the last.
void uncount(Slot& slot) {
  if ((slot.state.fetch_sub(1, std::memory_order_acq_rel) & kCountMask) == 1) futexWakeAll(&slot.state);
}

}  // namespace

ThreadId currentThreadId() { return static_cast<ThreadId>(syscall(SYS_gettid)); }

size_t listThreads(ThreadId* out, size_t capacity) {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  size_t stored = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      at += length;
      if (name[0] < '0' || name[0] > '9') continue;
      uint64_t value = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) value = value * 10 + (*c - '0');
      if (value == 0 || value > UINT32_MAX) continue;
      ThreadId thread = static_cast<ThreadId>(value);
      ++total;
      // Insertion into the sorted prefix; beyond the capacity only the smallest ids stay.
      size_t position = stored;
      while (position > 0 && out[position - 1] > thread) --position;
      if (position >= capacity) continue;
      size_t last = stored < capacity ? stored : capacity - 1;
      for (size_t i = last; i > position; --i) out[i] = out[i - 1];
      out[position] = thread;
      if (stored < capacity) ++stored;
    }
  }
  close(fd);
  return total;
}

void prepareThreadControl() {
  struct sigaction action {};
  action.sa_sigaction = suspendHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);  // a parked thread runs no other handler
  sigaction(ZCR_THREAD_SUSPEND_SIGNAL, &action, nullptr);
}

bool suspendThread(ThreadId thread) {
  if (thread == 0) return false;
  if (thread == currentThreadId()) return suspendCurrentThread(nullptr, nullptr);
  Slot* slot = slotFor(thread);
  if (slot == nullptr) return false;
  int saved = errno;
  uint32_t before = slot->acknowledged.load(std::memory_order_acquire);
  uint32_t state = slot->state.fetch_add(1, std::memory_order_acq_rel);
  // Counted already, or still parked from a suspension just ended: it stays parked.
  if ((state & kCountMask) > 0 || state >= kParkedOne) return true;
  if (syscall(SYS_tgkill, getpid(), thread, ZCR_THREAD_SUSPEND_SIGNAL) != 0) {
    uncount(*slot);
    errno = saved;
    return false;
  }
  timespec start = now();
  for (;;) {
    uint32_t seen = slot->acknowledged.load(std::memory_order_acquire);
    if (seen != before) break;
    long left = kAcknowledgeBoundNs - elapsedNs(start);
    if (left <= 0) {
      // The signal stays pending; its late handler run finds the count at 0 and returns.
      uncount(*slot);
      errno = saved;
      return false;
    }
    timespec timeout{left / 1000000000L, left % 1000000000L};
    futex(&slot->acknowledged, FUTEX_WAIT, seen, &timeout);
  }
  errno = saved;
  return true;
}

bool suspendCurrentThread(void (*counted)(void*), void* context) {
  Slot* slot = slotFor(currentThreadId());
  if (slot == nullptr) return false;
  int saved = errno;
  slot->state.fetch_add(kParkedOne + 1, std::memory_order_acq_rel);
  if (counted != nullptr) counted(context);
  parkWhileCounted(*slot);
  errno = saved;
  return true;
}

bool resumeThread(ThreadId thread) {
  if (thread == 0) return false;
  Slot* slot = findSlot(thread);
  if (slot == nullptr) return false;
  uint32_t state = slot->state.load(std::memory_order_acquire);
  do {
    if ((state & kCountMask) == 0) return false;
  } while (!slot->state.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel));
  if ((state & kCountMask) == 1) futexWakeAll(&slot->state);
  return true;
}

}  // namespace platform
