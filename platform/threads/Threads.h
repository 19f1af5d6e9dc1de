// Threads of the own process by kernel thread id: enumeration and counted suspension.
// Everything here is safe while every other thread is stopped: no lock, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using ThreadId = uint32_t;  // gettid(); 0 is the null thread

// The most threads the library lists, stops and reports at one time, the one limit everything
// here and above is sized by; a process with more has the rest named as not stopped.
constexpr size_t kMaxThreads = 8192;

// Context: signal handler.
ThreadId currentThreadId();

// The entries of /proc/self/task in ascending order, at most `capacity` of them; returns how
// many threads there are (which may exceed `capacity`).
// Context: signal handler.
size_t listThreads(ThreadId* out, size_t capacity);

// Sends `signal` to one thread of the own process; false for the null thread or one that has
// ended.
// Context: threads stopped.
bool signalThread(ThreadId thread, int signal);

// Installs the suspension's handler on `suspendSignal`, the signal every later suspension sends
// (the library reserves one for it, ZCR_THREAD_SUSPEND_SIGNAL of its public header). Called before
// the first suspension; until then every suspension by signal fails.
void prepareThreadControl(int suspendSignal);

// Counted suspension. Suspending an ended thread, or one that does not acknowledge within a short
// bound (it blocks the signal), fails; resuming a thread that is not suspended fails. A thread
// may suspend itself: the call returns once another thread resumes it.
// Context: threads stopped.
bool suspendThread(ThreadId thread);
// Context: signal handler.
bool resumeThread(ThreadId thread);

// Suspends the calling thread like suspendThread(currentThreadId()), and runs `counted` once the
// suspension counts but before the thread stops: a resume issued after whatever `counted` tells
// another thread is never lost.
// Context: signal handler.
bool suspendCurrentThread(void (*counted)(void*), void* context);

// Stops the listed threads at once: the suspension signal goes to every one of them first, then
// their acknowledgements are awaited under one bound shared by all of them (the bound one
// suspendThread has). Each stop is a counted suspension, as suspendThread makes it; `stopped[i]`
// tells whether threads[i] stopped. Not stopped: the calling thread, a thread that has ended, one
// that does not acknowledge in time, and one that blocks the signal (seen twice from its /proc
// status while the others are awaited: the signal still waits for it and its mask blocks it; it
// is given up then, a few milliseconds in, without waiting out the bound). One group stop at a
// time. Returns how many stopped.
// Context: threads stopped.
size_t suspendThreads(const ThreadId* threads, size_t count, bool* stopped);

// A thread announces itself as it starts and withdraws as it ends (the library's pthread_create
// does both for every thread it starts), so a stop can signal it before listing /proc. A thread
// that never announces itself is still found there.
// Context: signal handler.
void announceThread(ThreadId thread);
void withdrawThread(ThreadId thread);

// The group stop of every thread of the process but the caller: the announced threads first,
// then those of /proc/self/task, listed as it goes: each read of the folder's threads is counted
// and signalled before the next read, so among more runnable threads than processors the first
// are stopping (and sending the next signals) while the rest are listed. `listed` sees each batch
// before its signals go out. Fills out[0, returned) with the threads the folder lists, in
// ascending order, and `stopped` alike; `total` is how many threads the folder listed, which may
// exceed `capacity`. `spared` (0: none) is listed but neither signalled nor stopped, like the
// caller: the thread that goes on to write while the others wait. Otherwise as suspendThreads.
// Context: signal handler.
using ListedThreads = void (*)(const ThreadId* threads, size_t count, void* context);
size_t listAndSuspendThreads(ThreadId* out, bool* stopped, size_t capacity, ListedThreads listed,
                             void* context, size_t* total, ThreadId spared = 0);

// Runs on each thread that takes a suspension by signal, inside the signal's handler, once its
// suspension counts and before it is acknowledged, with the context argument of the handler
// (its uc_sigmask is the mask of the interrupted code), so it may make only async-signal-safe
// calls. Null: nothing.
using SuspensionHook = void (*)(ThreadId self, const void* signalContext);
void setSuspensionHook(SuspensionHook hook);

// Alternate signal stacks from a pool: mapped in blocks, each stack above an inaccessible page,
// and given back to the pool at a thread's end instead of to the system, so a thread's start
// and end cost one sigaltstack call each and no mapping. Each is 64 KiB, or four times the
// system's minimum where that is more, as the capture framework sizes its own.
// Makes a pooled stack the calling thread's alternate stack, unless the thread has one already
// (it is left as it is then); returns the stack installed, or null.
void* installPooledAlternateStack();
// Takes `stack`, which installPooledAlternateStack gave this thread, away from it and back into
// the pool; a stack the thread is running on stays where it is, out of the pool.
void releasePooledAlternateStack(void* stack);

// Whether the thread's signal mask (SigBlk of /proc/self/task/<id>/status) blocks `signal` now;
// false when it cannot be read. Only open, read and close.
// Context: threads stopped.
bool threadBlocksSignal(ThreadId thread, int signal);

}  // namespace platform
