// A target that never answers gives 0 entries: the count is reset before every capture, so a
// silent thread is never reported with the stack of the thread captured before it. The handler
// stores only for the thread the capture is waiting for, and the wait ends only on that thread's
// answer (or the timeout), so a late answer or a stray signal from an earlier capture cannot end
// a later one early. The semaphore alone wakes the dispatch thread; no signal is sent to it.
// A recorded stack is cut where the capture's buffer would cut it: the capture's handler sees
// its own frame and the signal trampoline before the interrupted code. A thread stopped inside a
// system call shows the call's instruction, to which the kernel sets it back to run the call
// again; the capture mostly finds it there too, as its signal comes before the call is entered
// anew.
#include "ZeltoCrashReporterFramework/Callstack.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ZeltoCrashReporterFramework/SignalMinidump.h"
#include "platform/signals/Semaphore.h"
#include "platform/threads/Stack.h"
#include "platform/threads/Threads.h"

std::atomic<uint32_t> dispatchThread{0};

namespace {

// The buffer of the capture under way (kCallstackCapacity entries), null between captures.
std::atomic<void**> threadCallstackBuffer{nullptr};
std::atomic<int> threadCallstackCount{0};
std::atomic<uint32_t> threadCallstackTarget{0};
std::atomic<uint32_t> threadCallstackAnswered{0};
platform::Semaphore sem;

// Four seconds and 500 nanoseconds.
constexpr long kWaitSeconds = 4;
constexpr long kWaitNanoseconds = 500;

// The entries before the interrupted code in the SIGUSR2 handler's capture.
constexpr int kCaptureHandlerEntries = 2;

// ---- stacks recorded at suspension ----

enum RecordState : int { kFree, kArmed, kTaking, kRecorded, kMasked, kUnrecorded };

struct Record {
  std::atomic<uint32_t> thread{0};
  std::atomic<int> state{kFree};
  void* const* first = nullptr;
  int count = 0;
};

// An open-addressed table of the armed threads (at most half full), and room for the stacks: a
// small room for every thread that can be stopped, and a few whole-capacity rooms for the deep
// stacks that overflow theirs (each with slack for the frames of the handler), so the room mapped
// for every thread the library can stop stays small. A deep stack that finds no room left is
// captured one at a time instead.
constexpr size_t kRecords = 2 * platform::kMaxThreads;
constexpr size_t kSmallRoom = 256 + 16;
constexpr size_t kStackRoom = kCallstackCapacity + 16;
constexpr size_t kDeepRooms = 64;
constexpr size_t kScratchEntries = platform::kMaxThreads * kSmallRoom + kDeepRooms * kStackRoom;
Record gRecords[kRecords];
std::atomic<bool> gRecording{false};
// Threads armed since the last disarm; the records hold at most kMaxThreads.
size_t gArmed = 0;
std::atomic<size_t> gNextStack{0};
std::atomic<size_t> gNextDeepStack{0};
void** gStacks = nullptr;  // the small rooms, then the deep ones

// Context: signal handler.
size_t recordIndex(uint32_t thread) { return (thread * 2654435761u) & (kRecords - 1); }

// Context: signal handler.
Record* findRecord(uint32_t thread) {
  for (size_t i = recordIndex(thread), probes = 0; probes < kRecords;
       i = (i + 1) & (kRecords - 1), ++probes) {
    const uint32_t held = gRecords[i].thread.load(std::memory_order_acquire);
    if (held == thread) return &gRecords[i];
    if (held == 0) return nullptr;
  }
  return nullptr;
}

// Runs as an armed thread takes its suspension.
// Context: signal handler.
void recordAtSuspension(uint32_t self, const void* context) {
  recordSuspendedRegisters(self, context);
  if (!gRecording.load(std::memory_order_acquire)) return;
  Record* record = findRecord(self);
  int armed = kArmed;
  if (record == nullptr || !record->state.compare_exchange_strong(armed, kTaking)) return;
  if (platform::interruptedCodeBlocks(context, SIGUSR2)) {
    record->state.store(kMasked, std::memory_order_release);
    return;
  }
  const size_t room = gNextStack.fetch_add(1, std::memory_order_acq_rel);
  if (gStacks == nullptr || room >= platform::kMaxThreads) {
    record->state.store(kUnrecorded, std::memory_order_release);
    return;
  }
  void** stack = gStacks + room * kSmallRoom;
  int count = platform::captureStack(stack, static_cast<int>(kSmallRoom));
  if (count >= static_cast<int>(kSmallRoom)) {
    // It may go on beyond the small room: again, in a deep one.
    const size_t deep = gNextDeepStack.fetch_add(1, std::memory_order_acq_rel);
    if (deep >= kDeepRooms) {
      record->state.store(kUnrecorded, std::memory_order_release);
      return;
    }
    stack = gStacks + platform::kMaxThreads * kSmallRoom + deep * kStackRoom;
    count = platform::captureStack(stack, static_cast<int>(kStackRoom));
  }
  const uintptr_t interrupted = platform::interruptedProgramCounter(context);
  const int at = count >= 2 ? platform::interruptedFrameIndex(stack, count, interrupted) : -1;
  if (at < 0) {
    record->state.store(kUnrecorded, std::memory_order_release);
    return;
  }
  int entries = count - at;
  if (entries > kCallstackCapacity - kCaptureHandlerEntries) {
    entries = kCallstackCapacity - kCaptureHandlerEntries;
  }
  record->first = stack + at;
  record->count = entries;
  record->state.store(kRecorded, std::memory_order_release);
}

// Context: threads stopped.
void endCapture() {
  threadCallstackBuffer = nullptr;
  threadCallstackTarget = 0;
}

// Context: threads stopped.
void installCaptureAction() {
  struct sigaction action {};
  action.sa_sigaction = _callstack_signal_handler;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

int zeltoCrashreporterGetCallstack(uint32_t thread, void** callstack, int machThread) {
  // The unwinder was loaded beforehand (prepareCrashPath): loading it now would allocate.
  if (thread == 0 || callstack == nullptr || !platform::stackCaptureIsPrepared()) return 0;
  if (thread == dispatchThread.load()) {
    int count = platform::captureStack(callstack, kCallstackCapacity);
    if (count < 2) return count;
    std::memmove(callstack, callstack + 1, static_cast<size_t>(count - 1) * sizeof(void*));
    return count - 1;
  }

  threadCallstackCount = 0;
  threadCallstackAnswered = 0;
  sem.reset();
  threadCallstackTarget = thread;
  threadCallstackBuffer = callstack;
  installCaptureAction();
  const auto port = static_cast<platform::ThreadId>(machThread);
  if (!platform::resumeThread(port)) {
    endCapture();
    return 0;
  }
  if (!platform::signalThread(thread, SIGUSR2)) {
    platform::suspendThread(port);
    endCapture();
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds) +
                        std::chrono::nanoseconds(kWaitNanoseconds);
  while (threadCallstackAnswered.load() != thread) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    sem.timedWait(static_cast<long>(left / 1000000000), static_cast<long>(left % 1000000000));
  }
  endCapture();
  return threadCallstackCount.load();
}

void _callstack_signal_handler(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  const platform::ThreadId self = platform::currentThreadId();
  if (self == dispatchThread.load() || self != threadCallstackTarget.load()) {
    errno = savedErrno;
    return;
  }
  void** buffer = threadCallstackBuffer.load();
  const int capacity = buffer != nullptr ? kCallstackCapacity : 0;
  int count = capacity > 0 ? platform::captureStack(buffer, capacity) : 0;
  threadCallstackCount = count;
  const uintptr_t interrupted = platform::interruptedProgramCounter(context);
  const int at = count >= 2 ? platform::interruptedFrameIndex(buffer, count, interrupted) : -1;
  if (at < 0) {
    errno = savedErrno;
    return;
  }
  // Entries before the interrupted frame belong to this handler and the signal delivery.
  std::memmove(buffer, buffer + at, static_cast<size_t>(count - at) * sizeof(void*));
  buffer[0] = reinterpret_cast<void*>(interrupted);
  threadCallstackCount = count - at;
  threadCallstackAnswered = self;
  // Counted before the dispatch thread wakes, so its later resume always finds this thread.
  platform::suspendCurrentThread([](void*) { sem.post(); }, nullptr);
  errno = savedErrno;
}

bool prepareCallstackRecording() {
  platform::prepareStackCapture();
  if (gStacks == nullptr) {
    gStacks = static_cast<void**>(platform::mapScratch(kScratchEntries * sizeof(void*)));
  }
  platform::setSuspensionHook(recordAtSuspension);
  return gStacks != nullptr;
}

void armCallstackRecording(const uint32_t* threads, size_t count) {
  disarmCallstackRecording();
  armMoreCallstackRecording(threads, count);
}

void armMoreCallstackRecording(const uint32_t* threads, size_t count) {
  for (size_t i = 0; i < count && gArmed < platform::kMaxThreads; ++i) {
    if (threads[i] == 0 || findRecord(threads[i]) != nullptr) continue;
    size_t at = recordIndex(threads[i]);
    while (gRecords[at].thread.load(std::memory_order_relaxed) != 0) at = (at + 1) & (kRecords - 1);
    gRecords[at].state.store(kArmed, std::memory_order_relaxed);
    gRecords[at].thread.store(threads[i], std::memory_order_release);
    ++gArmed;
  }
  gRecording.store(true, std::memory_order_release);
}

void disarmCallstackRecording() {
  gRecording.store(false, std::memory_order_release);
  gArmed = 0;
  // The whole table, not just the records armed: before a stop this also brings its pages in,
  // where the threads taking their stops would otherwise fault on them all at once.
  for (Record& record : gRecords) {
    record.thread.store(0, std::memory_order_relaxed);
    record.state.store(kFree, std::memory_order_relaxed);
    record.first = nullptr;
    record.count = 0;
  }
  gNextStack.store(0, std::memory_order_release);
  gNextDeepStack.store(0, std::memory_order_release);
}

void recordOwnCallstack(uint32_t self, const void* signalContext) {
  armMoreCallstackRecording(&self, 1);
  recordAtSuspension(self, signalContext);
}

int reportCallstack(uint32_t thread, void** callstack, int machThread, void* const** frames) {
  *frames = callstack;
  if (const Record* record = findRecord(thread)) {
    const int state = record->state.load(std::memory_order_acquire);
    if (state == kRecorded) {
      *frames = record->first;
      return record->count;
    }
    // It would not take the capture's signal either, and it stays stopped.
    if (state == kMasked) return 0;
  }
  return zeltoCrashreporterGetCallstack(thread, callstack, machThread);
}
