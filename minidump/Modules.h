// The modules of a process as its memory maps show them, for a writer outside the crash path
// (CrashHandler, the tests): each mapped ELF file at its first mapping of offset 0, where its
// header lies, and the vDSO. Allocates.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace minidump {

struct MappedModule {
  uint64_t header = 0;
  std::string path;  // the mapped file; the vDSO is "linux-vdso.so.1"
};

// In address order; empty when the maps cannot be read.
std::vector<MappedModule> mappedModules(pid_t pid);

}  // namespace minidump
