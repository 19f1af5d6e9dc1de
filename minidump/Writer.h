// A minidump of an x86-64 Linux process, written from what the caller holds in fixed memory and
// from the process's memory and /proc files, read with plain system calls: the same writer serves
// a process examined from outside (CrashHandler, the threads held with ptrace) and the own
// process with every other thread stopped. Nothing here allocates or takes a lock; the output
// goes to a descriptor through pwrite(2).
//
// Streams: system info, the thread list (each thread's context and its stack), the module list
// (each module's extent and its whole GNU build id as a 'BpEL' CodeView record), the memory list
// (the stacks and the code around a fault), the exception, a misc info with the pid, and the
// Linux streams: /proc/<pid>/status, cmdline, auxv and maps, and the loader's debug record with
// its link map. Never the environment: the main thread's stack is cut where the kernel put the
// arguments and the environment.
#pragma once

#include <sys/types.h>
#include <sys/ucontext.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>

#include "minidump/Format.h"

namespace minidump {

// At most this much of each thread's stack is kept, from its stack pointer less the red zone
// upwards: the innermost frames, which unwinding starts from.
constexpr size_t kMaxStackBytes = 128 * 1024;
// Below the stack pointer, the x86-64 red zone a leaf function may use without moving it.
constexpr size_t kRedZoneBytes = 128;
// The code around a fault's instruction, on each side.
constexpr size_t kCodeAroundFault = 256;

struct ThreadState {
  uint32_t tid = 0;
  // The thread pointer (fs_base): glibc puts the thread's control block above its stack, so the
  // stack is cut there. 0 when unknown.
  uint64_t threadPointer = 0;
  ContextAmd64 context{};  // flags 0: the registers are not known
  // The thread's stack as it was read already while the thread was stopped, from
  // stackCopyStart on (null: none). What it covers of the stack's entry is taken from it instead
  // of the process, the rest read as without it.
  const uint8_t* stackCopy = nullptr;
  uint64_t stackCopyStart = 0;
  size_t stackCopySize = 0;
};

struct ModuleInput {
  uint64_t header = 0;         // where the module's ELF header is mapped in the process
  const char* path = nullptr;  // its file
};

struct ExceptionInput {
  uint32_t tid = 0;
  int32_t signal = 0;
  int32_t code = 0;        // si_code
  uint64_t address = 0;    // si_addr
  ContextAmd64 context{};  // the thread as it was at the fault
};

// What the writer takes from uname(2) and CPUID, gathered before (uname may not be safe where the
// writer runs, and both are the same for the life of the process).
struct SystemFacts {
  SystemInfo info{};
  char version[512] = {};  // "<sysname> <release> <version> <machine>"
};

struct ProcessInput {
  pid_t pid = 0;
  uint32_t time = 0;  // seconds since the epoch, for the header
  const SystemFacts* system = nullptr;
  const ThreadState* threads = nullptr;
  size_t threadCount = 0;
  const ModuleInput* modules = nullptr;
  size_t moduleCount = 0;
  const ExceptionInput* exception = nullptr;  // null: none; its thread's entry in the list
                                              // takes the fault's context
  uint64_t debugRecord = 0;  // the loader's r_debug in the process (0: no debug stream)
  uint64_t dynamic = 0;      // the main program's dynamic section
};

// The scratch memory `writeMinidump` needs for this many threads and modules.
size_t scratchSize(size_t threadCount, size_t moduleCount);

// Writes the minidump to `fd` (from offset 0; the descriptor's offset is not used). `scratch`
// holds at least scratchSize(input.threadCount, input.moduleCount) bytes. A thread or module
// whose memory cannot be read is written without it. False when the output cannot be written.
// Context: threads stopped.
bool writeMinidump(int fd, const ProcessInput& input, void* scratch, size_t scratchBytes);

// uname(2) and CPUID into `facts`.
void gatherSystemFacts(SystemFacts& facts);

// The loader's r_debug of process `pid` (DT_DEBUG of the main program's dynamic section, found
// from its auxiliary vector) and that dynamic section; false when there is none.
// Context: threads stopped.
bool findDebugRecord(pid_t pid, uint64_t& debugRecord, uint64_t& dynamic);

// A context from the registers ptrace gives (PTRACE_GETREGS, PTRACE_GETFPREGS); `fp` may be null.
void contextFromPtrace(const user_regs_struct& regs, const user_fpregs_struct* fp,
                       ContextAmd64& out);

// A context from a signal handler's ucontext_t, with the 512-byte FXSAVE image its fpregs point
// to (which may lie in another process, so it is passed apart; null: none).
// Context: signal handler.
void contextFromSignal(const ucontext_t& signalContext, const void* fxsave, ContextAmd64& out);

}  // namespace minidump
