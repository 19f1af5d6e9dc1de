/*
 * Reads the files an entry points to, so that a path written there reaches only regular files
 * below a given set of folders. entryFolders builds that set, and readEntryFile judges the path
 * twice: first as text against the folders, then by walking it from the home folder, one component
 * at a time. Both steps are needed, since the text check refuses ".." and the walk refuses links,
 * which the text cannot show. Descriptor closes what was opened on each early return.
 */
#include "delivery/EntryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/storage/Files.h"

namespace delivery {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // A call such as `reset(openat(get(), ...))` works because the argument is evaluated before the
  // old descriptor is closed.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The components of `relative`; nothing when one is empty, "." or "..".
std::optional<std::vector<std::string>> componentsOf(const std::string& relative) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t slash = relative.find('/', from);
    const std::string part =
        relative.substr(from, slash == std::string::npos ? slash : slash - from);
    // An empty part covers "a//b", a leading or trailing slash and an empty path.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
    if (slash == std::string::npos) return parts;
    from = slash + 1;
  }
}

bool readAt(int fd, off_t offset, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // The file ended early, as when it shrank after its size was taken; `out` is then cut to what
    // was read.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return true;
}

}  // namespace

std::vector<std::string> entryFolders(const std::string& appName) {
  std::vector<std::string> folders = {platform::expandTilde("~/Library/Logs/DiagnosticReports"),
                                      platform::expandTilde("~/Library/Logs/Zelto/Delivery")};
  if (!appName.empty() && appName != "." && appName != ".." &&
      appName.find('/') == std::string::npos) {
    folders.push_back(platform::expandTilde("~/Library/Logs/Zelto/CrashPadDumps/" + appName));
  }
  return folders;
}

std::optional<EntryFile> readEntryFile(const std::string& path,
                                       const std::vector<std::string>& folders, size_t limit,
                                       bool tail) {
  const std::string home = withoutTrailingSlashes(platform::expandTilde("~"));
  // A home that is empty, relative or just "/" would not narrow anything down, so nothing is read.
  if (home.size() < 2 || home[0] != '/') return std::nullopt;
  std::optional<std::vector<std::string>> parts;
  for (const auto& folder : folders) {
    const std::string root = withoutTrailingSlashes(folder);
    // The added slash ends the prefix at a whole component, so a folder "Logs" does not admit
    // "Logs2/x".
    if (root.compare(0, home.size() + 1, home + "/") != 0 ||
        path.compare(0, root.size() + 1, root + "/") != 0) {
      continue;
    }
    parts = componentsOf(path.substr(home.size() + 1));
    if (parts) break;
  }
  if (!parts) return std::nullopt;
  // The home folder is the user's to place (a link to another disk, say); below it nothing is
  // followed.
  Descriptor folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::nullopt;
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    folder.reset(::openat(folder.get(), (*parts)[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return std::nullopt;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG check then
  // refuses it.
  const Descriptor file(::openat(folder.get(), parts->back().c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  EntryFile out;
  out.truncated = size > limit;
  const size_t keep = out.truncated ? limit : size;
  // With a size of 100, a limit of 30 and `tail`, 30 bytes are read from offset 70.
  if (!readAt(file.get(), tail && out.truncated ? static_cast<off_t>(size - keep) : 0, keep,
              out.bytes)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace delivery
