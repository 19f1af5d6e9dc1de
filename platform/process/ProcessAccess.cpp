// Opening /proc/<pid>/mem makes the kernel run exactly the check a debugger's attach would meet,
// without stopping or otherwise touching the process; the descriptor is closed at once.
#include "platform/process/ProcessAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace platform {

bool mayInspectProcess(int pid) {
  if (pid < 1) return false;
  if (pid == getpid()) return true;
  const std::string path = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace platform
