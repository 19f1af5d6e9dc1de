// Stack capture with glibc's backtrace, warmed once, because its first call loads the unwinder.
#include "platform/threads/Stack.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstring>

namespace platform {
namespace {

std::atomic<bool> gPrepared{false};

// Only one capture runs at a time (the dispatch thread's, or the one target it waits for).
constexpr int kDeepCapacity = 4096;
constexpr int kMostSkipped = 8;
void* gDeepFrames[kDeepCapacity + kMostSkipped];

// Entries before `caller` belong to the capture itself (and to an interceptor a sanitizer puts
// around backtrace); without it, just the capture's own frame.
// Context: signal handler.
int framesBefore(void* const* frames, int count, void* caller) {
  for (int i = 0; i < count && i < kMostSkipped; ++i) {
    if (frames[i] == caller) return i;
  }
  return 1;
}

}  // namespace

void prepareStackCapture() {
  if (gPrepared.load(std::memory_order_acquire)) return;
  void* frames[4];
  backtrace(frames, 4);
  gPrepared.store(true, std::memory_order_release);
}

bool stackCaptureIsPrepared() { return gPrepared.load(std::memory_order_acquire); }

__attribute__((noinline)) int captureStack(void** out, int capacity) {
  if (capacity <= 0) return 0;
  void* caller = __builtin_return_address(0);
  int count = backtrace(out, capacity);
  int skip = framesBefore(out, count, caller);
  if (count < capacity || capacity > kDeepCapacity) {
    if (skip >= count) return 0;
    std::memmove(out, out + skip, static_cast<size_t>(count - skip) * sizeof(void*));
    return count - skip;
  }
  // The stack fills the buffer: take it again with room for the skipped entries.
  count = backtrace(gDeepFrames, capacity + skip);
  if (count <= skip) return 0;
  std::memcpy(out, gDeepFrames + skip, static_cast<size_t>(count - skip) * sizeof(void*));
  return count - skip;
}

uintptr_t interruptedProgramCounter(const void* context) {
  if (context == nullptr) return 0;
  const auto* user = static_cast<const ucontext_t*>(context);
  return static_cast<uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
}

int interruptedFrameIndex(void* const* frames, int count, uintptr_t programCounter) {
  for (int i = 1; i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == programCounter) return i;
  }
  return -1;
}

bool interruptedCodeBlocks(const void* context, int signal) {
  if (context == nullptr) return false;
  const auto* user = static_cast<const ucontext_t*>(context);
  return sigismember(&user->uc_sigmask, signal) == 1;
}

void* mapScratch(size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

}  // namespace platform
