// pthread_create in place of the C library's, for the hosts linked against the library (the
// shared object comes before the C library in their lookup order): each new thread announces
// itself for the crash path's stops and runs the thread-start hook before its start routine. Built
// into the shared object only, so the tests that link the library's code keep the C library's own.
// When the record for the new thread cannot be allocated, the thread starts as the C library starts
// it.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <new>

#include "ZeltoCrashReporterFramework/ThreadStart.h"
#include "platform/Threads.h"

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* argument;
  zcr::ThreadStartHook hook;
};

void withdraw(void*) { platform::withdrawThread(platform::currentThreadId()); }

void* startThread(void* record) {
  const Start start = *static_cast<Start*>(record);
  delete static_cast<Start*>(record);
  // Announced for the signal stops of the crash path, until the thread ends however it ends.
  platform::announceThread(platform::currentThreadId());
  void* result = nullptr;
  pthread_cleanup_push(withdraw, nullptr);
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
  Start* start = new (std::nothrow) Start{routine, argument, zcr::threadStartHook()};
  if (start == nullptr) return create(thread, attributes, routine, argument);
  const int failed = create(thread, attributes, startThread, start);
  if (failed != 0) delete start;
  return failed;
}
