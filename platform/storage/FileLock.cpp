// Locks between processes through flock on a file of their own.
#include "platform/storage/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/storage/Files.h"

namespace platform {

int FileLock::openLockFile(const std::string& path) {
  // Read access is enough for flock, so a lock file root made for a user serves both.
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  giveToFolderOwner(fd, deletingLastPathComponent(path));
  return aboveStandardDescriptors(fd);
}

FileLock::FileLock(const std::string& path) {
  const int fd = openLockFile(path);
  if (fd < 0) return;
  int r;
  while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

FileLock FileLock::tryLock(const std::string& path) {
  FileLock lock;
  const int fd = openLockFile(path);
  if (fd < 0) return lock;
  int r;
  while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    close(fd);
    return lock;
  }
  lock.fd_ = fd;
  return lock;
}

FileLock FileLock::lockWithin(const std::string& path, std::chrono::milliseconds bound) {
  FileLock lock;
  const int fd = openLockFile(path);
  if (fd < 0) return lock;
  // flock has no timed form: it is tried again at growing intervals, at most 50 ms apart.
  const auto until = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0) {
      lock.fd_ = fd;
      return lock;
    }
    const auto now = std::chrono::steady_clock::now();
    if (errno != EWOULDBLOCK || now >= until) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  close(fd);
  return lock;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the flock
}

}  // namespace platform
