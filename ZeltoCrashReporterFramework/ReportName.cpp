// Names are chosen with plain system calls only, since the termination report publishes its
// name with every other thread stopped.
#include "ZeltoCrashReporterFramework/ReportName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/process/Namespace.h"

#ifndef RENAME_NOREPLACE
// Fallback for C library headers that do not define the flag; the value is the kernel's own.
#define RENAME_NOREPLACE (1 << 0)
#endif

std::string reportHostName(const std::string& localizedName) {
  std::string name;
  name.reserve(localizedName.size());
  // Works byte by byte and never lengthens the name, so the reserve is enough. "Lab's Mac/2"
  // becomes "Labs-Mac-2".
  for (const char c : localizedName) {
    if (c == ' ' || c == '/')
      name += '-';
    else if (c != '\'')
      name += c;
  }
  return name;
}

std::string reportFileStem(const std::string& app, const std::string& day, int pid,
                           const std::string& host) {
  return app + "_" + day + "_" + std::to_string(pid) + platform::pidNamespaceSuffix() + "_" + host;
}

const char* reportFileExtension(long osMajor) { return osMajor >= 12 ? ".ips" : ".crash"; }

size_t reportNameCandidate(std::string_view stem, std::string_view extension, unsigned index,
                           char* out, size_t capacity) {
  // A 32-bit index has at most ten digits, so with the dash the suffix needs 11 of these 16 bytes.
  char suffix[16];
  size_t suffixLength = 0;
  if (index > 1) {
    char digits[12];
    size_t count = 0;
    // Collects the digits lowest first; the copy below turns them round, so index 12 gives "-12".
    for (unsigned rest = index; rest != 0; rest /= 10) {
      digits[count++] = static_cast<char>('0' + rest % 10);
    }
    suffix[suffixLength++] = '-';
    while (count > 0) suffix[suffixLength++] = digits[--count];
  }
  const size_t length = stem.size() + suffixLength + extension.size();
  // The extra byte is for the NUL. A name that does not fit is refused before anything is written,
  // never cut short.
  if (out == nullptr || length + 1 > capacity) return 0;
  // An empty view may have no data at all, which memcpy must not be given.
  if (!stem.empty()) std::memcpy(out, stem.data(), stem.size());
  if (suffixLength > 0) std::memcpy(out + stem.size(), suffix, suffixLength);
  if (!extension.empty()) {
    std::memcpy(out + stem.size() + suffixLength, extension.data(), extension.size());
  }
  out[length] = '\0';
  return length;
}

unsigned firstFreeReportName(int folder, std::string_view stem, std::string_view extension,
                             unsigned from) {
  char name[NAME_MAX + 1];
  for (unsigned index = from < 1 ? 1 : from; index <= kMostReportNames; ++index) {
    if (reportNameCandidate(stem, extension, index, name, sizeof name) == 0) return 0;
    struct stat st {};
    // Not following links makes a dangling link count as taken. Only ENOENT proves a name free;
    // after another error the search moves on to the next number.
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return index;
  }
  return 0;
}

int createReportExclusively(int folder, std::string_view stem, std::string_view extension,
                            unsigned from, int flags, unsigned mode, char* chosen,
                            size_t capacity) {
  for (unsigned index = from < 1 ? 1 : from; index <= kMostReportNames; ++index) {
    if (reportNameCandidate(stem, extension, index, chosen, capacity) == 0) return -1;
    // O_EXCL makes the check and the creation one step, so another process cannot take the name in
    // between.
    const int fd = openat(folder, chosen, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    // Only a taken name is worth another number. Errors such as a full disk or a missing
    // permission would meet the next candidate too, so they end the search with errno kept for the
    // caller.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool renameWithoutReplacing(int folder, const char* from, const char* to) {
  if (syscall(SYS_renameat2, folder, from, folder, to, RENAME_NOREPLACE) == 0) return true;
  // These errors mean that the kernel or file system lacks the flag, so the link path is tried.
  // Others, EEXIST above all, go back to the caller, and publishReport relies on that errno to
  // choose between the next number and giving up.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // A hard link also fails with EEXIST when the name exists, so this path keeps the rule of never
  // replacing. The old name goes only after the new one is in place, so the file has a name
  // throughout.
  if (linkat(folder, from, folder, to, 0) != 0) return false;
  unlinkat(folder, from, 0);
  return true;
}

unsigned publishReport(int folder, const char* temporary, std::string_view stem,
                       std::string_view extension, unsigned from, char* chosen, size_t capacity) {
  // The rename itself is the test of whether a name is free, so a name taken since an earlier look
  // just moves the loop on. If candidates 1 and 2 exist, the file becomes "<stem>-3<ext>" and 3 is
  // returned.
  for (unsigned index = from < 1 ? 1 : from; index <= kMostReportNames; ++index) {
    if (reportNameCandidate(stem, extension, index, chosen, capacity) == 0) {
      errno = ENAMETOOLONG;
      return 0;
    }
    if (renameWithoutReplacing(folder, temporary, chosen)) return index;
    if (errno != EEXIST) return 0;
  }
  errno = EEXIST;
  return 0;
}
