#include "crashpad/finisher/Finisher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include "crashpad/handler/FaultReport.h"
#include "delivery/ImageRecord.h"
#include "delivery/Queue.h"
#include "delivery/Report.h"
#include "platform/storage/Files.h"
#include "tools/symbolicate/DebugFiles.h"
#include "tools/symbolicate/Minidump.h"
#include "tools/symbolicate/Symbolicate.h"

namespace finisher {
namespace {

// A minidump larger than this is no minidump of ours.
constexpr off_t kMostMinidumpBytes = 512L * 1024 * 1024;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  return names;
}

std::optional<std::string> readSmall(const std::string& path, off_t most) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= most) {
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + at, bytes.size() - at);
      if (got <= 0) break;
      at += static_cast<size_t>(got);
    }
    if (at == bytes.size()) text = std::move(bytes);
  }
  close(fd);
  return text;
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The report from its minidump under the recorded header; "" when the minidump cannot be read.
std::string reportFromMinidump(const std::string& minidumpPath, const std::string& header,
                               std::string& images) {
  auto bytes = readSmall(minidumpPath, kMostMinidumpBytes);
  if (!bytes) return {};
  std::string problem;
  const auto dump = symbolicate::readMinidump(std::move(*bytes), problem);
  if (!dump) return {};
  // The modules' own files are here still (it is the same machine, moments or a start later).
  std::vector<std::string> files;
  for (const auto& module : dump->modules)
    files.push_back(platform::isRegularFile(module.path) ? module.path : std::string());
  const std::string body = symbolicate::reportOf(*dump, files);
  const size_t crashed = body.find("Crashed Thread:");
  if (crashed == std::string::npos) return {};
  images = symbolicate::imageRecordOf(*dump);
  // Frames named as CrashHandler names them: function, file and line from the images' own files
  // and the system's debug files (no symbol server is asked).
  symbolicate::DebugFinder finder({}, "/usr/lib/debug");
  const auto named =
      symbolicate::symbolicateReport(header + "\n" + body.substr(crashed), images, finder);
  return symbolicate::renderText(named);
}

// One record: finished, or found finished already, or dropped when nothing can finish it.
std::string finishRecord(const std::string& folder, const std::string& record) {
  const std::string path = folder + "/" + record;
  const auto text = readSmall(path, 1 << 20);
  std::string finished;
  if (text) {
    const size_t first = text->find('\n');
    const size_t second = first == std::string::npos ? first : text->find('\n', first + 1);
    const std::string base = text->substr(0, first);
    const std::string extension =
        second == std::string::npos ? std::string() : text->substr(first + 1, second - first - 1);
    const bool named = !base.empty() && base[0] != '.' && base.find('/') == std::string::npos &&
                       record == std::string(crashvault::kUnfinishedPrefix) + base &&
                       (extension == ".ips" || extension == ".crash");
    if (named && exists(folder + "/" + base + extension)) {
      finished = folder + "/" + base + extension;  // its writer ended before it said so
    } else if (named && exists(folder + "/" + base + ".dmp")) {
      std::string images;
      const std::string report =
          reportFromMinidump(folder + "/" + base + ".dmp", text->substr(second + 1), images);
      if (!report.empty()) {
        if (exists(folder + "/" + base + ".images.json")) images.clear();
        finished = crashvault::publishBeside(folder, base, extension, report, images);
      }
    }
  }
  return finished;
}

}  // namespace

bool hasUnfinished(const std::string& folder) {
  for (const std::string& name : namesIn(folder)) {
    if (name == crashvault::kInProgressName || name.rfind(crashvault::kUnfinishedPrefix, 0) == 0)
      return true;
  }
  return false;
}

std::vector<std::string> finishFolder(const std::string& folder,
                                      const std::function<void(const std::string&)>& finished) {
  std::vector<std::string> reports;
  // Held while this finishes, so that no writer announces a report meanwhile.
  const std::string marker = folder + "/" + crashvault::kInProgressName;
  const int announcement = open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (announcement >= 0 && flock(announcement, LOCK_EX | LOCK_NB) != 0) {
    close(announcement);
    return reports;  // its writer lives
  }
  for (const std::string& name : namesIn(folder)) {
    if (name.rfind(crashvault::kUnfinishedPrefix, 0) != 0) continue;
    const std::string report = finishRecord(folder, name);
    // The record goes once the report is handed on (queued), so that a finisher that ends in
    // between leaves it for the next.
    if (!report.empty() && finished) finished(report);
    unlinkat(AT_FDCWD, (folder + "/" + name).c_str(), 0);
    if (!report.empty()) reports.push_back(report);
  }
  if (announcement >= 0) {
    // A writer ended in the middle: its temporaries go with its announcement.
    for (const std::string& name : namesIn(folder)) {
      if (name[0] == '.' && name != crashvault::kInProgressName)
        unlinkat(AT_FDCWD, (folder + "/" + name).c_str(), 0);
    }
    unlinkat(AT_FDCWD, marker.c_str(), 0);
    close(announcement);
  }
  return reports;
}

bool queueReport(const std::string& report) {
  // .../CrashPadDumps/<app>/<version>/<build>/<pid>/<report>
  std::vector<std::string> parts;
  std::string rest = platform::deletingLastPathComponent(report);
  for (int up = 0; up < 4 && !rest.empty(); ++up) {
    parts.insert(parts.begin(), platform::lastPathComponent(rest));
    rest = platform::deletingLastPathComponent(rest);
  }
  if (parts.size() != 4) return false;
  delivery::NewEntry entry;
  entry.report = report;
  entry.kind = "fault";
  const std::string images = delivery::imageRecordPathFor(report);
  if (platform::isRegularFile(images)) entry.images = images;
  const std::string minidump = delivery::minidumpPathFor(report);
  if (platform::isRegularFile(minidump)) entry.minidump = minidump;
  const auto parsed = delivery::parseReport(readSmall(report, 16384).value_or(""));
  const int64_t now = delivery::nowSeconds();
  entry.fields = {{"prod", parts[0]},
                  {"ver", parts[1]},
                  {"build", parts[2] == "(null)" ? std::string() : parts[2]},
                  {"guid", ""},
                  {"email", ""},
                  {"comments", ""},
                  {"pid", parts[3]},
                  {"signal", parsed.value("Signal Number").value_or("")},
                  {"exception_type", parsed.value("Exception Type").value_or("")},
                  {"session_id", ""},
                  {"timestamp", now},
                  {"custom", delivery::Json::object()}};
  return delivery::enqueue(entry, now).has_value();
}

}  // namespace finisher
