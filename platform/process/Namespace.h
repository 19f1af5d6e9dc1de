// The PID namespace a process runs in. Processes of two namespaces may have the same pid at the
// same time while they share a home folder (every sandboxed application is process 2 of its
// own), so the files a process leaves for its daemon carry the namespace beside the pid there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The inode number of /proc/self/ns/pid: what tells PID namespaces apart. Nothing when /proc
// cannot tell.
std::optional<uint64_t> pidNamespaceId();

// The initial PID namespace's inode number, the same on every Linux since 3.8.
inline constexpr uint64_t kInitialPidNamespaceId = 0xEFFFFFFCu;

// What follows a pid in the name of a file this process leaves for its daemon: nothing in the
// initial namespace (or when it cannot be told), so those names stay as they always were, else
// "-ns<inode number>". Read once; the namespace of a process never changes.
const std::string& pidNamespaceSuffix();

// "-ns<id>" for the namespace `id`, "" for the initial one.
std::string pidNamespaceSuffixFor(uint64_t id);

}  // namespace platform
