// The temporary name of a replacement is ".<name>.<pid>-<serial>" beside the target, created
// exclusively, so an existing file or link of that name is never used.
#include "platform/FixedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Files.h"

namespace platform {
namespace {

// Shared by all calls in the process; together with the pid it gives each attempt a temporary name
// of its own.
std::atomic<unsigned> gSerial{0};

// Context: threads stopped. Appends the decimal digits of `value`.
void putDecimal(char* out, size_t& at, unsigned long value) {
  char digits[24];
  // Digits come lowest first, 407 as 7, 0, 4, and are copied out backwards. The do loop makes 0
  // print as "0".
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out[at++] = digits[--count];
}

// Context: threads stopped. A root process gives the file to the owner of `folder` when that
// is another user; should it fail the file stays root's.
void giveToFolderOwner(int fd, const char* folder) {
  if (geteuid() != 0) return;
  struct stat owner {};
  if (stat(folder, &owner) != 0 || owner.st_uid == 0) return;
  (void)!fchown(fd, owner.st_uid, owner.st_gid);
}

}  // namespace

// Unlike currentUmask, this leaves the mask alone, so files made by other threads meanwhile are
// not affected.
unsigned processUmask() {
  char text[4096];
  const long got = readRegularFileInto("/proc/self/status", text, sizeof text);
  // The leading newline ties the match to the start of a line.
  constexpr std::string_view kKey = "\nUmask:\t";
  const std::string_view status(text, got > 0 ? static_cast<size_t>(got) : 0);
  const size_t at = status.find(kKey);
  if (at == std::string_view::npos) return 022;
  unsigned mask = 0;
  // The digits are octal: "0022" runs through 0, 0, 2 and ends at 18, which is 022.
  for (size_t i = at + kKey.size(); i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i) {
    mask = mask * 8 + static_cast<unsigned>(status[i] - '0');
  }
  return mask & 0777;
}

// The file gets its owner, mode and content before the rename, so `path` shows either the old file
// or the finished one. The descriptor refers to the file, not its name, and so stays good after
// the rename.
int replaceWithNewFile(const char* path, unsigned mode, std::initializer_list<std::string_view> content) {
  const size_t length = path ? std::strlen(path) : 0;
  if (length == 0) return -1;
  const char* slash = std::strrchr(path, '/');
  const size_t folderLength = slash ? static_cast<size_t>(slash - path) : 0;
  const char* name = slash ? slash + 1 : path;
  char folder[PATH_MAX];
  char temporary[PATH_MAX + 64];
  // The temporary name adds two dots, a dash, two numbers of up to 10 digits and the terminator to
  // the path, at most 24 bytes, so 48 leaves room.
  if (folderLength + 1 > sizeof folder || length + 48 > sizeof temporary) return -1;
  std::memcpy(folder, path, folderLength);
  folder[folderLength] = '\0';
  // `folder` serves only the owner lookup. For "/x" the part before the slash is empty and stands
  // for the root; without a slash it is the current folder.
  if (slash == path) std::memcpy(folder, "/", 2);
  if (slash == nullptr) std::memcpy(folder, ".", 2);
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    size_t at = 0;
    if (slash != nullptr) {
      std::memcpy(temporary, path, folderLength + 1);
      at = folderLength + 1;
    }
    temporary[at++] = '.';
    std::memcpy(temporary + at, name, std::strlen(name));
    at += std::strlen(name);
    temporary[at++] = '.';
    putDecimal(temporary, at, static_cast<unsigned long>(getpid()));
    temporary[at++] = '-';
    putDecimal(temporary, at, gSerial.fetch_add(1));
    temporary[at] = '\0';
    // Mode 0600 keeps other users out until owner and mode are settled. Only a name already taken
    // leads to another attempt, which draws a new serial.
    fd = aboveStandardDescriptors(open(
        temporary, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  // Comes before fchmod, since a change of owner can clear the set-id bits. `mode` is then applied
  // as given, with no umask taken off.
  giveToFolderOwner(fd, folder);
  if (fchmod(fd, static_cast<mode_t>(mode) & 07777) != 0 || !writePieces(fd, content) ||
      rename(temporary, path) != 0) {
    const int saved = errno;
    close(fd);
    unlink(temporary);
    errno = saved;
    return -1;
  }
  return fd;
}

int openRegularFileForAppend(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  const int fd = aboveStandardDescriptors(
      open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// More than 16 non-empty pieces give false before anything is written; none at all gives true.
bool writePieces(int fd, std::initializer_list<std::string_view> pieces) {
  constexpr size_t kMostPieces = 16;
  iovec vector[kMostPieces];
  size_t count = 0;
  for (std::string_view piece : pieces) {
    // Skipped pieces take no place among the 16, and each writev has at least one byte to write,
    // so a result of 0 counts as failure.
    if (piece.empty()) continue;
    if (count == kMostPieces) return false;
    vector[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  size_t first = 0;
  while (first < count) {
    const ssize_t n = writev(fd, vector + first, static_cast<int>(count - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Steps over what went out; a piece written in part keeps its rest.
    size_t done = static_cast<size_t>(n);
    while (first < count && done >= vector[first].iov_len) done -= vector[first++].iov_len;
    // With pieces of 5 and 10 bytes and 8 written, the first is dropped and the second starts 3
    // bytes further with 7 left.
    if (first < count) {
      vector[first].iov_base = static_cast<char*>(vector[first].iov_base) + done;
      vector[first].iov_len -= done;
    }
  }
  return true;
}

bool somethingAt(const char* path) {
  struct stat st {};
  return path != nullptr && *path != '\0' && lstat(path, &st) == 0;
}

}  // namespace platform
