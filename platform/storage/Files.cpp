// Linux file helpers. Folders are made and files replaced through descriptors of their parent
// folder, so a link swapped in for a folder just made cannot redirect what follows. Creation modes
// leave out group and world write and are left to the kernel to cut by the umask, which is thus
// never read (reading it means setting it, which races with every other thread's creations).
#include "platform/storage/Files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/system/User.h"

namespace platform {

namespace {

constexpr mode_t kNoOtherWrite = ~static_cast<mode_t>(022);

// The owner a process running as root gives what it makes in folder `folder`: the folder's owner
// when that is another user, so a user's own programs can still change what root made in the
// user's home. Nothing for other processes, or for a folder of root's.
// Context: threads stopped.
std::optional<struct stat> ownerForNewItemsIn(int folder) {
  struct stat st {};
  if (!effectiveUserIsRoot() || fstat(folder, &st) != 0 || st.st_uid == 0) return std::nullopt;
  return st;
}

// Where the owner cannot be changed (no such right in this user namespace) the item stays
// root's, as it always was.
// Context: threads stopped.
void giveTo(int fd, const std::optional<struct stat>& owner) {
  if (fd >= 0 && owner) (void)fchownat(fd, "", owner->st_uid, owner->st_gid, AT_EMPTY_PATH);
}

// The walk starts at the working folder (AT_FDCWD), which is not ours to close.
void closeFolder(int fd) {
  if (fd >= 0) close(fd);
}

// A temporary name beside `name`: "." + name + "." + six random letters or digits.
std::string temporaryName(const std::string& name) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // Still unique enough with the retries of the caller: the clock and the pid.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix =
        static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20);
    for (auto& byte : random) {
      byte = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005UL + 1442695040888963407UL;
    }
  }
  std::string result = "." + name + ".";
  for (unsigned char byte : random) result += kLetters[byte % (sizeof kLetters - 1)];
  return result;
}

// A limit no file reaches.
constexpr size_t kWholeFile = static_cast<size_t>(-1) - 1;

// At most `limit` bytes of the open file `fd`, which it closes; nothing when a read fails.
// `truncated`, when given, tells whether the file held more.
std::optional<std::string> readToLimit(int fd, size_t limit, bool* truncated) {
  std::string content;
  char buffer[65536];
  // One byte past the limit tells whether the file held more.
  while (content.size() <= limit) {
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

}  // namespace

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const auto slash = path.find('/');
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  if (user.empty()) return homeDirectory() + rest;
  if (auto home = homeDirectoryOf(user)) return *home + rest;
  return path;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// Whether a link in the folder open as `folder` may be followed: the folder is the effective
// user's, or root's and writable by nobody else, so no other user can have planted it.
// Context: threads stopped.
bool mayFollowLinksIn(int folder) {
  if (folder == AT_FDCWD) return true;
  struct stat st {};
  if (fstat(folder, &st) != 0) return false;
  if (st.st_uid == geteuid()) return true;
  return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

}  // namespace

int openFolderForFiles(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  const int saved = errno;
  int folder = *path == '/' ? aboveStandardDescriptors(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))
                            : AT_FDCWD;
  if (folder == -1) return -1;
  char name[NAME_MAX + 1];
  for (const char* at = path; *at != '\0';) {
    while (*at == '/') ++at;
    const char* end = at;
    while (*end != '\0' && *end != '/') ++end;
    const size_t length = static_cast<size_t>(end - at);
    if (length == 0) break;
    if (length > NAME_MAX) {
      if (folder != AT_FDCWD) close(folder);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(name, at, length);
    name[length] = '\0';
    at = end;
    const int follow = mayFollowLinksIn(folder) ? 0 : O_NOFOLLOW;
    const int next =
        aboveStandardDescriptors(openat(folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
    if (folder != AT_FDCWD) close(folder);
    if (next < 0) return -1;
    folder = next;
  }
  if (folder == AT_FDCWD)
    folder = aboveStandardDescriptors(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder >= 0) errno = saved;
  return folder;
}

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (const int existing = openFolderForFiles(path.c_str()); existing >= 0) {
    close(existing);
    return true;
  }
  // Existing folders are followed as named where no other user can have planted a link (a home
  // or Library may well be a link of the user's own); below the first folder made here, nothing
  // is followed, since such a link was not there a moment ago.
  int folder = path[0] == '/'
                   ? aboveStandardDescriptors(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))
                   : AT_FDCWD;
  if (folder == -1) return false;
  std::optional<struct stat> owner;
  bool made = false;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const int follow = made || !mayFollowLinksIn(folder) ? O_NOFOLLOW : 0;
    int next = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
    if (next < 0 && errno == ENOENT) {
      if (!made) owner = ownerForNewItemsIn(folder);
      if (mkdirat(folder, name.c_str(), 0777 & kNoOtherWrite) == 0) {
        made = true;
        next = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        giveTo(next, owner);
      } else if (errno == EEXIST) {  // made meanwhile by someone else
        next = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
      }
    }
    closeFolder(folder);
    folder = aboveStandardDescriptors(next);
    if (folder < 0) return false;
  }
  closeFolder(folder);
  return true;
}

bool removeItem(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !pathExists(path);
}

std::optional<std::string> readFile(const std::string& path) {
  const int fd =
      aboveStandardDescriptors(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  return readToLimit(fd, kWholeFile, nullptr);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return false;
  const std::string folderPath = deletingLastPathComponent(path);
  const std::string name = lastPathComponent(path);
  const int folder = openFolderForFiles(folderPath.empty() ? "." : folderPath.c_str());
  if (folder < 0) return false;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporaryName(name);
    fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode) & 0777 & kNoOtherWrite);
    if (fd < 0 && errno != EEXIST) break;
  }
  fd = aboveStandardDescriptors(fd);
  if (fd < 0) {
    close(folder);
    return false;
  }
  giveTo(fd, ownerForNewItemsIn(folder));
  bool ok = writeAll(fd, bytes);
  if (close(fd) != 0) ok = false;
  if (ok && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) ok = false;
  if (!ok) unlinkat(folder, temporary.c_str(), 0);
  close(folder);
  return ok;
}

void giveToFolderOwner(int fd, const std::string& folder) { giveToFolderOwner(fd, folder.c_str()); }

void giveToFolderOwner(int fd, const char* folder) {
  if (!effectiveUserIsRoot()) return;
  const int folderFd = openFolderForFiles(folder);
  if (folderFd < 0) return;
  giveTo(fd, ownerForNewItemsIn(folderFd));
  close(folderFd);
}

int aboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

namespace {

// An existing regular file, opened with `access` (O_RDONLY, or O_WRONLY | O_APPEND) never through
// a final link and never blocking.
// Context: threads stopped.
int openRegularFile(const char* path, int access) {
  if (path == nullptr || *path == '\0') return -1;
  const int fd =
      aboveStandardDescriptors(open(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int openRegularFileForReading(const char* path) { return openRegularFile(path, O_RDONLY); }

int openRegularFileForAppend(const char* path) {
  return openRegularFile(path, O_WRONLY | O_APPEND);
}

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
  return readToLimit(fd, limit, truncated);
}

int openForAppend(const std::string& path) {
  return aboveStandardDescriptors(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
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

std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string deletingLastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

}  // namespace platform
