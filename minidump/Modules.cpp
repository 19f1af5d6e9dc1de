#include "minidump/Modules.h"

#include <elf.h>
#include <sys/uio.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace minidump {
namespace {

// Whether an ELF header lies at `address` in the process.
bool elfAt(pid_t pid, uint64_t address) {
  unsigned char magic[SELFMAG] = {};
  iovec local{magic, sizeof magic};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), sizeof magic};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof magic) &&
         std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

}  // namespace

std::vector<MappedModule> mappedModules(pid_t pid) {
  struct Mapping {
    uint64_t start;
    bool atFileStart;
    std::string path;
  };
  std::vector<Mapping> mappings;
  // Only a file with code mapped is a module: an ELF file the process merely reads (a debug file
  // its symbol index maps, say) is not.
  std::set<std::string> running;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);  // a file name may hold spaces
    if (path.empty()) continue;
    if (path == "[vdso]") {
      path = "linux-vdso.so.1";
    } else if (path[0] != '/') {
      continue;
    }
    // A file replaced since it was loaded is still the module the process runs.
    if (path.ends_with(" (deleted)")) path.resize(path.size() - std::strlen(" (deleted)"));
    if (perms.find('x') != std::string::npos) running.insert(path);
    mappings.push_back({std::strtoull(range.c_str(), nullptr, 16),
                        offset.find_first_not_of('0') == std::string::npos, path});
  }
  std::vector<MappedModule> modules;
  std::set<std::string> seen;
  for (const Mapping& mapping : mappings) {
    if (!mapping.atFileStart || running.count(mapping.path) == 0 || seen.count(mapping.path) != 0)
      continue;
    if (!elfAt(pid, mapping.start)) continue;
    seen.insert(mapping.path);
    modules.push_back({mapping.start, mapping.path});
  }
  return modules;
}

}  // namespace minidump
