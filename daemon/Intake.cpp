// The daemon's intake of a crashed host's reports.
#include "daemon/Intake.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "delivery/ImageRecord.h"
#include "delivery/Preferences.h"
#include "delivery/Queue.h"
#include "delivery/Report.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Utf8.h"

namespace intake {

using Json = nlohmann::json;

namespace {

constexpr int kHostPid = 0, kAppName = 1, kAppVersion = 2, kIcon = 3, kMessage = 10,
              kProductVersion = 11, kProductBuild = 12, kTitle = 15, kShowOnlyOnce = 16,
              kScale = 17, kDialogForSignals = 18, kDialogOptions = 19, kEmail = 20, kWaitTime = 23,
              kUserGuid = 25;

bool isReportName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (const char* extension : {".ips", ".crash", ".hang"}) {
    const std::string e = extension;
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return true;
  }
  return false;
}

std::optional<int64_t> modifiedAt(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<int64_t>(info.st_mtime);
}

// Reports in `folder` whose header names process `pid` and that were made since `since`.
std::vector<std::string> reportsOf(const std::string& folder, long pid, int64_t since) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* item = readdir(dir)) {
    if (!isReportName(item->d_name)) continue;
    const std::string path = folder + "/" + item->d_name;
    const auto modified = modifiedAt(path);
    if (!modified || *modified < since) continue;
    const auto head = platform::readRegularFile(path, 4096);
    if (!head) continue;
    const auto report = delivery::parseReport(*head);
    const auto process = report.value("Process");
    if (process && delivery::processIdOf(*process) == pid) found.push_back(path);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

bool processLives(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// CrashHandler announces a report in progress with ".in-progress" holding its pid; waits while
// that file is there and its writer lives, at most 30 s.
void waitForReportInProgress(const std::string& folder) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const auto text = platform::readRegularFile(folder + "/.in-progress", 64);
    if (!text) return;
    std::string digits;
    for (char c : *text) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.empty() || digits.size() > 9 || !processLives(std::stol(digits))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A fault report whose writer ended before it was in place (".unfinished.<name>" beside its
// minidump, or an ".in-progress" left behind) is finished from its minidump by the finisher
// beside CrashHandler, in the framework this daemon belongs to
// (Versions/A/Zelto Crash Handler.app/Contents/MacOS/<daemon>).
void finishFaultReports(const std::string& folder) {
  bool unfinished = false;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      unfinished = unfinished || name == ".in-progress" || name.rfind(".unfinished.", 0) == 0;
    }
    closedir(directory);
  }
  if (!unfinished) return;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  std::string versionA(self, static_cast<size_t>(length));
  for (int up = 0; up < 4; ++up) versionA = platform::deletingLastPathComponent(versionA);
  int error = 0;
  const auto task = platform::Task::launch(versionA + "/FaultFinisher", {folder}, error);
  if (task) task->waitUntilExit(std::chrono::seconds(30));
}

// "StarwickSessionId:  <id>" of the host's hand-off file.
std::string sessionIdOf(const std::string& pid) {
  const auto text = platform::readRegularFile(
      platform::expandTilde("~/Library/Logs/Zelto/pelumbraData_" + pid + ".swlog"), 16384);
  if (!text) return {};
  const std::string prefix = "StarwickSessionId:";
  if (text->rfind(prefix, 0) != 0) return {};
  std::string id = text->substr(prefix.size());
  const auto first = id.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : id.substr(first);
}

// The host's custom data: "key: value" records, one a line.
Json customDataOf(const std::string& pid) {
  Json custom = Json::object();
  const auto text = platform::readRegularFile(
      platform::expandTilde("~/Library/Logs/Zelto/data_" + pid + ".txt"), 65536);
  if (!text) return custom;
  size_t from = 0;
  while (from < text->size()) {
    const auto end = text->find('\n', from);
    const std::string line = text->substr(from, end == std::string::npos ? end : end - from);
    from = end == std::string::npos ? text->size() : end + 1;
    const auto separator = line.find(": ");
    if (separator == std::string::npos || separator == 0) continue;
    custom[line.substr(0, separator)] = line.substr(separator + 2);
  }
  return custom;
}

int numberOr(const std::string& text, int fallback) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("-0123456789") != std::string::npos) {
    return fallback;
  }
  try {
    return std::stoi(text);
  } catch (...) {
    return fallback;
  }
}

Json hostOf(const std::vector<std::string>& a) {
  return {{"pid", a[kHostPid]},
          {"appName", a[kAppName]},
          {"appVersion", a[kAppVersion]},
          {"productVersion", a[kProductVersion]},
          {"productBuild", a[kProductBuild]},
          {"icon", a[kIcon]},
          {"title", a[kTitle]},
          {"message", a[kMessage]},
          {"showOnlyOnce", a[kShowOnlyOnce] == "1"},
          {"scale", numberOr(a[kScale], 1)},
          {"dialogForSignals", a[kDialogForSignals] != "0"},
          {"dialogOptions", numberOr(a[kDialogOptions], 0)},
          {"email", a[kEmail]},
          {"waitSeconds", numberOr(a[kWaitTime], 600)},
          {"crashReporter", a[4]}};
}

}  // namespace

