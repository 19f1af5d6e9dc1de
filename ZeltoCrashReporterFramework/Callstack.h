// Capture of one thread's call stack while the dispatch thread writes a report: the target is
// resumed just long enough to take SIGUSR2, records its own stack in its handler, wakes the
// dispatch thread and suspends itself again. Threads are named by kernel thread id, which stands
// for both the thread object and the Mach thread port; 0 is the null thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The dispatch thread, recorded by the signal dispatch before any capture: its own stack is taken
// directly, and it never answers a capture's signal.
extern std::atomic<uint32_t> dispatchThread;

// The capacity of every callstack buffer, in entries.
constexpr int kCallstackCapacity = 4096;

// Fills `callstack` (capacity kCallstackCapacity) with the thread's return addresses, innermost
// first, entry 0 being the instruction the thread was interrupted at; returns how many, 0 when
// nothing was captured (null thread, a thread that cannot be resumed or never answers).
// Context: threads stopped.
int zeltoCrashreporterGetCallstack(uint32_t thread, void** callstack, int machThread);

// The SIGUSR2 handler of the capture.
// Context: signal handler.
void _callstack_signal_handler(int signal, siginfo_t* info, void* context);

// Stacks recorded as the threads stop for a report: each armed thread takes its own stack in the
// handler of the suspension signal, into room mapped beforehand, with the entries the capture
// above would give it (entry 0 the interrupted instruction, then its callers), so the report
// needs no capture round per thread. A thread that blocked SIGUSR2 when it stopped records
// nothing, as the capture above would get nothing from it, and stays stopped.

// Maps the room and installs the recording; before the first suspension. False without room
// (every stack is then captured as above).
bool prepareCallstackRecording();
// Arms the recording for these threads: each records its stack at its next suspension by signal.
void armCallstackRecording(const uint32_t* threads, size_t count);
// Arms these threads as well, keeping those armed before.
// Context: signal handler.
void armMoreCallstackRecording(const uint32_t* threads, size_t count);
// Ends the recording and forgets the stacks.
// Context: signal handler.
void disarmCallstackRecording();
// The calling thread records its stack and registers as a stopping thread does, from the
// context of the signal handler it runs in (the interrupted code's), before it holds itself:
// the thread that begins the stop from a handler of its own. It is armed for it here.
// Context: signal handler.
void recordOwnCallstack(uint32_t self, const void* signalContext);

// The stack of `thread` for its section of a report: the one it recorded as it stopped
// (`*frames` then points into the recording), else what zeltoCrashreporterGetCallstack captures
// into `callstack` (capacity kCallstackCapacity). Returns the number of entries; 0 for a thread
// that blocked SIGUSR2 when it stopped.
// Context: threads stopped.
int reportCallstack(uint32_t thread, void** callstack, int machThread, void* const** frames);
