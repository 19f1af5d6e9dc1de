// pthread_create in place of the C library's, for the hosts linked against the library (the
// shared object comes before the C library in their lookup order): each new thread runs the
// thread-start hook before its start routine. Built into the shared object only, so the tests
// that link the library's code keep the C library's own. Without a hook, or when the record
// for the new thread cannot be allocated, the thread starts as the C library starts it.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <new>

#include "ZeltoCrashReporterFramework/ThreadStart.h"

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* argument;
  zcr::ThreadStartHook hook;
};

void* startThread(void* record) {
  const Start start = *static_cast<Start*>(record);
  delete static_cast<Start*>(record);
  start.hook();
  return start.routine(start.argument);
}

Create nextCreate() {
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
    void* argument) {
  const Create create = nextCreate();
  if (create == nullptr) return EAGAIN;
  const zcr::ThreadStartHook hook = zcr::threadStartHook();
  Start* start = hook != nullptr ? new (std::nothrow) Start{routine, argument, hook} : nullptr;
  if (start == nullptr) return create(thread, attributes, routine, argument);
  const int failed = create(thread, attributes, startThread, start);
  if (failed != 0) delete start;
  return failed;
}
