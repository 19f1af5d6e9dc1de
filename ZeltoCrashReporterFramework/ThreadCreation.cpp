// pthread_create in place of the C library's, for the hosts linked against the library (the
// shared object comes before the C library in their lookup order): each new thread announces
// itself for the crash path's stops and runs the thread-start hook before its start routine. Built
// into the shared object only, so the tests that link the library's code keep the C library's own.
// What starting and ending a thread adds to the C library's cost is kept small:
//  - The record that carries the start routine to the new thread lies in fixed storage, handed
//    out by the creating thread and back by the new one. A record made with the allocator and
//    freed by the new thread would give every thread a malloc arena of its own (its first free
//    sets up its cache, which picks or makes an arena). Only when every record is in flight is
//    one allocated.
//  - With a thread-start hook set (the capture framework gives threads an alternate signal
//    stack), the thread first gets an alternate stack from the platform layer's pool, which the
//    hook finds and keeps, and which goes back to the pool at the thread's end: no mapping, no
//    unmapping, three sigaltstack calls in the thread's life.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <new>

#include "ZeltoCrashReporterFramework/ThreadStart.h"
#include "platform/threads/IndexStack.h"
#include "platform/threads/Threads.h"

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* argument;
  zcr::ThreadStartHook hook;
};

// Records of threads created and not yet running their own code.
constexpr uint32_t kRecords = 4096;
Start gRecords[kRecords];
platform::IndexStack<kRecords> gFreeRecords;
std::atomic<uint32_t> gRecordsNeverUsed{0};

Start* takeRecord() {
  uint32_t index = 0;
  if (gFreeRecords.pop(index)) return &gRecords[index];
  index = gRecordsNeverUsed.load(std::memory_order_relaxed);
  while (index < kRecords) {
    if (gRecordsNeverUsed.compare_exchange_weak(index, index + 1, std::memory_order_relaxed))
      return &gRecords[index];
  }
  return new (std::nothrow) Start;
}

void giveBack(Start* record) {
  if (record >= gRecords && record < gRecords + kRecords) {
    gFreeRecords.push(static_cast<uint32_t>(record - gRecords));
  } else {
    delete record;
  }
}

void endThread(void* alternateStack) {
  platform::withdrawThread(platform::currentThreadId());
  platform::releasePooledAlternateStack(alternateStack);
}

void* startThread(void* record) {
  const Start start = *static_cast<Start*>(record);
  giveBack(static_cast<Start*>(record));
  // Announced for the signal stops of the crash path, until the thread ends however it ends.
  platform::announceThread(platform::currentThreadId());
  void* const alternateStack =
      start.hook != nullptr ? platform::installPooledAlternateStack() : nullptr;
  void* result = nullptr;
  pthread_cleanup_push(endThread, alternateStack);
  if (start.hook != nullptr) start.hook();
  result = start.routine(start.argument);
  pthread_cleanup_pop(1);
  return result;
}

Create nextCreate() {
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  const Create create = nextCreate();
  if (create == nullptr) return EAGAIN;
  Start* start = takeRecord();
  if (start == nullptr) return create(thread, attributes, routine, argument);
  *start = Start{routine, argument, zcr::threadStartHook()};
  const int failed = create(thread, attributes, startThread, start);
  if (failed != 0) giveBack(start);
  return failed;
}
