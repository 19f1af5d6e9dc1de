// The report record, the line appender and the report generator. Everything here runs on the
// dispatch thread while every other thread is stopped: file access goes through descriptors (no
// stdio locks), dates through the cached zone offset, and nothing waits on another thread.
// An existing report that cannot be read back is left as it is rather than overwritten.
#include "CrashReport.h"

#include <exception>
#include <string>
#include <vector>

#include "Backtrace.h"
#include "Callstack.h"
#include "ClientCore.h"
#include "Image.h"
#include "logging/CRLogger.h"
#include "main.h"
#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/Plist.h"
#include "platform/SystemInfo.h"
#include "platform/Threads.h"
#include "utilities/source/Pelumbra.h"

cr_signal_report_info signal_report;

namespace {

constexpr const char* kSixBlanks = ":      ";

std::string decimal(long long value) { return std::to_string(value); }

// The process's threads, ascending by id.
std::vector<platform::ThreadId> enumerateThreads() {
  std::vector<platform::ThreadId> threads(64);
  for (;;) {
    const size_t count = platform::listThreads(threads.data(), threads.size());
    if (count <= threads.size()) {
      threads.resize(count);
      return threads;
    }
    threads.resize(count + 16);  // threads started meanwhile: take a larger list
  }
}

// The session id discovered for this process, linked through the hand-off file.
void linkAnalyticsSession(int pid) {
  CR_LOG_INFO(
      "Inside ZCRGetPelumbradata: Fetch Starwick Session ID from "
      "~/Library/Logs/Zelto/PelumbraQN/SessionInfo");
  Pelumbra pelumbra;
  const std::string id = pelumbra.getPelumbraDataForApp(
      textOf(sApplicationName), decimal(pid), starwickProductFamily.value_or(""),
      starwickProductName.value_or(""));
  signal_report.session_line = "StarwickSessionId:  " + id;

  CR_LOG_INFO("Inside ZCRSetPelumbraLogPath");
  const std::string path = zcr::sessionHandOffPath(pid);
  signal_report.session_file_path = path;
  if (platform::pathExists(path)) {
    CR_LOG_INFO("Starwick Session ID file already exists at : " + path);
    signal_report.session_line = platform::readFile(path);  // an id the host set wins
  } else {
    CR_LOG_INFO("Starwick Session ID file will be created at : " + path);
    zcr::writeSessionHandOffFile(path, textOf(signal_report.session_line));
  }
}

// Decides report_path and makes the report file. Without a readable preference list there is no
// report at all.
void createReportFile(int pid) {
  std::optional<platform::plist::Value> preferences;
  try {
    preferences = platform::plist::readFile(
        platform::expandTilde(UserLibrary + "/Preferences/com.zelto.crashreporter.plist"));
  } catch (const std::exception&) {
    preferences.reset();
  }
  if (!preferences) return;

  Text hangQuitTest;
  if (const auto* dictionary = preferences->dictionary()) {
    const auto found = dictionary->find("HangQuitTest");
    if (found != dictionary->end() && found->second.string()) hangQuitTest = *found->second.string();
  }
  std::string folder = platform::expandTilde(UserLibrary + "/Logs/DiagnosticReports/");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  signal_report.hang_test_path =
      platform::expandTilde(UserLibrary + "/Logs/DiagnosticReports/crHangTest.hang");
  const std::string base = folder + "/" + textOf(sApplicationName) + "_" +
                           textOf(signal_report.report_date) + "_" + decimal(pid) + "_" +
                           textOf(signal_report.host_name);

  if (hangQuitTest == "1" && platform::pathExists(*signal_report.hang_test_path)) {
    signal_report.report_path = base + ".hang";
    // Only makes the file exist: the first header line replaces what the copy brought.
    if (!platform::pathExists(*signal_report.report_path)) {
      if (auto copied = platform::readFile(*signal_report.hang_test_path)) {
        platform::writeFileAtomically(*signal_report.report_path, *copied);
      }
    }
    return;
  }
  const auto os = platform::operatingSystemVersion();
  if (os && os->major >= 12) {
    CR_LOG_INFO("ZeltoCrashReportGenerateSignalReport: OSversion Mac OS 12 or greater");
    signal_report.report_path = base + ".ips";
  } else {
    CR_LOG_INFO("ZeltoCrashReportGenerateSignalReport: OSversion Mac OS 11.x or less");
    signal_report.report_path = base + ".crash";
  }
  if (!platform::pathExists(folder) && !platform::createDirectories(folder)) {
    CR_LOG_ERROR("ZeltoCrashReportGenerateSignalReport: Couldn't create diagnostic reports folder.");
    return;
  }
  if (!platform::writeFileAtomically(*signal_report.report_path, "")) {
    CR_LOG_ERROR(
        "ZeltoCrashReportGenerateSignalReport: Couldn't create signal crash report file for "
        "signal at " +
        *signal_report.report_path);
  }
}

void collectProcessFacts(int pid) {
  signal_report.process = platform::processName() + " [" + decimal(pid) + "]";
  const int parent = platform::parentProcessId();
  if (parent != -1) {
    // Another user's process hides its executable; its short name still tells what it is.
    auto parentPath = platform::executablePathOf(parent);
    if (!parentPath) parentPath = platform::processNameOf(parent);
    signal_report.parent_process =
        textOf(parentPath ? Text(platform::lastPathComponent(*parentPath)) : Text()) + " [" +
        decimal(parent) + "]";
  } else {
    signal_report.parent_process = "-1";
  }
  signal_report.path = platform::executablePathOf(pid);
  Text version;
  if (const auto bundle = platform::Bundle::main()) {
    version = bundle->stringForInfoDictionaryKey("CFBundleVersion");
  }
  signal_report.version = version && !version->empty() ? *version : std::string("0");
  const auto os = platform::operatingSystemVersion().value_or(platform::OSVersion{});
  signal_report.os_version = "Mac OS X " + decimal(os.major) + "." + decimal(os.minor) + "." +
                             decimal(os.patch) + " (" + textOf(osVersionBuild()) + ")";
  const auto name = cr_signals.find(std::to_string(signal_report.signal_number));
  signal_report.signal_name =
      name != cr_signals.end() ? Text(name->second) : Text();
  const auto start = platform::processStartTime();
  signal_report.launch_time = start ? Text(platform::formatLocalDateTime(*start)) : Text();
}

}  // namespace

