// The PID namespace from the nsfs link of /proc/self.
#include "platform/process/Namespace.h"

#include <sys/stat.h>

namespace platform {

std::optional<uint64_t> pidNamespaceId() {
  struct stat info {};
  if (stat("/proc/self/ns/pid", &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.st_ino);
}

std::string pidNamespaceSuffixFor(uint64_t id) {
  // For example, 4026532000 gives "-ns4026532000", while 0xEFFFFFFC gives the empty string.
  return id == kInitialPidNamespaceId ? std::string() : "-ns" + std::to_string(id);
}

const std::string& pidNamespaceSuffix() {
  // The static's initialiser runs once, even when threads race to the first call, and a failed
  // stat then counts as the initial namespace for good.
  static const std::string suffix = [] {
    const auto id = pidNamespaceId();
    return id ? pidNamespaceSuffixFor(*id) : std::string();
  }();
  return suffix;
}

}  // namespace platform