std::vector<Taken> takeHostReports(const std::vector<std::string>& a,
                                   std::optional<int64_t> hostStart,
                                   const std::optional<std::string>& uploadAddress) {
  std::vector<Taken> taken;
  const long pid = std::stol(a[kHostPid]);
  const int64_t now = delivery::nowSeconds();
  const int64_t since = hostStart ? *hostStart - 1 : now - 120;

  struct Found {
    std::string path, kind;
  };
  std::vector<Found> found;
  for (const auto& path :
       reportsOf(platform::expandTilde("~/Library/Logs/DiagnosticReports"), pid, since)) {
    found.push_back({path, "termination"});
  }
  // The dump folder as the library names it; an absent build is "(null)" there.
  std::vector<std::string> dumpFolders = {
      platform::expandTilde("~/Library/Logs/Zelto/CrashPadDumps/" + a[kAppName] + "/" +
                            a[kProductVersion] + "/" + a[kProductBuild] + "/" + a[kHostPid])};
  if (a[kProductBuild].empty()) {
    dumpFolders.push_back(platform::expandTilde("~/Library/Logs/Zelto/CrashPadDumps/" +
                                                a[kAppName] + "/" + a[kProductVersion] +
                                                "/(null)/" + a[kHostPid]));
  }
  // The library names the folder with its names made valid UTF-8.
  const auto repaired = [](const std::string& text) {
    std::string out(text.size() * 3 + 1, '\0');
    out.resize(platform::copyAsValidUtf8(text.data(), text.size(), out.data(), out.size()));
    return out;
  };
  for (size_t i = 0, count = dumpFolders.size(); i < count; ++i) {
    const std::string valid = repaired(dumpFolders[i]);
    if (valid != dumpFolders[i]) dumpFolders.push_back(valid);
  }
  for (const auto& folder : dumpFolders) {
    if (!platform::isDirectory(folder)) continue;
    waitForReportInProgress(folder);
    finishFaultReports(folder);
    for (const auto& path : reportsOf(folder, pid, since)) found.push_back({path, "fault"});
  }
  if (found.empty()) return taken;

  const std::string guid = a[kUserGuid];
  const Json custom = customDataOf(a[kHostPid]);
  const std::string session = sessionIdOf(a[kHostPid]);
  int64_t lastCrash = 0;
  for (const auto& [path, kind] : found) {
    delivery::NewEntry entry;
    entry.report = path;
    entry.kind = kind;
    const std::string images = delivery::imageRecordPathFor(path);
    if (platform::isRegularFile(images)) entry.images = images;
    const std::string minidump = delivery::minidumpPathFor(path);
    if (platform::isRegularFile(minidump)) entry.minidump = minidump;
    const auto text = platform::readRegularFile(path, 16384);
    const auto report = delivery::parseReport(text.value_or(""));
    const int64_t when = modifiedAt(path).value_or(now);
    lastCrash = std::max(lastCrash, when);
    entry.fields = {{"prod", a[kAppName]},
                    {"ver", a[kProductVersion].empty() ? a[kAppVersion] : a[kProductVersion]},
                    {"build", a[kProductBuild]},
                    {"guid", guid},
                    {"email", a[kEmail]},
                    {"comments", ""},
                    {"pid", a[kHostPid]},
                    {"signal", report.value("Signal Number").value_or("")},
                    {"exception_type", report.value("Exception Type").value_or("")},
                    {"session_id", session},
                    {"timestamp", when},
                    {"custom", custom}};
    entry.host = hostOf(a);
    if (uploadAddress) entry.host["uploadAddress"] = *uploadAddress;
    if (const auto queued = delivery::enqueue(entry, now)) {
      taken.push_back({path, queued->path, queued->added});
    }
  }
  if (lastCrash > 0) {
    delivery::changePreferences([&](platform::plist::Dictionary& list) {
      const auto keys = delivery::productKeys(list, a[kAppName], a[kAppVersion], a[kProductVersion],
                                              a[kProductBuild]);
      list.insert_or_assign(keys.lastCrash, platform::plist::Value(delivery::utcText(lastCrash)));
      return true;
    });
  }
  return taken;
}

bool launchCrashReporter(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || program[0] != '/' || !platform::isRegularFile(program) ||
      access(program.c_str(), X_OK) != 0) {
    return false;
  }
  int error = 0;
  return platform::RunningApplication::launch(program, arguments, error) != nullptr;
}

}  // namespace intake
