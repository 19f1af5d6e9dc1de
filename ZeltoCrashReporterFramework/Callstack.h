// Capture of one thread's call stack while the dispatch thread writes a report: the target is
// resumed just long enough to take SIGUSR2, records its own stack in its handler, wakes the
// dispatch thread and suspends itself again. Threads are named by kernel thread id, which stands
// for both the thread object and the Mach thread port; 0 is the null thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

// The dispatch thread, recorded by the signal dispatch before any capture.
extern std::atomic<uint32_t> handlerThread;
extern std::atomic<uint32_t> handlerPort;

// The capacity of every callstack buffer, in entries.
constexpr int kCallstackCapacity = 4096;

// Fills `callstack` (capacity kCallstackCapacity) with the thread's return addresses, innermost
// first, entry 0 being the instruction the thread was interrupted at; returns how many, 0 when
// nothing was captured (null thread, a thread that cannot be resumed or never answers).
int zeltoCrashreporterGetCallstack(uint32_t thread, void** callstack, int machThread);

// The SIGUSR2 handler of the capture.
void _callstack_signal_handler(int signal, siginfo_t* info, void* context);
