// Linux file helpers. Atomic replacement uses mkstemp + fchmod + rename in the target's folder.
#include "Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform {

namespace {

// The home folder in the password entry of `uid`, or an empty string when the lookup fails or
// finds no entry.
std::string homeOfUid(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no entry matches, so `found` has to be tested as well. pw_dir
  // points into `buffer`, which is why the result is a string of its own.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

// As homeOfUid, but by login name. An unknown user gives nullopt instead of an empty string, so
// that expandTilde can tell it apart and return its path unchanged.
std::optional<std::string> homeOfUser(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

mode_t currentUmask() {
  // umask can only be read by setting it; the value is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  return homeOfUid(getuid());
}

// Asks the password database only; the environment plays no part. Empty when the user id has no
// entry.
std::string currentUserLoginName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name)
    return found->pw_name;
  return {};
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const auto slash = path.find('/');
  // For "~name/docs" the slash is at 5, so 4 characters from index 1 give "name" and the rest is
  // "/docs", slash included. For "~/docs" the slash is at 1 and the count is 0, so the user is
  // empty and the own home is taken. Without a slash everything after the tilde is the user.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  if (user.empty()) return homeDirectory() + rest;
  if (auto home = homeOfUser(user)) return *home + rest;
  return path;
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isSymbolicLink(const std::string& path) {
  struct stat st{};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The error code is dropped and the outcome is tested instead, so a folder that existed before, or
// that another process made meanwhile, counts as success.
bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return isDirectory(path);
}

// Judged by what is left, like createDirectories: a path that held nothing gives true. A link is
// removed itself, its target stays.
bool removeItem(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !pathExists(path);
}

// Reads until end of file without asking for a size first, so files that report size 0, as those
// under /proc do, are read whole. A read error drops what had already come.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return false;
  const std::string folder = deletingLastPathComponent(path);
  // "dir/a.txt" gives "dir/.a.txt.XXXXXX" and a bare "a.txt" gives "./.a.txt.XXXXXX". The same
  // folder is needed because rename cannot cross file systems.
  std::string pattern = (folder.empty() ? std::string(".") : folder) + "/." +
                        lastPathComponent(path) + ".XXXXXX";
  // mkstemp writes the chosen name into `pattern`, which from here on names the real file.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  // mkstemp creates the file with 0600 and fchmod does not apply the umask, so it is taken off by
  // hand: 0666 with umask 022 gives 0644.
  bool ok = fchmod(fd, static_cast<mode_t>(mode) & ~currentUmask()) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // Closed before the rename because some file systems report a failed write only here; the target
  // is then left as it was.
  if (close(fd) != 0) ok = false;
  if (ok && rename(pattern.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(pattern.c_str());
  return ok;
}

// Moves a descriptor out of 0 to 2, which open hands out when a standard stream is closed; output
// meant for stderr would otherwise land in the file. The copy gets the lowest free number from 3
// up and the original is closed. A negative `fd` passes through with errno untouched.
int aboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // close may change errno, and replaceWithNewFile reads it after this call to decide on a retry.
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOFOLLOW refuses a final link.
// The type is tested on the descriptor, not the path, so the file tested is the file read.
int openRegularFileForReading(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  const int fd = aboveStandardDescriptors(
      open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Returns the bytes read, or -1. No terminator is added, and a result equal to `capacity` does not
// tell whether the file went on.
long readRegularFileInto(const char* path, char* buffer, size_t capacity) {
  const int fd = openRegularFileForReading(path);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < capacity) {
    const ssize_t n = read(fd, buffer + done, capacity - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<long>(done);
}

std::optional<std::string> readRegularFile(const std::string& path, size_t limit, bool* truncated) {
  if (truncated != nullptr) *truncated = false;
  const int fd = openRegularFileForReading(path.c_str());
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  // One byte past the limit tells whether the file held more.
  while (content.size() <= limit) {
    // With a limit of 100 the first read asks for 101 bytes; if 60 come, the next asks for 41. The
    // loop condition keeps this above zero, so a read of 0 means end of file.
    const size_t want = std::min(sizeof buffer, limit + 1 - content.size());
    const ssize_t n = read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (content.size() > limit) {
    content.resize(limit);
    if (truncated != nullptr) *truncated = true;
  }
  return content;
}

// Without O_CREAT a missing file gives -1. O_APPEND puts each write at the current end, even when
// others append too.
int openForAppend(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void closeFile(int fd) {
  if (fd >= 0) close(fd);
}

// "/a/b/" gives "b", a name without slash gives itself, and "/" gives an empty string.
std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// "/a/b/" gives "/a", "/a" and "/" give "/", and a name without slash gives an empty string, which
// writeFileAtomically turns into ".".
std::string deletingLastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

}  // namespace platform
