// Permission bits and ownership through a descriptor opened with O_NOFOLLOW.
#include "platform/storage/Permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::optional<Owner> ownerOf(const std::string& path) {
  struct stat st{};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  return Owner{static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)};
}

bool secureRegularFile(const std::string& path, unsigned mode, const std::optional<Owner>& owner) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && owner) ok = fchown(fd, owner->uid, owner->gid) == 0;
  // After the owner change: chown may clear set-id bits, and the mode is ours to set.
  if (ok) ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  close(fd);
  return ok;
}

}  // namespace platform
