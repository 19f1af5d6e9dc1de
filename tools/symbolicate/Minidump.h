// A minidump read for symbolication: its modules (extent, file, whole build id from the 'BpEL'
// CodeView record), its threads (registers and stack) and memory, the fault. Every offset and
// size in the file is checked against the file; what does not fit is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "minidump/Format.h"
#include "tools/symbolicate/DebugFiles.h"

namespace symbolicate {

struct DumpModule {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string path;
  std::string buildId;  // whole, lower-case hex; "" when the module has no 'BpEL' record
};

struct DumpThread {
  uint32_t tid = 0;
  minidump::ContextAmd64 context{};
  bool hasContext = false;
};

struct DumpMemory {
  uint64_t start = 0;
  size_t offset = 0;  // in the file
  size_t size = 0;
};

struct Dump {
  std::string bytes;
  uint32_t pid = 0;
  std::vector<DumpModule> modules;  // in address order
  std::vector<DumpThread> threads;
  std::vector<DumpMemory> memory;
  bool hasException = false;
  uint32_t exceptionThread = 0;
  uint32_t signal = 0;
  uint64_t faultAddress = 0;

  // Reads 8 bytes of the process's memory as the dump holds it.
  bool read(uint64_t address, uint64_t& value) const;
};

// Whether the bytes begin as a minidump does.
bool isMinidump(const std::string& bytes);
// The dump, or nullopt with `problem` set when it is no minidump of an x86-64 process that can be
// read (no module list, no thread list).
std::optional<Dump> readMinidump(std::string bytes, std::string& problem);

// The image record (contract of the capture: {"images":[{name, path, base, size, buildId}]}) of
// the dump's modules.
std::string imageRecordOf(const Dump& dump);

// The dump's threads unwound (with libdwfl, from the modules' files where they are here and have
// the build id, else from their debug files, and the stacks in the dump) and written as a report
// of this library's layout: the faulting thread first as "Thread 0 Crashed", then the others,
// and the modules as Binary Images. `files` gives, per module path, the file to unwind it with
// ("" when there is none).
std::string reportOf(const Dump& dump, const std::vector<std::string>& files);

// Per module: its own file when it is here with the dump's build id (its call frame information
// lies there), else its debug file, else "".
std::vector<std::string> unwindFiles(const Dump& dump, DebugFinder& finder);

}  // namespace symbolicate
