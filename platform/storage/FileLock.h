// An exclusive lock shared between processes: flock(LOCK_EX) on a lock file beside what it
// guards. The lock file is created when missing (0644 less the umask), never through a link,
// and only a regular file counts, so a FIFO or device planted there neither blocks nor is used.
// A process running as root gives a lock file it makes to the folder's owner.
#pragma once

#include <chrono>
#include <string>

namespace platform {

class FileLock {
 public:
  // Waits for the lock. `locked()` tells whether it was taken (false when the lock file cannot
  // be opened); the destructor releases it.
  explicit FileLock(const std::string& path);
  // Tries once without waiting.
  static FileLock tryLock(const std::string& path);
  // Waits for the lock at most `bound`; not locked when another holder keeps it that long.
  static FileLock lockWithin(const std::string& path, std::chrono::milliseconds bound);
  ~FileLock();
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return fd_ >= 0; }

 private:
  FileLock() = default;
  static int openLockFile(const std::string& path);
  int fd_ = -1;
};

}  // namespace platform
