// File permission bits and ownership, applied without following symbolic links.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct Owner {
  unsigned uid = 0;
  unsigned gid = 0;
};

// Owner of the item at `path` (links followed); nothing when it cannot be read.
std::optional<Owner> ownerOf(const std::string& path);
// Gives the regular file at `path` the bits `mode` and, when given, the owner. A symbolic link
// or anything but a regular file at the path is left alone (false), so a link swapped in cannot
// redirect the change to another file.
bool secureRegularFile(const std::string& path, unsigned mode, const std::optional<Owner>& owner);

}  // namespace platform
