// A replacement is made through a descriptor of its folder, under the temporary name
// ".<name>.<pid>-<serial>" created exclusively, so neither a link swapped in for the folder nor
// an existing file or link of that name is ever used. As for the library's other files the umask
// is never read: the kernel cuts the creation mode by it.
#include "platform/storage/FixedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/storage/Files.h"
#include "platform/text/Decimal.h"

namespace platform {
namespace {

std::atomic<unsigned> gSerial{0};

}  // namespace

int createTemporaryFile(int folder, const char* folderPath, const char* name, unsigned mode,
                        char* temporary, size_t capacity) {
  const size_t nameLength = name ? std::strlen(name) : 0;
  // The dot, the name, the dot and two numbers of 20 digits at most with their dash.
  if (nameLength == 0 || nameLength > NAME_MAX || capacity < nameLength + 48) return -1;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    size_t at = 0;
    temporary[at++] = '.';
    std::memcpy(temporary + at, name, nameLength);
    at += nameLength;
    temporary[at++] = '.';
    putDecimal(temporary, at, static_cast<unsigned long>(getpid()));
    temporary[at++] = '-';
    putDecimal(temporary, at, gSerial.fetch_add(1));
    temporary[at] = '\0';
    fd = aboveStandardDescriptors(
        openat(folder, temporary,
               O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
               static_cast<mode_t>(mode) & 0777 & ~static_cast<mode_t>(022)));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) giveToFolderOwner(fd, folderPath);
  return fd;
}

int replaceWithNewFile(const char* path, unsigned mode,
                       std::initializer_list<std::string_view> content) {
  const size_t length = path ? std::strlen(path) : 0;
  if (length == 0 || length >= PATH_MAX) return -1;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  char folderPath[PATH_MAX];
  const size_t folderLength = slash == nullptr ? 0
                              : slash == path  ? 1
                                               : static_cast<size_t>(slash - path);
  std::memcpy(folderPath, slash == nullptr ? "." : path, slash == nullptr ? 1 : folderLength);
  folderPath[slash == nullptr ? 1 : folderLength] = '\0';
  char temporary[NAME_MAX + 48];
  const int folder = openFolderForFiles(folderPath);
  if (folder < 0) return -1;
  const int fd = createTemporaryFile(folder, folderPath, name, mode, temporary, sizeof temporary);
  if (fd < 0) {
    close(folder);
    return -1;
  }
  if (!writePieces(fd, content) || renameat(folder, temporary, folder, name) != 0) {
    const int saved = errno;
    close(fd);
    unlinkat(folder, temporary, 0);
    close(folder);
    errno = saved;
    return -1;
  }
  close(folder);
  return fd;
}

bool writePieces(int fd, std::initializer_list<std::string_view> pieces) {
  constexpr size_t kMostPieces = 16;
  iovec vector[kMostPieces];
  size_t count = 0;
  for (std::string_view piece : pieces) {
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
