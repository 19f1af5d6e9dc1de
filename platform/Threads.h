// Threads of the own process by kernel thread id: enumeration and counted suspension.
// Everything here is safe while every other thread is stopped: no lock, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using ThreadId = uint32_t;  // gettid(); 0 is the null thread

ThreadId currentThreadId();

// The entries of /proc/self/task in ascending order, at most `capacity` of them; returns how
// many threads there are (which may exceed `capacity`).
size_t listThreads(ThreadId* out, size_t capacity);

// Installs the handler of ZCR_THREAD_SUSPEND_SIGNAL. Called before the first suspension.
void prepareThreadControl();

// Counted suspension. Suspending an ended thread, or one that does not acknowledge within a short
// bound (it blocks the signal), fails; resuming a thread that is not suspended fails. A thread
// may suspend itself: the call returns once another thread resumes it.
bool suspendThread(ThreadId thread);
bool resumeThread(ThreadId thread);

// Suspends the calling thread like suspendThread(currentThreadId()), and runs `counted` once the
// suspension counts but before the thread stops: a resume issued after whatever `counted` tells
// another thread is never lost.
bool suspendCurrentThread(void (*counted)(void*), void* context);

}  // namespace platform
