// Thread enumeration and counted suspension by kernel thread id.
// A suspended thread sits in the handler of the suspension signal, waiting on a futex of its
// own slot until its count is back to 0. Slots live in a fixed open-addressed table keyed by
// thread id (twice as many slots as threads can be stopped, so a look-up takes a probe or two
// instead of a walk through the whole table); a thread suspends itself by waiting on its slot
// directly, without the signal.
#include "platform/threads/Threads.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/text/Decimal.h"
#include "platform/threads/IndexStack.h"

namespace platform {
namespace {

// How long a suspend waits for the target's handler to acknowledge.
constexpr long kAcknowledgeBoundNs = 500L * 1000 * 1000;
constexpr size_t kSlotCount = 2 * kMaxThreads;
static_assert((kSlotCount & (kSlotCount - 1)) == 0, "the probe wraps with a mask");

// One futex word per thread: the suspension count in the low half, the number of runs of the
// thread parked in a wait in the high half. A parked run leaves only by a compare-and-swap from a
// word with count 0, so a suspension counted in between always keeps it parked.
constexpr uint32_t kCountMask = 0xFFFF;
constexpr uint32_t kParkedOne = 0x10000;

struct Slot {
  std::atomic<uint32_t> thread{0};
  std::atomic<uint32_t> state{0};         // futex word: count | parked << 16
  std::atomic<uint32_t> acknowledged{0};  // futex word: bumped by every handler run
  uint32_t group = 0;     // the group stop that counted it last; written by the stopping thread
  uint32_t listedAt = 0;  // where that stop put it in its list
};

// Threads that announced themselves as they started, by id, in a table probed from the id's
// hash for a bounded number of entries; a thread that finds no room stays unannounced (a stop
// still finds it in /proc).
constexpr size_t kKnownProbes = 64;
std::atomic<ThreadId> gKnown[kMaxThreads];

Slot gSlots[kSlotCount];

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Context: signal handler.
long futex(void* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

// Context: signal handler.
void futexWakeAll(void* word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

// Context: signal handler.
size_t homeOf(ThreadId thread) { return (thread * 2654435761u) & (kSlotCount - 1); }

// Context: signal handler.
Slot* findSlot(ThreadId thread) {
  for (size_t i = homeOf(thread), probes = 0; probes < kSlotCount;
       i = (i + 1) & (kSlotCount - 1), ++probes) {
    const uint32_t held = gSlots[i].thread.load(std::memory_order_acquire);
    if (held == thread) return &gSlots[i];
    if (held == 0) return nullptr;
  }
  return nullptr;
}

// The thread's slot, claiming the first free one on its probe path when it has none yet; in a
// table without free slots, one whose thread is neither counted nor parked.
// Context: signal handler.
Slot* slotFor(ThreadId thread) {
  if (thread == 0) return nullptr;
  for (size_t i = homeOf(thread), probes = 0; probes < kSlotCount;
       i = (i + 1) & (kSlotCount - 1), ++probes) {
    Slot& slot = gSlots[i];
    uint32_t held = slot.thread.load(std::memory_order_acquire);
    if (held == thread) return &slot;
    if (held == 0) {
      if (slot.thread.compare_exchange_strong(held, thread, std::memory_order_acq_rel)) {
        return &slot;
      }
      if (held == thread) return &slot;  // claimed for it by another caller meanwhile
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
// Context: signal handler.
void parkWhileCounted(Slot& slot) {
  uint32_t state = slot.state.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kCountMask) == 0) {
      if (slot.state.compare_exchange_weak(state, state - kParkedOne, std::memory_order_acq_rel))
        return;
      continue;
    }
    futex(&slot.state, FUTEX_WAIT, state, nullptr);
    state = slot.state.load(std::memory_order_acquire);
  }
}

// Bumped by every handler run, for a group stop waiting on many threads at once; the waiting
// stop is woken once the count reaches gWakeAt (every signal it sent answered), so it is not
// woken, and made to compete for a processor, once per thread.
std::atomic<uint32_t> gAcknowledgements{0};
std::atomic<bool> gGroupWaiting{false};
std::atomic<uint32_t> gWakeAt{0};
std::atomic<SuspensionHook> gSuspensionHook{nullptr};
// The signal a suspension sends, set by prepareThreadControl; 0 before.
std::atomic<int> gSuspendSignal{0};

// The group stop's signals are sent by whoever gets to them first: the stopping thread and every
// thread that takes its suspension meanwhile, a chunk at a time. Among more runnable threads than
// processors, the stopping thread gets a processor only for its share of time, while the threads
// that are running take their signals at once and send the next ones from where they run.
// Every sender contends for the process's one signal lock, yet fewer do worse: among 1024
// threads, half of them spinning, a stop whose stopped threads help only while no other thread
// sends took about twice as long, and one with at most four helpers no less long.
constexpr size_t kSendChunk = 16;
ThreadId gSendTo[kMaxThreads];
std::atomic<bool> gSendFailed[kMaxThreads];
std::atomic<size_t> gSendNext{0};
std::atomic<size_t> gSendCount{0};  // 0 while no group stop is sending
std::atomic<uint32_t> gSenders{0};  // handler runs inside helpSend

// Counts one answer (a handler run, or a signal that could not be sent), waking the group stop
// on the last one it waits for.
// Context: signal handler.
void acknowledgeToGroup() {
  const uint32_t now = gAcknowledgements.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (gGroupWaiting.load(std::memory_order_acquire) &&
      static_cast<int32_t>(now - gWakeAt.load(std::memory_order_acquire)) >= 0) {
    futexWakeAll(&gAcknowledgements);
  }
}

// Sends the group stop's signals not yet taken by another sender, at most `chunks` chunks.
// Context: signal handler.
void helpSend(size_t chunks = SIZE_MAX) {
  gSenders.fetch_add(1, std::memory_order_acq_rel);
  const int signal = gSuspendSignal.load(std::memory_order_acquire);
  const pid_t process = getpid();
  for (; chunks > 0; --chunks) {
    // The count grows while the threads are still being listed: a chunk is claimed only up to
    // what is there, so nothing listed later is skipped.
    const size_t count = gSendCount.load(std::memory_order_acquire);
    size_t from = gSendNext.load(std::memory_order_acquire);
    if (from >= count) break;
    const size_t to = from + kSendChunk < count ? from + kSendChunk : count;
    if (!gSendNext.compare_exchange_weak(from, to, std::memory_order_acq_rel)) continue;
    for (size_t i = from; i < to; ++i) {
      if (syscall(SYS_tgkill, process, gSendTo[i], signal) != 0) {
        gSendFailed[i].store(true, std::memory_order_release);
        acknowledgeToGroup();
      }
    }
  }
  gSenders.fetch_sub(1, std::memory_order_acq_rel);
}

// Context: signal handler.
void suspendHandler(int, siginfo_t*, void* context) {
  int savedErrno = errno;
  const ThreadId self = currentThreadId();
  if (Slot* slot = findSlot(self)) {
    slot->state.fetch_add(kParkedOne, std::memory_order_acq_rel);
    // Only a suspension that still counts runs the hook: a late run after a given-up stop does not.
    if ((slot->state.load(std::memory_order_acquire) & kCountMask) > 0) {
      helpSend();
      if (SuspensionHook hook = gSuspensionHook.load(std::memory_order_acquire))
        hook(self, context);
    }
    slot->acknowledged.fetch_add(1, std::memory_order_acq_rel);
    futexWakeAll(&slot->acknowledged);
    acknowledgeToGroup();
    parkWhileCounted(*slot);
  }
  errno = savedErrno;
}

// Context: signal handler.
timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Context: signal handler.
long elapsedNs(const timespec& since) {
  timespec t = now();
  return (t.tv_sec - since.tv_sec) * 1000000000L + (t.tv_nsec - since.tv_nsec);
}

// Takes one count away again after a failed suspend, waking a parked run if it was the last.
// Context: signal handler.
void uncount(Slot& slot) {
  if ((slot.state.fetch_sub(1, std::memory_order_acq_rel) & kCountMask) == 1)
    futexWakeAll(&slot.state);
}

// The first half of a suspension by signal: counts it and, unless the group stop's senders do,
// sends the signal.
enum class Begun { kFailed, kStopped, kSent };
struct Suspension {
  Slot* slot = nullptr;
  uint32_t before = 0;   // the acknowledgement count before the signal
  size_t sendIndex = 0;  // in gSendTo, for a group stop's
};

// Context: signal handler.
Begun beginSuspension(ThreadId thread, Suspension& out, bool send) {
  Slot* slot = slotFor(thread);
  if (slot == nullptr) return Begun::kFailed;
  out.slot = slot;
  out.before = slot->acknowledged.load(std::memory_order_acquire);
  const uint32_t state = slot->state.fetch_add(1, std::memory_order_acq_rel);
  // Counted already, or still parked from a suspension just ended: it stays parked.
  if ((state & kCountMask) > 0 || state >= kParkedOne) return Begun::kStopped;
  const int signal = gSuspendSignal.load(std::memory_order_acquire);
  if (signal <= 0 || (send && syscall(SYS_tgkill, getpid(), thread, signal) != 0)) {
    uncount(*slot);
    return Begun::kFailed;
  }
  return Begun::kSent;
}

// Context: signal handler.
bool acknowledged(const Suspension& suspension) {
  return suspension.slot->acknowledged.load(std::memory_order_acquire) != suspension.before;
}

// After this long without an answer a thread's mask is read, so one that blocks the signal
// costs this much instead of the whole bound; and again at this interval.
constexpr long kMaskCheckAfterNs = 2L * 1000 * 1000;
constexpr long kMaskCheckEveryNs = 20L * 1000 * 1000;

// The group stop's pending threads; one group stop at a time. A thread is given up once two
// checks in a row find that it blocks the signal, since a thread that briefly runs another
// handler with every signal blocked looks the same at one check.
std::atomic_flag gGroupBusy = ATOMIC_FLAG_INIT;
Suspension gPending[kMaxThreads];
size_t gPendingIndex[kMaxThreads];
bool gPendingSeenBlocking[kMaxThreads];

// Takes pending entry `p` out, the last one taking its place.
// Context: signal handler.
void dropPending(size_t p, size_t& pending) {
  --pending;
  gPending[p] = gPending[pending];
  gPendingIndex[p] = gPendingIndex[pending];
  gPendingSeenBlocking[p] = gPendingSeenBlocking[pending];
}

// Reads the 16 hexadecimal digits after `key` in `text`.
// Context: signal handler.
bool hexAfter(const char* text, size_t length, const char* key, uint64_t& value) {
  const size_t keyLength = std::strlen(key);
  for (size_t at = 0; at + keyLength <= length; ++at) {
    if (std::memcmp(text + at, key, keyLength) != 0) continue;
    value = 0;
    size_t digits = 0;
    for (size_t i = at + keyLength; i < length; ++i, ++digits) {
      const char c = text[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      value = value << 4 | static_cast<uint64_t>(digit);
    }
    return digits > 0;
  }
  return false;
}

// The thread's pending (its own, SigPnd) and blocked signal sets from its /proc status.
// Context: signal handler.
bool signalSetsOf(ThreadId thread, uint64_t& pending, uint64_t& blocked) {
  if (thread == 0) return false;
  // "/proc/self/task/<id>/status", built without stdio.
  char path[64] = "/proc/self/task/";
  size_t length = std::strlen(path);
  putDecimal(path, length, thread);
  std::memcpy(path + length, "/status", sizeof "/status");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return hexAfter(text, got, "\nSigPnd:\t", pending) && hexAfter(text, got, "\nSigBlk:\t", blocked);
}

// The signal waits for the thread and the thread blocks it: it cannot take it now. (A thread
// that has taken it is in its handler, whose mask blocks it too, but it no longer waits.)
// Context: signal handler.
bool holdsBlockedSignal(ThreadId thread, int signal) {
  uint64_t pending = 0, blocked = 0;
  if (signal < 1 || signal > 64 || !signalSetsOf(thread, pending, blocked)) return false;
  return (pending & blocked) >> (signal - 1) & 1;
}

// One entry of a getdents64 read of /proc/self/task: its length, and in `thread` the id it names
// (0 for "." and "..").
// Context: signal handler.
size_t directoryEntryThread(const char* entry, ThreadId& thread) {
  // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
  unsigned short length;
  std::memcpy(&length, entry + 16, sizeof length);
  const char* name = entry + 19;
  thread = 0;
  if (name[0] < '0' || name[0] > '9') return length;
  uint64_t value = 0;
  for (const char* c = name; *c >= '0' && *c <= '9'; ++c) value = value * 10 + (*c - '0');
  if (value <= UINT32_MAX) thread = static_cast<ThreadId>(value);
  return length;
}

}  // namespace

ThreadId currentThreadId() { return static_cast<ThreadId>(syscall(SYS_gettid)); }

bool signalThread(ThreadId thread, int signal) {
  if (thread == 0) return false;
  return syscall(SYS_tgkill, getpid(), thread, signal) == 0;
}

void announceThread(ThreadId thread) {
  if (thread == 0) return;
  const size_t home = (thread * 2654435761u) & (kMaxThreads - 1);
  for (size_t probe = 0; probe < kKnownProbes; ++probe) {
    ThreadId expected = 0;
    if (gKnown[(home + probe) & (kMaxThreads - 1)].compare_exchange_strong(
            expected, thread, std::memory_order_acq_rel)) {
      return;
    }
  }
}

void withdrawThread(ThreadId thread) {
  if (thread == 0) return;
  const size_t home = (thread * 2654435761u) & (kMaxThreads - 1);
  for (size_t probe = 0; probe < kKnownProbes; ++probe) {
    ThreadId expected = thread;
    if (gKnown[(home + probe) & (kMaxThreads - 1)].compare_exchange_strong(
            expected, 0, std::memory_order_acq_rel)) {
      return;
    }
  }
}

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
      ThreadId thread = 0;
      at += directoryEntryThread(buffer + at, thread);
      if (thread == 0) continue;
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

void prepareThreadControl(int suspendSignal) {
  // The slot table is left to come in page by page as stops write it: brought in whole it is
  // 320 KiB resident in every host, while a first stop takes at most one fault per page
  // (about 80), nothing beside the signals it sends.
  struct sigaction action {};
  action.sa_sigaction = suspendHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);  // a parked thread runs no other handler
  if (sigaction(suspendSignal, &action, nullptr) == 0) {
    gSuspendSignal.store(suspendSignal, std::memory_order_release);
  }
}

bool suspendThread(ThreadId thread) {
  if (thread == 0) return false;
  if (thread == currentThreadId()) return suspendCurrentThread(nullptr, nullptr);
  int saved = errno;
  Suspension suspension;
  const Begun begun = beginSuspension(thread, suspension, true);
  if (begun != Begun::kSent) {
    errno = saved;
    return begun == Begun::kStopped;
  }
  Slot* slot = suspension.slot;
  timespec start = now();
  for (;;) {
    uint32_t seen = slot->acknowledged.load(std::memory_order_acquire);
    if (seen != suspension.before) break;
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

namespace {

// A group stop in the making: the threads counted so far whose signals are out or going out.
struct GroupStop {
  uint32_t generation = 0;
  ThreadId self = 0;
  ThreadId spared = 0;
  size_t pending = 0;
  size_t done = 0;
  int savedErrno = 0;
};

// Context: signal handler.
bool beginGroupStop(GroupStop& group) {
  if (gGroupBusy.test_and_set(std::memory_order_acq_rel)) return false;
  group.savedErrno = errno;
  // A sender of the last stop that was interrupted inside helpSend finishes before its arrays
  // are filled again (it only ever sends what was left of that stop).
  for (const timespec since = now();
       gSenders.load(std::memory_order_acquire) != 0 && elapsedNs(since) < kAcknowledgeBoundNs;) {
    sched_yield();
  }
  static uint32_t generations = 0;
  if (++generations == 0) generations = 1;  // 0 is no group's
  group.generation = generations;
  group.self = currentThreadId();
  gSendCount.store(0, std::memory_order_release);
  gSendNext.store(0, std::memory_order_release);
  return true;
}

// Counts threads[from, to) and puts their signals out, this thread sending its share.
// Context: signal handler.
void addToGroupStop(GroupStop& group, const ThreadId* threads, size_t from, size_t to,
                    bool* stopped) {
  for (size_t i = from; i < to; ++i) {
    stopped[i] = false;
    if (threads[i] == 0 || threads[i] == group.self || threads[i] == group.spared) continue;
    Suspension suspension;
    const Begun begun = beginSuspension(threads[i], suspension, false);
    if (begun != Begun::kFailed) {
      suspension.slot->group = group.generation;
      suspension.slot->listedAt = static_cast<uint32_t>(i);
    }
    if (begun == Begun::kStopped) {
      stopped[i] = true;
      ++group.done;
    } else if (begun == Begun::kSent) {
      // At most one pending entry per listed thread, and at most kMaxThreads are listed.
      const size_t p = group.pending++;
      suspension.sendIndex = p;
      gSendTo[p] = threads[i];
      gSendFailed[p].store(false, std::memory_order_relaxed);
      gPending[p] = suspension;
      gPendingSeenBlocking[p] = false;
      gPendingIndex[p] = i;
    }
  }
  gSendCount.store(group.pending, std::memory_order_release);
  helpSend(1);
}

// Awaits the answers of every thread counted, under the one bound; returns how many stopped.
// Context: signal handler.
size_t finishGroupStop(GroupStop& group, const ThreadId* threads, bool* stopped) {
  size_t pending = group.pending;
  size_t done = group.done;
  gWakeAt.store(gAcknowledgements.load(std::memory_order_acquire) + static_cast<uint32_t>(pending),
                std::memory_order_release);
  gGroupWaiting.store(true, std::memory_order_release);
  helpSend();
  const timespec start = now();
  // Masks are read only once the answers have stopped coming for a while: while they come, the
  // stop is going on, and reading a thousand threads' status would cost more than the stop.
  long nextMaskCheck = kMaskCheckAfterNs;
  uint32_t lastSeen = gAcknowledgements.load(std::memory_order_acquire);
  while (pending > 0) {
    const uint32_t seen = gAcknowledgements.load(std::memory_order_acquire);
    if (seen != lastSeen) {
      lastSeen = seen;
      nextMaskCheck = elapsedNs(start) + kMaskCheckAfterNs;
    }
    // Answered threads leave the pending list, and so do those whose signal could not be sent
    // (they have ended); the rest stay in its front part.
    for (size_t p = 0; p < pending;) {
      const bool answered = acknowledged(gPending[p]);
      const bool gone =
          !answered && gSendFailed[gPending[p].sendIndex].load(std::memory_order_acquire);
      if (answered || gone) {
        if (answered) {
          stopped[gPendingIndex[p]] = true;
          ++done;
        } else {
          uncount(*gPending[p].slot);
        }
        dropPending(p, pending);
      } else {
        ++p;
      }
    }
    if (pending == 0) break;
    // Woken once as many answers as threads are left have come since `seen`, read before the
    // scan: answers that came before the wait began would otherwise count twice, and the wait
    // would sleep until its next mask check instead of ending with the last answer.
    gWakeAt.store(seen + static_cast<uint32_t>(pending), std::memory_order_release);
    const long elapsed = elapsedNs(start);
    if (elapsed >= kAcknowledgeBoundNs) {
      // Their signals stay pending; a late handler run finds the count at 0 and returns.
      for (size_t p = 0; p < pending; ++p) uncount(*gPending[p].slot);
      break;
    }
    if (elapsed >= nextMaskCheck) {
      for (size_t p = 0; p < pending;) {
        const bool blocking = !acknowledged(gPending[p]) &&
                              holdsBlockedSignal(threads[gPendingIndex[p]],
                                                 gSuspendSignal.load(std::memory_order_acquire));
        if (blocking && gPendingSeenBlocking[p]) {
          // Should it take the signal after all, its handler finds the count at 0 and returns.
          uncount(*gPending[p].slot);
          dropPending(p, pending);
        } else {
          gPendingSeenBlocking[p++] = blocking;
        }
      }
      nextMaskCheck = elapsed + kMaskCheckEveryNs;
      continue;
    }
    const long untilBound = kAcknowledgeBoundNs - elapsed;
    const long untilCheck = nextMaskCheck - elapsed;
    const long left = untilBound < untilCheck ? untilBound : untilCheck;
    timespec timeout{left / 1000000000L, left % 1000000000L};
    futex(&gAcknowledgements, FUTEX_WAIT, seen, &timeout);
  }
  gSendCount.store(0, std::memory_order_release);
  gGroupWaiting.store(false, std::memory_order_release);
  gGroupBusy.clear(std::memory_order_release);
  errno = group.savedErrno;
  return done;
}

// Sorts the threads by id, their stop flags with them; they come nearly sorted from the folder.
// Context: signal handler.
void sortByThreadId(ThreadId* threads, bool* stopped, size_t count) {
  for (size_t i = 1; i < count; ++i) {
    const ThreadId thread = threads[i];
    const bool flag = stopped[i];
    size_t at = i;
    for (; at > 0 && threads[at - 1] > thread; --at) {
      threads[at] = threads[at - 1];
      stopped[at] = stopped[at - 1];
    }
    threads[at] = thread;
    stopped[at] = flag;
  }
}

}  // namespace

size_t suspendThreads(const ThreadId* threads, size_t count, bool* stopped) {
  for (size_t i = 0; i < count; ++i) stopped[i] = false;
  if (count > kMaxThreads) count = kMaxThreads;
  GroupStop group;
  if (!beginGroupStop(group)) return 0;
  addToGroupStop(group, threads, 0, count, stopped);
  return finishGroupStop(group, threads, stopped);
}

size_t listAndSuspendThreads(ThreadId* out, bool* stopped, size_t capacity, ListedThreads listed,
                             void* context, size_t* total, ThreadId spared) {
  *total = 0;
  if (capacity > kMaxThreads) capacity = kMaxThreads;
  GroupStop group;
  if (!beginGroupStop(group)) return 0;
  group.spared = spared;
  // Seen in the folder: entries taken from the announcements are kept only if the folder lists
  // them too (an announced thread may have ended).
  static bool inFolder[kMaxThreads];
  size_t stored = 0;
  // The announced threads first: their signals go out before the folder is read, so the threads
  // that keep the processors busy are stopping while it is.
  for (const auto& known : gKnown) {
    const ThreadId thread = known.load(std::memory_order_acquire);
    if (thread == 0 || thread == group.self || thread == spared || stored == capacity) continue;
    inFolder[stored] = false;
    out[stored++] = thread;
  }
  const size_t announced = stored;
  if (announced > 0) {
    if (listed != nullptr) listed(out, announced, context);
    addToGroupStop(group, out, 0, announced, stopped);
  }
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Small reads, so the first threads' signals go out while the rest are still being listed.
  // Not on the stack: a stop may run in a signal handler on a host thread's small stack.
  alignas(8) static char buffer[8192];
  for (;;) {
    if (fd < 0) break;
    const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const size_t batchStart = stored;
    for (long at = 0; at < got;) {
      ThreadId thread = 0;
      at += directoryEntryThread(buffer + at, thread);
      if (thread == 0) continue;
      ++*total;
      const Slot* slot = announced > 0 ? findSlot(thread) : nullptr;
      if (slot != nullptr && slot->group == group.generation && slot->listedAt < announced &&
          out[slot->listedAt] == thread) {
        inFolder[slot->listedAt] = true;  // counted already, from its announcement
        continue;
      }
      if (stored == capacity) continue;
      inFolder[stored] = true;
      out[stored++] = thread;
    }
    if (stored == batchStart) continue;
    if (listed != nullptr) listed(out + batchStart, stored - batchStart, context);
    addToGroupStop(group, out, batchStart, stored, stopped);
  }
  if (fd >= 0) close(fd);
  finishGroupStop(group, out, stopped);
  // Announced threads the folder did not list have ended: they leave the list.
  size_t kept = 0;
  for (size_t i = 0; i < stored; ++i) {
    if (!inFolder[i] && !stopped[i]) continue;
    out[kept] = out[i];
    stopped[kept++] = stopped[i];
  }
  sortByThreadId(out, stopped, kept);
  return kept;
}

void setSuspensionHook(SuspensionHook hook) {
  gSuspensionHook.store(hook, std::memory_order_release);
}

bool threadBlocksSignal(ThreadId thread, int signal) {
  uint64_t pending = 0, blocked = 0;
  if (signal < 1 || signal > 64 || !signalSetsOf(thread, pending, blocked)) return false;
  return blocked >> (signal - 1) & 1;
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

namespace {

// The pool of alternate stacks: blocks of kStacksPerBlock, mapped as they are needed and kept;
// stack i is slot i % kStacksPerBlock of block i / kStacksPerBlock, each slot an inaccessible
// page and the stack above it.
constexpr uint32_t kStacksPerBlock = 32;
constexpr uint32_t kMostStacks = kMaxThreads;
constexpr uint32_t kMostBlocks = kMostStacks / kStacksPerBlock;

struct StackPool {
  size_t page = 0;
  size_t stackBytes = 0;  // of one stack, a whole number of pages
  std::mutex growing;
  std::atomic<char*> blocks[kMostBlocks] = {};
  std::atomic<uint32_t> blockCount{0};
  IndexStack<kMostStacks> free;

  StackPool() {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = 64 * 1024;
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    if (minimum > 0 && static_cast<size_t>(minimum) * 4 > size)
      size = static_cast<size_t>(minimum) * 4;
    stackBytes = (size + page - 1) / page * page;
  }

  size_t slot() const { return page + stackBytes; }

  char* stackAt(uint32_t index) const {
    return blocks[index / kStacksPerBlock].load(std::memory_order_acquire) +
           (index % kStacksPerBlock) * slot() + page;
  }

  // The index of a stack of the pool, or false for memory that is not one.
  bool indexOf(const void* stack, uint32_t& index) const {
    const char* at = static_cast<const char*>(stack);
    const uint32_t count = blockCount.load(std::memory_order_acquire);
    for (uint32_t b = 0; b < count; ++b) {
      const char* block = blocks[b].load(std::memory_order_acquire);
      if (at < block || at >= block + kStacksPerBlock * slot()) continue;
      const size_t offset = static_cast<size_t>(at - block);
      if (offset % slot() != page) return false;
      index = b * kStacksPerBlock + static_cast<uint32_t>(offset / slot());
      return true;
    }
    return false;
  }

  // One more block, its stacks but the first on the free list; false at the limit or without
  // memory.
  bool grow(uint32_t& taken) {
    const std::lock_guard<std::mutex> lock(growing);
    if (free.pop(taken)) return true;  // given back while this thread waited
    const uint32_t b = blockCount.load(std::memory_order_acquire);
    if (b == kMostBlocks) return false;
    const size_t bytes = kStacksPerBlock * slot();
    void* mapped = mmap(nullptr, bytes, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return false;
    char* block = static_cast<char*>(mapped);
    for (uint32_t i = 0; i < kStacksPerBlock; ++i) {
      if (mprotect(block + i * slot() + page, stackBytes, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapped, bytes);
        return false;
      }
    }
    blocks[b].store(block, std::memory_order_release);
    blockCount.store(b + 1, std::memory_order_release);
    for (uint32_t i = kStacksPerBlock - 1; i > 0; --i) free.push(b * kStacksPerBlock + i);
    taken = b * kStacksPerBlock;
    return true;
  }
};

StackPool& stackPool() {
  static StackPool* const pool = new StackPool();  // never freed: threads end after exit too
  return *pool;
}

}  // namespace

void* installPooledAlternateStack() {
  StackPool& pool = stackPool();
  uint32_t index = 0;
  if (!pool.free.pop(index) && !pool.grow(index)) return nullptr;
  stack_t stack{};
  stack.ss_sp = pool.stackAt(index);
  stack.ss_size = pool.stackBytes;
  stack_t earlier{};
  // A new thread has none, so one call sets it; a thread that has one gets its own back.
  if (sigaltstack(&stack, &earlier) != 0) {
    pool.free.push(index);
    return nullptr;
  }
  if ((earlier.ss_flags & SS_DISABLE) == 0) {
    sigaltstack(&earlier, nullptr);
    pool.free.push(index);
    return nullptr;
  }
  return stack.ss_sp;
}

void releasePooledAlternateStack(void* stack) {
  StackPool& pool = stackPool();
  uint32_t index = 0;
  if (stack == nullptr || !pool.indexOf(stack, index)) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // Refused (EPERM) while the thread runs on it: a handler that ends the thread. It stays out of
  // the pool then, as no other thread may get it while this one may still use it.
  if (sigaltstack(&off, nullptr) != 0) return;
  pool.free.push(index);
}

}  // namespace platform