std::string reportHostName(const std::string& localizedName) {
  std::string name;
  name.reserve(localizedName.size());
  for (const char c : localizedName) {
    if (c == ' ' || c == '/') name += '-';
    else if (c != '\'') name += c;
  }
  return name;
}

void ZeltoCrashReporterAddDataToCrashLog(const Text& key, const Text& value) {
  const Text& reportPath = signal_report.report_path;
  if (!reportPath || reportPath->empty()) {
    CR_LOG_INFO("ZeltoCrashReporterAddDataToCrashLog: Crash log path not found");
    return;
  }
  const std::string line = textOf(key) + kSixBlanks + textOf(value);
  CR_LOG_INFO("ZeltoCrashReporterAddDataToCrashLog: " + line);

  bool written = false;
  if (platform::pathExists(*reportPath)) {
    if (key && *key == "Process") {
      // The first header line starts the report afresh.
      written = platform::writeFileAtomically(*reportPath, line);
    } else {
      // Existing content, a newline, then the line. Appending gives the same bytes as rewriting
      // the whole file with the line added, without copying the report once per line (which made
      // a report's cost grow with the square of its length while every thread stands still).
      const int fd = platform::openForAppend(*reportPath);
      written = fd >= 0 && platform::writeAll(fd, "\n" + line);
      platform::closeFile(fd);
    }
  } else {
    CR_LOG_ERROR("ZeltoCrashReporterAddDataToCrashLog: File doesn't exist " + *reportPath);
    written = platform::writeFileAtomically(*reportPath, textOf(key) + ": " + textOf(value));
  }
  if (!written) {
    CR_LOG_ERROR("ZeltoCrashReporterAddDataToCrashLog: Error in writing data to Crash log");
  }
}

void ZeltoCrashReportGenerateSignalReport() {
  CR_LOG_INFO("Inside ZeltoCrashReportGenerateSignalReport");
  const int pid = platform::currentProcessId();
  signal_report.report_date = platform::formatLocalDay(platform::currentTime());
  signal_report.host_name = reportHostName(platform::localizedHostName());

  linkAnalyticsSession(pid);
  createReportFile(pid);
  collectProcessFacts(pid);

  ZeltoCrashReporterAddDataToCrashLog("Process", signal_report.process);
  ZeltoCrashReporterAddDataToCrashLog("Path", signal_report.path);
  ZeltoCrashReporterAddDataToCrashLog("Identifier", signal_report.process);
  ZeltoCrashReporterAddDataToCrashLog("Version", signal_report.version);
  ZeltoCrashReporterAddDataToCrashLog("Parent Process", signal_report.parent_process);
  ZeltoCrashReporterAddDataToCrashLog("Date/Time",
                                      platform::formatLocalDateTime(platform::currentTime()));
  ZeltoCrashReporterAddDataToCrashLog("Launch Time", signal_report.launch_time);
  ZeltoCrashReporterAddDataToCrashLog("OS Version", signal_report.os_version);
  ZeltoCrashReporterAddDataToCrashLog("Report Version", "12");
  ZeltoCrashReporterAddDataToCrashLog("Exception Type",
                                      "EXC_CRASH (" + textOf(signal_report.signal_name) + ")");
  ZeltoCrashReporterAddDataToCrashLog("Signal Number", std::to_string(signal_report.signal_number));
  ZeltoCrashReporterAddDataToCrashLog("Publisher Process PID", decimal(publisher_process.pid));
  ZeltoCrashReporterAddDataToCrashLog("Publisher Process Name", publisher_process.name);

  const std::vector<platform::ThreadId> threads = enumerateThreads();
  signal_report.thread_count = static_cast<uint32_t>(threads.size());
  ZeltoCrashReporterAddDataToCrashLog("Thread Count", std::to_string(signal_report.thread_count) + "\n");

  const uint32_t crashed = signal_report.crashed_thread;
  zeltoCrashReporter_write_backtrace(crashed, crashed, true, 0);
  int number = 1;
  for (const platform::ThreadId thread : threads) {
    if (thread == crashed) continue;
    zeltoCrashReporter_write_backtrace(thread, thread, false, number++);
  }
  CR_LOG_INFO("Crash log Content: " + signal_report.report_path.value_or(""));

  const int fd = platform::openForAppend(signal_report.report_path.value_or(""));
  if (fd < 0) return;
  platform::writeAll(fd, "\n\nBinary Images:\n");
  zeltoCrashReporterWriteBinaryImages(fd);
  platform::writeAll(fd, "\n");
  platform::closeFile(fd);
}
