// The signal event queue on a pipe. The write end is non-blocking, so a handler never waits.
// A post is one fixed-size record (a magic word, the number, a check word), below PIPE_BUF, so it
// reaches the pipe whole. Both ends stay above descriptor 2, yet bytes from elsewhere may still
// reach the pipe (a stray write to a reused descriptor number): the reader looks for whole
// records and skips everything else, byte by byte, so such bytes never read as a signal.
// Only the process that made the queue posts to it: a child forked later shares the pipe.
#include "platform/signals/SignalQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/storage/Files.h"
#include "platform/text/Decimal.h"

namespace platform {
namespace {

constexpr int kHighestSignal = 64;

struct Record {
  uint32_t magic;
  int32_t signal;
  uint32_t check;
};
static_assert(sizeof(Record) == 12);
static_assert(sizeof(Record) <= PIPE_BUF);

// Bytes no text holds (0xFF is never part of UTF-8), and a check that ties the number to them.
constexpr uint32_t kMagic = 0xF75A00FFu;
constexpr uint32_t checkOf(int32_t signal) { return ~(kMagic ^ static_cast<uint32_t>(signal)); }

std::atomic<int> gReadEnd{-1};
std::atomic<int> gWriteEnd{-1};
std::atomic<pid_t> gOwner{0};
std::atomic<bool> gRegistered[kHighestSignal + 1];

// What each end was when it was made: a descriptor number the host closed and reused for a file
// of its own is told apart from the pipe by its device and inode.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};
Identity gReadIdentity;
Identity gWriteIdentity;

// Context: signal handler.
Identity identityOf(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return {};
  return {st.st_dev, st.st_ino};
}

// Context: signal handler.
bool isStill(int fd, const Identity& identity) {
  const int savedErrno = errno;
  const Identity now = identityOf(fd);
  errno = savedErrno;
  return identity.inode != 0 && now.inode == identity.inode && now.device == identity.device;
}

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// What the reader has read but not used yet: at most the start of one record.
struct Pending {
  unsigned char bytes[4096];
  size_t length = 0;
};
Pending gPending;

// The signal of a well-formed record at `at`, or 0.
int32_t recordAt(const unsigned char* at) {
  Record record;
  std::memcpy(&record, at, sizeof record);
  if (record.magic != kMagic || record.check != checkOf(record.signal)) return 0;
  return record.signal;
}

}  // namespace

int createSignalQueue() {
  int existing = gReadEnd.load(std::memory_order_acquire);
  if (existing >= 0) return existing;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  ends[0] = aboveStandardDescriptors(ends[0]);
  ends[1] = aboveStandardDescriptors(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return -1;
  }
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  gReadIdentity = identityOf(ends[0]);
  gWriteIdentity = identityOf(ends[1]);
  gOwner.store(getpid(), std::memory_order_release);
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
  gRegistered[change.signal].store(change.action == SignalQueueAction::Add,
                                   std::memory_order_release);
  return 0;
}

bool isSignalRegistered(int signal) {
  if (signal < 1 || signal > kHighestSignal) return false;
  return gRegistered[signal].load(std::memory_order_acquire);
}

bool signalQueueIsIntact() {
  const int fd = gWriteEnd.load(std::memory_order_acquire);
  return fd >= 0 && isStill(fd, gWriteIdentity);
}

bool postSignal(int signal) {
  if (!isSignalRegistered(signal)) return true;
  int fd = gWriteEnd.load(std::memory_order_acquire);
  if (fd < 0) return false;
  int savedErrno = errno;
  // getpid is a system call (the C library caches nothing), so a forked child sees its own id.
  if (getpid() == gOwner.load(std::memory_order_acquire)) {
    if (!isStill(fd, gWriteIdentity)) {
      errno = savedErrno;
      return false;
    }
    const Record record{kMagic, signal, checkOf(signal)};
    while (write(fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
  }
  errno = savedErrno;
  return true;
}

int waitForSignal(int queue) { return waitForSignal(queue, -1); }

int waitForSignal(int queue, int timeoutMs) {
  if (queue < 0) return -1;
  Pending& pending = gPending;
  for (;;) {
    size_t at = 0;
    int found = 0;
    while (found == 0 && pending.length - at >= sizeof(Record)) {
      const int32_t signal = recordAt(pending.bytes + at);
      if (signal != 0) {
        at += sizeof(Record);
        // A record for a signal registered no longer (or never) is dropped, as a delete record
        // drops what was pending.
        if (isSignalRegistered(signal)) found = signal;
      } else {
        ++at;
      }
    }
    // What is left cannot hold a whole record: keep it as the possible start of the next one.
    std::memmove(pending.bytes, pending.bytes + at, pending.length - at);
    pending.length -= at;
    if (found != 0) return found;
    // Never read from a descriptor number the host has taken over for a file of its own.
    if (!isStill(queue, gReadIdentity)) return -1;
    if (timeoutMs >= 0) {
      pollfd readable{queue, POLLIN, 0};
      const int ready = poll(&readable, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return 0;
    }
    const ssize_t n =
        read(queue, pending.bytes + pending.length, sizeof pending.bytes - pending.length);
    if (n > 0) {
      pending.length += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return -1;  // closed, or not a queue at all
    }
  }
}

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

size_t readProcessName(pid_t pid, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (pid <= 0) return 0;
  char path[48] = "/proc/";
  size_t at = 6;
  putDecimal(path, at, static_cast<unsigned long long>(pid));
  for (const char* tail = "/comm"; *tail; ++tail) path[at++] = *tail;
  path[at] = '\0';

  int savedErrno = errno;
  int fd = aboveStandardDescriptors(open(path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    errno = savedErrno;
    return 0;
  }
  size_t length = 0;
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
