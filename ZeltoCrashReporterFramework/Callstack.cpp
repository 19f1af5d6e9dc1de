// A target that never answers gives 0 entries: the count is reset before every capture, so a
// silent thread is never reported with the stack of the thread captured before it. The handler
// stores only for the thread the capture is waiting for, and the wait ends only on that thread's
// answer (or the timeout), so a late answer or a stray signal from an earlier capture cannot end
// a later one early. The semaphore alone wakes the dispatch thread; no signal is sent to it.
#include "Callstack.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Stack.h"
#include "platform/Threads.h"

std::atomic<uint32_t> handlerThread{0};
std::atomic<uint32_t> handlerPort{0};

namespace {

std::atomic<void**> threadCallstackBuffer{nullptr};
std::atomic<uint8_t> threadCallstackBufferSize{0};
std::atomic<int> threadCallstackCount{0};
std::atomic<uint32_t> threadCallstackTarget{0};
std::atomic<uint32_t> threadCallstackAnswered{0};
platform::Semaphore sem;

// Four seconds and 500 nanoseconds.
constexpr long kWaitSeconds = 4;
constexpr long kWaitNanoseconds = 500;

void endCapture() {
  threadCallstackBuffer = nullptr;
  threadCallstackBufferSize = 0;
  threadCallstackTarget = 0;
}

void installCaptureAction() {
  struct sigaction action {};
  action.sa_sigaction = _callstack_signal_handler;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

int zeltoCrashreporterGetCallstack(uint32_t thread, void** callstack, int machThread) {
  if (thread == 0 || callstack == nullptr) return 0;
  platform::prepareStackCapture();
  if (thread == handlerPort.load()) {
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
  threadCallstackBufferSize = 1;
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
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    sem.timedWait(static_cast<long>(left / 1000000000), static_cast<long>(left % 1000000000));
  }
  endCapture();
  return threadCallstackCount.load();
}

void _callstack_signal_handler(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  const platform::ThreadId self = platform::currentThreadId();
  if (self == handlerThread.load() || self != threadCallstackTarget.load()) {
    errno = savedErrno;
    return;
  }
  void** buffer = threadCallstackBuffer.load();
  const int capacity = threadCallstackBufferSize.load() == 1 && buffer ? kCallstackCapacity : 0;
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
