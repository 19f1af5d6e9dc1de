// The capture of a crashed process from outside: every thread stopped at once, each unwound
// through its call-frame information and every frame named, and the loader's list of images.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Images.h"

namespace crashvault {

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

struct ThreadTrace {
  pid_t tid = 0;
  std::vector<Frame> frames;  // innermost first
};

struct Capture {
  std::vector<ThreadTrace> threads;           // ascending thread id; no frames for a thread that
                                              // could not be stopped or unwound
  std::vector<platform::LoadedImage> images;  // loader order
};

// Stops every thread of `pid` with ptrace, unwinds at most `frameLimit` frames of each, names
// them, reads the images, and lets every thread run again before it returns.
Capture captureProcess(pid_t pid, size_t frameLimit);

}  // namespace crashvault
