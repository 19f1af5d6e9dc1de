/*
 * Copies a crashed process's debug logs next to its delivery entry and names them there. The entry
 * is read once without the lock for the report id and process id, which pick the copies' folder
 * and the logs to look for. Texts are collected and scrubbed in memory, then written out, and only
 * after that is the entry read again under the queue's lock, extended and replaced. Files are
 * opened relative to held folder descriptors, and failures travel back as text in the outcome, not
 * as exceptions.
 */
#include "logvane/Gather.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace logvane {
namespace {

using nlohmann::json;

// An entry is a small JSON object; anything much bigger is not one.
constexpr off_t kMaxEntryBytes = 4 << 20;
constexpr int kMaxEntryDepth = 32;

// Sole owner of one file descriptor, closed on scope exit, so the early returns below need no
// cleanup. Copying is deleted because two owners would close the same number twice; a negative
// value means nothing is held.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads errno when called, so call it straight after the failing system call, before another call
// can change it.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads up to `size` bytes at `from`, looping because pread may return fewer than asked. End of
// file is no error: if the file shrank after its size was taken, `out` is cut to the bytes that
// arrived.
bool readAll(int fd, off_t from, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, out.data() + done, size - done, from + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return true;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A zero return counts as failure too, otherwise the loop could spin without progress.
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Writes `text` as `name` inside the folder `dir`: a temporary file starting with "." first, then
// renamed over the name, so readers see the old file or the whole new one.
bool writeAtomically(int dir, const std::string& name, const std::string& text, mode_t mode,
                     std::string& error) {
  const std::string temporary = "." + name + "." + std::to_string(getpid()) + ".tmp";
  int fd =
      openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = failure("cannot create " + temporary);
    return false;
  }
  // fchmod sets the exact mode, since the one given to openat is narrowed by the umask. fsync
  // comes before the rename so that the name never moves to data that has not been flushed.
  bool written = writeAll(fd, text) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // close stands first in the condition so that it runs even after a failed write; its own error
  // also counts.
  written = close(fd) == 0 && written;
  if (!written || renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    error = failure("cannot write " + name);
    unlinkat(dir, temporary.c_str(), 0);
    return false;
  }
  return true;
}

// A report id names files in the queue: letters, digits, "-", "_" and "." only, never first.
bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Accepts a process id as a JSON integer or as a string of 1 to 10 digits, so "0042" gives 42,
// while "0", "-5" and "12a" give nothing. The length limit keeps std::stol from throwing on an
// overlong number.
std::optional<long> positiveDecimal(const json& value) {
  if (value.is_number_integer()) {
    long v = value.get<long>();
    if (v > 0) return v;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long v = std::stol(text);
  if (v > 0) return v;
  return std::nullopt;
}

std::optional<json> readEntry(int queue, const std::string& name, mode_t* mode,
                              std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and fstat on the opened descriptor makes the
  // checks apply to the very file that is read.
  Descriptor fd(openat(queue, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    error = failure("cannot open the entry " + name);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxEntryBytes) {
    error = "the entry " + name + " is no entry file";
    return std::nullopt;
  }
  std::string text;
  if (!readAll(fd.get(), 0, static_cast<size_t>(st.st_size), text)) {
    error = failure("cannot read the entry " + name);
    return std::nullopt;
  }
  // Nesting far deeper than an entry's few levels would overflow the stack of the recursive
  // dump that writes the entry back.
  bool tooDeep = false;
  // With exceptions off, a syntax error yields a discarded value, which the object check below
  // rejects. Depth 32 still passes and 33 stops the parse; `tooDeep` is tested first so that this
  // case gets its own message.
  json entry = json::parse(
      text,
      [&](int depth, json::parse_event_t, json&) {
        if (depth > kMaxEntryDepth) tooDeep = true;
        return !tooDeep;
      },
      false);
  if (tooDeep) {
    error = "the entry " + name + " nests too deep";
    return std::nullopt;
  }
  if (!entry.is_object()) {
    error = "the entry " + name + " is no JSON object";
    return std::nullopt;
  }
  if (mode) *mode = st.st_mode & 07777;
  return entry;
}

// "CRLog-<name>-<pid>.txt" with a name of at least one character.
bool isLogOf(const std::string& file, long pid) {
  const std::string prefix = "CRLog-";
  // Appended: GCC 12 at -O3 takes `"-" + std::string&&` for an overlapping copy.
  std::string suffix = "-";
  suffix += std::to_string(pid);
  suffix += ".txt";
  // The strict comparison demands a non-empty name: for pid 42, "CRLog--42.txt" has 13 characters,
  // exactly prefix plus suffix, and fails. The suffix's leading "-" keeps "CRLog-a-142.txt" from
  // matching.
  return file.size() > prefix.size() + suffix.size() &&
         file.compare(0, prefix.size(), prefix) == 0 &&
         file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The log's text, its tail when it is longer than kMaxLogBytes; nothing when it is no regular
// file of its own (a link, a FIFO, a folder).
std::optional<std::string> readLog(int folder, const std::string& name) {
  Descriptor fd(
      openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t keep = std::min(size, kMaxLogBytes);
  std::string text;
  if (!readAll(fd.get(), static_cast<off_t>(size - keep), keep, text)) return std::nullopt;
  // The tail probably starts inside a line, so everything through its first newline goes. A 3 MiB
  // log is read from offset 1 MiB; a tail without any newline becomes empty text.
  if (keep < size) {
    size_t line = text.find('\n');
    text.erase(0, line == std::string::npos ? text.size() : line + 1);
  }
  return text;
}

std::vector<std::string> logsOf(int folder, long pid) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's `folder` stays open.
  int listed = dup(folder);
  if (listed < 0) return names;
  DIR* dir = fdopendir(listed);
  if (dir == nullptr) {
    close(listed);
    return names;
  }
  while (dirent* item = readdir(dir)) {
    if (isLogOf(item->d_name, pid)) names.push_back(item->d_name);
  }
  closedir(dir);
  // readdir gives no fixed order; sorting makes the order of copies and listed paths repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The copies' folder inside the queue, made for the user alone; an existing one must be a
// folder, not a link to one.
int openCopiesFolder(int queue, const std::string& name, std::string& error) {
  if (mkdirat(queue, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = failure("cannot make " + name);
    return -1;
  }
  int fd = openat(queue, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) error = failure("cannot open " + name);
  return fd;
}

}  // namespace

Outcome gatherLogs(const std::string& entryPath, const std::string& debugLogFolder,
                   const delivery::Identity& identity) {
  Outcome outcome;
  const size_t slash = entryPath.rfind('/');
  const std::string queuePath = slash == std::string::npos ? "." : entryPath.substr(0, slash + 1);
  const std::string entryName =
      slash == std::string::npos ? entryPath : entryPath.substr(slash + 1);
  Descriptor queue(open(queuePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!queue.valid()) {
    outcome.error = failure("cannot open the queue " + queuePath);
    return outcome;
  }
  std::optional<json> entry = readEntry(queue.get(), entryName, nullptr, outcome.error);
  if (!entry) return outcome;

  std::string id;
  // A string "id" wins, even one that is then refused; otherwise "abc.json" gives "abc". With
  // neither, the id stays empty and the name check below rejects it.
  if (entry->contains("id") && (*entry)["id"].is_string()) {
    id = (*entry)["id"].get<std::string>();
  } else if (entryName.size() > 5 && entryName.ends_with(".json")) {
    id = entryName.substr(0, entryName.size() - 5);
  }
  if (!isPlainName(id)) {
    outcome.error = "the entry's report id is no plain name";
    return outcome;
  }
  std::optional<long> pid;
  // A "pid" inside "fields" decides alone: if it is unusable, the top-level one is not tried.
  if (entry->contains("fields") && (*entry)["fields"].is_object() &&
      (*entry)["fields"].contains("pid")) {
    pid = positiveDecimal((*entry)["fields"]["pid"]);
  } else if (entry->contains("pid")) {
    pid = positiveDecimal((*entry)["pid"]);
  }
  if (!pid) {
    outcome.error = "the entry names no crashed process";
    return outcome;
  }

  Descriptor logs(open(debugLogFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!logs.valid()) {
    outcome.ok = true;  // no debug log folder, so no logs
    return outcome;
  }
  std::vector<std::pair<std::string, std::string>> copies;  // name, scrubbed text
  for (const auto& name : logsOf(logs.get(), *pid)) {
    if (auto text = readLog(logs.get(), name))
      copies.emplace_back(name, delivery::scrubText(*text, identity));
  }
  // Tested before the folder is made, so a process without readable logs leaves no empty folder
  // behind.
  if (copies.empty()) {
    outcome.ok = true;
    return outcome;
  }

  const std::string folderName = id + ".logs";
  Descriptor folder(openCopiesFolder(queue.get(), folderName, outcome.error));
  if (!folder.valid()) return outcome;
  std::vector<std::string> paths;
  // Copies are complete before the entry mentions them, so a failure here leaves the entry
  // unchanged.
  for (const auto& [name, text] : copies) {
    if (!writeAtomically(folder.get(), name, text, 0600, outcome.error)) return outcome;
    paths.push_back(queuePath + folderName + "/" + name);
  }

  // The daemon and the crash reporter rewrite the entry too; hold the queue's lock from reading
  // it to renaming the new one into place.
  Descriptor lock(openat(queue.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    outcome.error = failure("cannot open the queue's lock");
    return outcome;
  }
  // The lock sits on a separate file because the rename replaces the entry's own file. It is
  // released when `lock` closes on return, after the rename.
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      outcome.error = failure("cannot lock the queue");
      return outcome;
    }
  }
  mode_t mode = 0600;
  // Read afresh, since the entry may have changed since the first read; this also fetches its
  // permissions for the replacement.
  entry = readEntry(queue.get(), entryName, &mode, outcome.error);
  if (!entry) return outcome;
  json& list = (*entry)["logs"];
  if (!list.is_array()) list = json::array();
  for (const auto& path : paths) {
    // A second run on the same entry replaces the copies but adds no duplicate path.
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  }
  // The replace handler substitutes bytes that are not valid UTF-8, possible in a log's file name,
  // where dump would otherwise throw.
  if (!writeAtomically(queue.get(), entryName,
                       entry->dump(2, ' ', false, json::error_handler_t::replace) + "\n", mode,
                       outcome.error)) {
    return outcome;
  }
  outcome.ok = true;
  outcome.copied = copies.size();
  return outcome;
}

}  // namespace logvane
