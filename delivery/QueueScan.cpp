// The scan for reports no entry names yet, and the entry a report of an application gets.
#include "delivery/QueueScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "delivery/ImageRecord.h"
#include "delivery/Preferences.h"
#include "delivery/Report.h"
#include "platform/process/Namespace.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"
#include "platform/text/Utf8.h"

namespace delivery {

namespace {

std::string text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string validUtf8(const std::string& bytes) {
  std::string out(bytes.size() * 3 + 1, '\0');
  out.resize(platform::copyAsValidUtf8(bytes.data(), bytes.size(), out.data(), out.size()));
  return out;
}

bool isReportName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (const std::string e : {".ips", ".crash", ".hang"}) {
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return true;
  }
  return false;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* item = readdir(dir)) {
    if (item->d_name[0] != '.') names.emplace_back(item->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The modification time of a regular file or folder reached without a link.
std::optional<int64_t> modifiedAt(const std::string& path, bool folder = false) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<int64_t>(info.st_mtime);
}

// A folder nothing was ever made in since it was made itself (the dump folder of every host
// that did not fault): its change time is its birth time. Unknown without a birth time.
bool untouchedSinceMade(const std::string& folder) {
  struct statx info {};
  if (statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &info) != 0 ||
      !(info.stx_mask & STATX_BTIME) || !(info.stx_mask & STATX_MTIME)) {
    return false;
  }
  return info.stx_mtime.tv_sec == info.stx_btime.tv_sec &&
         info.stx_mtime.tv_nsec == info.stx_btime.tv_nsec;
}

bool processLives(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// CrashHandler is still writing into the folder: ".in-progress" names a writer that lives.
bool reportInProgress(const std::string& folder) {
  const auto content = platform::readRegularFile(folder + "/.in-progress", 64);
  if (!content) return false;
  std::string digits;
  for (char c : *content) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return !digits.empty() && digits.size() <= 9 && processLives(std::stol(digits));
}

// A file of the crashed process in the Zelto folder, unless a later process has changed it.
std::optional<std::string> processFile(const std::string& name, size_t limit,
                                       std::optional<int64_t> writtenBy) {
  const std::string path = platform::expandTilde("~/Library/Logs/Zelto/" + name);
  if (writtenBy) {
    const auto modified = modifiedAt(path);
    if (!modified || *modified > *writtenBy) return std::nullopt;
  }
  return platform::readRegularFile(path, limit);
}

// "StarwickSessionId:  <id>" of the process's hand-off file.
std::string sessionIdOf(const std::string& process, std::optional<int64_t> writtenBy) {
  const auto content = processFile("pelumbraData_" + process + ".swlog", 16384, writtenBy);
  if (!content) return {};
  const std::string prefix = "StarwickSessionId:";
  if (content->rfind(prefix, 0) != 0) return {};
  std::string id = content->substr(prefix.size());
  const auto first = id.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : id.substr(first);
}

// The process's custom data: "key: value" records, one a line.
Json customDataOf(const std::string& process, std::optional<int64_t> writtenBy) {
  Json custom = Json::object();
  const auto content = processFile("data_" + process + ".txt", 65536, writtenBy);
  if (!content) return custom;
  size_t from = 0;
  while (from < content->size()) {
    const auto end = content->find('\n', from);
    const std::string line = content->substr(from, end == std::string::npos ? end : end - from);
    from = end == std::string::npos ? content->size() : end + 1;
    const auto separator = line.find(": ");
    if (separator == std::string::npos || separator == 0) continue;
    custom[line.substr(0, separator)] = line.substr(separator + 2);
  }
  return custom;
}

// One record per crash reporter and application name.
std::string applicationKey(const Json& application) {
  return stableNameOf(text(application, "crashReporter") + "\n" + text(application, "appName"));
}

std::string applicationsFolder() { return queueFolder() + "/.applications"; }

struct Candidate {
  std::string path, kind;
};

}  // namespace

std::optional<std::string> processPartOf(const std::string& name, long pid) {
  std::string digits = "_";
  digits += std::to_string(pid);
  for (size_t at = name.find(digits); at != std::string::npos; at = name.find(digits, at + 1)) {
    size_t end = at + digits.size();
    if (name.compare(end, 3, "-ns") == 0) {
      size_t i = end + 3;
      while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
      if (i > end + 3 && i < name.size() && name[i] == '_') end = i;
    }
    if (end < name.size() && name[end] == '_') return name.substr(at + 1, end - at - 1);
  }
  return std::nullopt;
}

std::vector<std::string> dumpFoldersOf(const Json& application) {
  const std::string base = platform::expandTilde("~/Library/Logs/Zelto/CrashPadDumps/") +
                           text(application, "appName") + "/" +
                           text(application, "productVersion") + "/";
  const std::string build = text(application, "productBuild");
  std::vector<std::string> folders = {base + build};
  if (build.empty()) folders.push_back(base + "(null)");
  for (size_t i = 0, count = folders.size(); i < count; ++i) {
    const std::string valid = validUtf8(folders[i]);
    if (valid != folders[i]) folders.push_back(valid);
  }
  return folders;
}

NewEntry entryFor(const Json& application, const std::string& report, const std::string& kind,
                  const std::string& process, std::optional<int64_t> writtenBy) {
  NewEntry entry;
  entry.report = report;
  entry.kind = kind;
  const std::string images = imageRecordPathFor(report);
  if (platform::isRegularFile(images)) entry.images = images;
  const std::string minidump = minidumpPathFor(report);
  if (platform::isRegularFile(minidump)) entry.minidump = minidump;
  const auto content = platform::readRegularFile(report, 16384);
  const auto parsed = parseReport(content.value_or(""));
  const std::string pid = process.substr(0, process.find('-'));
  entry.fields = application.value("fields", Json::object());
  if (!entry.fields.is_object()) entry.fields = Json::object();
  entry.fields["comments"] = "";
  entry.fields["pid"] = pid;
  entry.fields["signal"] = parsed.value("Signal Number").value_or("");
  entry.fields["exception_type"] = parsed.value("Exception Type").value_or("");
  entry.fields["session_id"] = sessionIdOf(process, writtenBy);
  entry.fields["timestamp"] = modifiedAt(report).value_or(nowSeconds());
  entry.fields["custom"] = customDataOf(process, writtenBy);
  entry.host = application.value("host", Json::object());
  if (!entry.host.is_object()) entry.host = Json::object();
  entry.host["pid"] = pid;
  return entry;
}

void recordLastCrash(const Json& application, int64_t when) {
  changePreferences([&](platform::plist::Dictionary& list) {
    const auto keys =
        productKeys(list, text(application, "appName"), text(application, "appVersion"),
                    text(application, "productVersion"), text(application, "productBuild"));
    const std::string stamp = utcText(when);
    const auto found = list.find(keys.lastCrash);
    // The UTC text sorts as the times do.
    if (found != list.end() && found->second.string() && *found->second.string() >= stamp) {
      return false;
    }
    list.insert_or_assign(keys.lastCrash, platform::plist::Value(stamp));
    return true;
  });
}

void rememberApplication(const Json& application) {
  const std::string folder = applicationsFolder();
  platform::createDirectories(folder);
  const std::string path = folder + "/" + applicationKey(application) + ".json";
  // The host's pid changes at every start; what stays is what is worth remembering, so that
  // most starts only read the record.
  Json record = application;
  if (record.contains("host") && record["host"].is_object()) record["host"].erase("pid");
  const std::string content = record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (platform::readRegularFile(path, 1 << 20) == content) return;
  platform::writeFileAtomically(path, content, 0644);
}

std::vector<Enqueued> queueUnqueuedReports(const Json& application, int64_t now) {
  std::vector<Enqueued> queued;
  const std::string app = text(application, "appName");
  if (app.empty()) return queued;
  const int64_t since = now - kMaxAgeSeconds;

  // The names only: no report is opened before the ledger has ruled out the known ones.
  std::vector<Candidate> candidates;
  const std::string prefix = validUtf8(app) + "_";
  const std::string reports = platform::expandTilde("~/Library/Logs/DiagnosticReports");
  for (const auto& name : namesIn(reports)) {
    if (name.compare(0, prefix.size(), prefix) == 0 && isReportName(name)) {
      candidates.push_back({reports + "/" + name, "termination"});
    }
  }
  for (const auto& build : dumpFoldersOf(application)) {
    for (const auto& process : namesIn(build)) {
      const std::string folder = build + "/" + process;
      const auto modified = modifiedAt(folder, true);
      // A folder unchanged for longer than an entry is kept, or never written into, holds
      // nothing to queue; only these few are listed.
      if (!modified || *modified < since || untouchedSinceMade(folder)) continue;
      std::vector<std::string> names;
      for (const auto& name : namesIn(folder)) {
        if (isReportName(name)) names.push_back(name);
      }
      if (names.empty() || reportInProgress(folder)) continue;
      for (const auto& name : names) candidates.push_back({folder + "/" + name, "fault"});
    }
  }
  if (candidates.empty()) return queued;
  const auto ledger = queuedReports();
  std::set<std::string> known;
  if (ledger) known.insert(ledger->begin(), ledger->end());
  std::vector<Candidate> fresh;
  for (auto& candidate : candidates) {
    if (!known.count(candidate.path)) fresh.push_back(std::move(candidate));
  }
  if (fresh.empty()) return queued;

  if (!ledger) {
    // A queue from before the ledger: entries it pruned named the reports older than its oldest
    // entry, which were sent or set aside then; only newer ones are taken.
    QueueLock lock;
    if (!lock.locked()) return queued;
    if (!queuedReports()) {
      int64_t oldest = now;
      bool any = false;
      for (const auto& path : listEntries()) {
        if (const auto entry = readEntry(path)) {
          any = true;
          oldest = std::min(oldest, entry->value("created", now));
        }
      }
      std::vector<Candidate> newer;
      for (auto& candidate : fresh) {
        const auto modified = modifiedAt(candidate.path);
        if (any && modified && *modified <= oldest) {
          addToLedgerLocked(candidate.path);
        } else {
          newer.push_back(std::move(candidate));
        }
      }
      fresh = std::move(newer);
      if (!any) addToLedgerLocked(std::string());  // the ledger exists from now on
    }
  }

  const std::string ownSuffix = platform::pidNamespaceSuffix();
  int64_t lastCrash = 0;
  for (const auto& [path, kind] : fresh) {
    const auto modified = modifiedAt(path);
    if (!modified || *modified < since) continue;
    const auto head = platform::readRegularFile(path, 16384);
    if (!head) continue;
    const auto parsed = parseReport(*head);
    const std::string executable = text(application, "executable");
    if (!executable.empty() && parsed.value("Path") != executable) continue;
    const auto process = parsed.value("Process");
    const auto pid = process ? processIdOf(*process) : std::nullopt;
    if (!pid) continue;
    const auto part = processPartOf(platform::lastPathComponent(path), *pid);
    if (!part) continue;
    if (*part == std::to_string(*pid) + ownSuffix && processLives(*pid)) {
      // The writer may still run (its daemon takes the report as it ends), unless the process
      // of that pid began after the report.
      const auto started = platform::processStartTimeOf(static_cast<int>(*pid));
      if (!started || *started <= *modified + 1) continue;
    }
    // Custom data and a session file changed after the report are a later process's.
    const auto entry = entryFor(application, path, kind, *part, *modified + 2);
    if (const auto added = enqueue(entry, now)) {
      if (added->added) {
        queued.push_back(*added);
        lastCrash = std::max(lastCrash, *modified);
      }
    }
  }
  if (lastCrash > 0) recordLastCrash(application, lastCrash);
  return queued;
}

std::vector<Enqueued> queueUnqueuedReportsFor(const std::string& crashReporter, int64_t now) {
  std::vector<Enqueued> queued;
  if (crashReporter.empty()) return queued;
  const std::string folder = applicationsFolder();
  for (const auto& name : namesIn(folder)) {
    const auto content = platform::readRegularFile(folder + "/" + name, 1 << 20);
    if (!content) continue;
    const Json application = Json::parse(*content, nullptr, false);
    if (!application.is_object() || !samePath(text(application, "crashReporter"), crashReporter))
      continue;
    for (auto& each : queueUnqueuedReports(application, now)) queued.push_back(std::move(each));
  }
  return queued;
}

}  // namespace delivery
