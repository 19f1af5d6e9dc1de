/*
 * Replaces the C allocation functions with versions that bump a counter and then forward to
 * glibc's __libc_ entry points. One process-wide flag switches counting on, and a thread-local
 * mark decides which of two counters a call lands in. Start and stop have to run on the same
 * thread, because stopping clears the mark of its caller alone.
 */
#include "tests/support/CountedAllocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::atomic<bool> gCounting{false};
thread_local bool tCountingThread = false;
std::atomic<unsigned long> gOwnCalls{0};
std::atomic<unsigned long> gOtherCalls{0};

[[maybe_unused]] inline void countCall() {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  (tCountingThread ? gOwnCalls : gOtherCalls).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
  countCall();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  countCall();
  return __libc_calloc(count, size);
}
void* realloc(void* memory, size_t size) {
  countCall();
  return __libc_realloc(memory, size);
}
void free(void* memory) {
  countCall();
  __libc_free(memory);
}
void* memalign(size_t alignment, size_t size) {
  countCall();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  countCall();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  countCall();
  // An alignment of 24 is refused since 24 & 23 is 16, while 32 passes since 32 & 31 is 0. On
  // either error *out stays untouched.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *out = memory;
  return 0;
}
}
#endif

namespace zcrtest {

void startCountingAllocations() {
  // The flag goes up last, so no call is counted before the counters are zeroed and this thread is
  // marked.
  gOwnCalls = 0;
  gOtherCalls = 0;
  tCountingThread = true;
  gCounting = true;
}

bool isCountingAllocations() { return tCountingThread && gCounting.load(); }

AllocationCounts stopCountingAllocations() {
  gCounting = false;
  tCountingThread = false;
  return {gOwnCalls.load(), gOtherCalls.load()};
}

}  // namespace zcrtest
