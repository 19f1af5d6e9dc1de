// The capture of a crashed process from outside, in two steps. While the process waits, every
// thread is stopped at once and what only the living process can give is read: each thread's
// registers and stack, the crashed thread's state at the fault and the loader's list of images.
// The process is then let go, and the call stacks are unwound and named afterwards from what
// was read and the files on disk.
//
// Everything a minidump needs is kept here: per thread the full register set and the stack
// memory from the stack pointer (less the red zone) to the end of its mapping, per image its
// extent and whole build id, and the crashed thread's context at the fault.
#pragma once

#include <sys/types.h>
#include <sys/user.h>
#include <ucontext.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/images/Images.h"

namespace crashvault {

// The most of each stack that is kept, and of the crashed thread's at the fault (a stack that
// overflowed is full).
constexpr size_t kStackLimit = 256 * 1024;
constexpr size_t kFaultStackLimit = 8 * 1024 * 1024;
// Below the stack pointer a function may keep data it never reserved (the x86-64 red zone).
constexpr uint64_t kRedZone = 128;

struct Frame {
  uint64_t pc = 0;
  bool exact = false;   // pc is the instruction itself (innermost, or interrupted by a signal),
                        // not a return address
  std::string image;    // the image's file name; empty when no image holds the address
  std::string symbol;   // demangled where it was mangled; empty when none is known
  uint64_t offset = 0;  // from the symbol, or from the image's start without a symbol
  std::string file;     // source file name (no folder); empty when no line is known
  int line = 0;
};

// A block of the process's memory as it was read.
struct Memory {
  uint64_t start = 0;
  std::vector<uint8_t> bytes;
};

// What a thread held while it was stopped.
struct ThreadState {
  bool haveRegisters = false;
  user_regs_struct registers{};  // NT_PRSTATUS
  bool haveFpRegisters = false;
  user_fpregs_struct fpRegisters{};  // NT_FPREGSET
  std::vector<uint8_t> xstate;       // NT_X86_XSTATE as the kernel gives it; empty without
  Memory stack;                      // from sp less the red zone to the end of its mapping
};

struct ThreadTrace {
  pid_t tid = 0;
  bool stopped = false;
  ThreadState state;
  std::vector<Frame> frames;  // innermost first, once unwound; only addresses until named
};

// The crashed thread where it faulted: the ucontext_t its fault handler received (in the host
// at FaultMessage::context), the floating-point state that context points to (the fxsave area
// and the xsave extension after it), and the stack at the fault's stack pointer.
struct FaultState {
  bool haveContext = false;
  ucontext_t context{};
  std::vector<uint8_t> fpState;
  Memory stack;
};

// An image's facts beside platform::LoadedImage: its whole build id and the extent of its
// PT_LOAD segments (lowest vaddr to highest vaddr + memsz, page-aligned).
struct ImageExtent {
  std::vector<uint8_t> buildId;
  uint64_t size = 0;
};

struct Capture {
  std::vector<ThreadTrace> threads;           // ascending thread id; no frames for a thread that
                                              // could not be stopped or unwound
  std::vector<platform::LoadedImage> images;  // loader order
  std::vector<ImageExtent> extents;           // one per image, same order
  FaultState fault;
  bool attached = false;                      // the threads could be stopped and read
};

// Timings of one capture, in microseconds, for the benchmarks (images: beside the stop and the
// reading, imagesWait: the wait for it after them).
struct CaptureTimes {
  long stop = 0, read = 0, images = 0, imagesWait = 0, unwind = 0, whileHeld = 0, release = 0;
};

class ProcessCapture {
 public:
  // Stops every thread of `pid`, reads them and lets every thread run again before it returns.
  // At most `frameLimit` frames of each are unwound later. `faultContext` is the crashed thread's
  // ucontext_t in the process (0: none), `crashed` that thread; once that context is read, the
  // crashed thread is unwound from it, not from inside its handler.
  // `whileHeld`, when given, runs once everything is read, before the threads run again;
  // `besideStop` runs on a thread of its own while they are being stopped and read, and is done
  // before `whileHeld` runs (for what needs the process alive but not its threads stopped).
  ProcessCapture(pid_t pid, size_t frameLimit, pid_t crashed = 0, uint64_t faultContext = 0,
                 const std::function<void(const Capture&)>& whileHeld = {},
                 const std::function<void()>& besideStop = {});
  ~ProcessCapture();
  ProcessCapture(const ProcessCapture&) = delete;
  ProcessCapture& operator=(const ProcessCapture&) = delete;

  // Each thread's frames as addresses, from its registers and the stacks read; memory beyond
  // them is read from the process while it is there. nameFrames does it first.
  void unwind();
  // The images' facts (header, extent, build id, version) from their files; needs the process
  // no longer. nameFrames does it first.
  void gatherImages();
  // Names every frame (symbols, source lines); needs the process no longer.
  void nameFrames();

  const Capture& capture() const { return capture_; }
  Capture& capture() { return capture_; }
  const CaptureTimes& times() const { return times_; }

 private:
  struct Session;
  std::unique_ptr<Session> session_;
  Capture capture_;
  CaptureTimes times_;
};

// Both steps at once.
Capture captureProcess(pid_t pid, size_t frameLimit);

// Whether a symbol server is configured (DEBUGINFOD_URLS names one); without one nothing of
// the debuginfod client is loaded.
bool symbolServerConfigured();

}  // namespace crashvault
