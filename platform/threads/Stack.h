// Call stacks of the own process: capture, the interrupted frame of a signal handler, and room
// for stacks that a signal handler records.
// Everything but prepareStackCapture and mapScratch is safe in signal context: no lock, no
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Makes the unwinder load what it needs now, outside signal context. Idempotent.
void prepareStackCapture();
// Whether that has been done, for code that runs where loading it is not allowed.
// Context: signal handler.
bool stackCaptureIsPrepared();

// The calling thread's return addresses, innermost first (entry 0 lies in the function that
// calls this one), at most `capacity`; how many were stored.
// Context: signal handler.
int captureStack(void** out, int capacity);

// The program counter of the code a signal interrupted, from the handler's context argument.
// Context: signal handler.
uintptr_t interruptedProgramCounter(const void* context);

// The interrupted code's frame in a stack captured inside a signal handler: the first entry at
// position 1 or later equal to `programCounter`, or -1 when there is none.
// Context: signal handler.
int interruptedFrameIndex(void* const* frames, int count, uintptr_t programCounter);

// Whether the code a signal interrupted had `signal` blocked, from the handler's context argument
// (the mask the thread returns to).
// Context: signal handler.
bool interruptedCodeBlocks(const void* context, int signal);

// Maps `bytes` of zeroed private memory that is only backed where it is touched; null when it
// cannot be had. For room a signal handler writes into, reserved ahead of time.
void* mapScratch(size_t bytes);

}  // namespace platform
