// The report generator: file name, header, thread sections and image list of a report written by
// a host with parked worker threads, the session hand-off it leaves, and its failure cases.
//
// The full reports come from this very executable, copied into a scenario's app bundle and run
// with --report-child: it parks worker threads in known library functions, then writes a report
// from a dispatch thread of its own, with its main thread as the enabling thread.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZeltoCrashReporterFramework/Backtrace.h"
#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/CrashReport.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "ZeltoCrashReporterFramework/ReportName.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"
#include "platform/threads/Threads.h"
#include "tests/support/ReportAsDispatch.h"
#include "tests/support/Scenario.h"
#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;
using zcrtest::Scenario;

namespace {

constexpr const char* kApp = "TestApp";
constexpr const char* kPreferences = "/Library/Preferences/com.zelto.crashreporter.plist";

std::string emptyPreferences() { return Scenario::plistXml({}); }

// ---- the child: a host whose threads sit in known places ---------------------------------------

std::atomic<int> parked{0};

[[noreturn]] void parkInRead() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  parked++;
  char byte;
  for (;;) (void)!read(fds[0], &byte, 1);
}

[[noreturn]] void parkInConditionVariable() {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  parked++;
  for (;;) never.wait(lock);
}

[[noreturn]] void parkInFuture() {
  std::promise<void> promise;
  auto future = promise.get_future();
  parked++;
  for (;;) future.wait();
}

[[noreturn]] void parkInSleep() {
  parked++;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int reportChild(const std::string& appName) {
  sApplicationName = appName;
  UserLibrary = "~/Library";
  starwickProductFamily = "";
  starwickProductName = "";
  cr_signals = {{"15", "SIGTERM"}};
  publisher_process = {4242, "sender"};
  const int pid = platform::currentProcessId();
  if (const char* id = std::getenv("ZCR_CHILD_HOST_SESSION")) zcr::SetCRStarwickSessionId(id);
  if (const char* id = std::getenv("ZCR_CHILD_SESSION_INFO")) {
    // What the analytics product would leave for this process.
    const std::string folder = platform::expandTilde("~/Library/Logs/Zelto/PelumbraQN/SessionInfo");
    platform::createDirectories(folder);
    platform::writeFileAtomically(
        folder + "/SI_F_N_" + id + "_" + std::to_string(pid) + "_" + appName + ".sif", "");
  }

  for (auto* park : {parkInRead, parkInConditionVariable, parkInFuture, parkInSleep}) {
    std::thread(park).detach();
  }
  while (parked.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into their system calls

  const platform::ThreadId enabling = platform::currentThreadId();
  std::thread([enabling] {
    ZeltoCrashReportGenerateAsDispatch(enabling, 15);
    _exit(0);
  }).detach();
  for (;;) pause();
}

// ---- reading a report ------------------------------------------------------------------------

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// "yyyy-MM-dd HH:mm:ss Z": digits where the pattern has 9, the rest as it stands.
bool isStamp(const std::string& text) {
  const std::string shape = "9999-99-99 99:99:99 +9999";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    if (shape[i] == '9'   ? (c < '0' || c > '9')
        : shape[i] == '+' ? (c != '+' && c != '-')
                          : c != shape[i])
      return false;
  }
  return true;
}

// "Thread <n>:      " or "Thread <n> Crashed:      ".
bool isThreadHeading(const std::string& line) {
  if (line.rfind("Thread ", 0) != 0) return false;
  size_t at = 7;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == 7) return false;
  const std::string rest = line.substr(at);
  return rest == ":      " || rest == " Crashed:      ";
}

std::string expectedExtension() {
  const auto os = platform::operatingSystemVersion();
  return os && os->major >= 12 ? ".ips" : ".crash";
}

class ReportScenario : public ::testing::Test {
 protected:
  ReportScenario() {
    host = scenario.contents() + "/MacOS/" + kApp;
    fs::copy_file("/proc/self/exe", host, fs::copy_options::overwrite_existing);
    auto info = scenario.defaultInfo();
    info["CFBundleExecutable"] = kApp;
    scenario.writeInfo(info);
    fs::create_directories(scenario.zeltoLogs());
  }

  // Runs the child (`executable`, named `app`, or the bundle's own); returns its pid.
  int runChild(const zcrtest::Environment& env = {}, const std::string& executable = {},
               const std::string& app = kApp) {
    zcrtest::Environment childEnv = env;
    childEnv["ZCR_TEST_CHILD_RUN"] = "1";  // keeps the scenario's $HOME in the child
    const pid_t pid = scenario.startProgram(executable.empty() ? host : executable,
                                            {"--report-child", app}, childEnv);
    const auto outcome = scenario.wait(pid, std::chrono::seconds(60));
    EXPECT_TRUE(outcome.exited && outcome.status == 0)
        << "signal " << outcome.signal << " status " << outcome.status << "\n"
        << outcome.err;
    return pid;
  }
  std::string reports() const { return scenario.home() + "/Library/Logs/DiagnosticReports"; }
  std::string handOff(int pid) const {
    return scenario.zeltoLogs() + "/pelumbraData_" + std::to_string(pid) + ".swlog";
  }

  Scenario scenario;
  std::string host;
};

TEST_F(ReportScenario, ReportOfAHostWithParkedThreads) {
  scenario.writeFile(scenario.home() + kPreferences, emptyPreferences());
  const std::string dayBefore = platform::formatLocalDay(platform::currentTime());
  const int pid = runChild();
  const std::string dayAfter = platform::formatLocalDay(platform::currentTime());

  // The file name: application, day, pid and the mended host name.
  const auto names = Scenario::reportsIn(reports());
  ASSERT_EQ(names.size(), 1u);
  // Beside it only its image record and its minidump.
  const std::string stem = names[0].substr(0, names[0].rfind('.'));
  std::vector<std::string> expected{names[0], stem + ".images.json", stem + ".dmp"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Scenario::list(reports()), expected);
  const std::string tail = "_" + std::to_string(pid) + "_" +
                           reportHostName(platform::localizedHostName()) + expectedExtension();
  EXPECT_TRUE(names[0] == std::string(kApp) + "_" + dayBefore + tail ||
              names[0] == std::string(kApp) + "_" + dayAfter + tail)
      << names[0];
  const auto text = Scenario::read(reports() + "/" + names[0]);
  ASSERT_TRUE(text.has_value());
  const auto lines = splitLines(*text);
  ASSERT_GT(lines.size(), 20u);

  // Fourteen header lines, in order, each key followed by a colon and six blanks.
  const std::string self = "[" + std::to_string(pid) + "]";
  const std::string parent = fs::path(fs::canonical("/proc/self/exe")).filename().string();
  const auto os = platform::operatingSystemVersion().value();
  const std::vector<std::string> header = {
      "Process:      " + std::string(kApp) + " " + self,
      "Path:      " + fs::canonical(host).string(),
      "Identifier:      " + std::string(kApp) + " " + self,
      "Version:      1.0.0",
      "Parent Process:      " + parent + " [" + std::to_string(getpid()) + "]",
      "Date/Time:      ",
      "Launch Time:      ",
      "OS Version:      Mac OS X " + std::to_string(os.major) + "." + std::to_string(os.minor) +
          "." + std::to_string(os.patch) + " (",
      "Report Version:      12",
      "Exception Type:      EXC_CRASH (SIGTERM)",
      "Signal Number:      15",
      "Publisher Process PID:      4242",
      "Publisher Process Name:      sender",
      "Thread Count:      6",
  };
  for (size_t i = 0; i < header.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, header[i].size()), header[i]) << "line " << i;
  }
  EXPECT_EQ(lines[0], header[0]);
  EXPECT_EQ(lines[13], header[13]);
  EXPECT_TRUE(isStamp(lines[5].substr(16))) << lines[5];
  EXPECT_TRUE(isStamp(lines[6].substr(18))) << lines[6];
  EXPECT_LE(lines[6].substr(18), lines[5].substr(16));
  EXPECT_EQ(lines[14], "");

  // Thread sections: the crashed one first, for the enabling (main) thread, then one per thread.
  EXPECT_EQ(lines[15], "Crashed Thread:      0");
  EXPECT_EQ(lines[16], "");
  EXPECT_EQ(lines[17], "");
  EXPECT_EQ(lines[18], "Thread 0 Crashed:      ");
  std::vector<std::string> sections;  // the frame lines of each section, joined
  size_t at = 18;
  for (; at < lines.size() && lines[at] != "Binary Images:"; ++at) {
    const std::string& line = lines[at];
    if (isThreadHeading(line)) {
      EXPECT_EQ(line, "Thread " + std::to_string(sections.size()) +
                          (sections.empty() ? " Crashed" : "") + ":      ");
      if (!sections.empty()) {  // a section ends with its last frame and two empty lines
        EXPECT_EQ(lines[at - 1], "");
        EXPECT_EQ(lines[at - 2], "");
        EXPECT_NE(lines[at - 3], "");
      }
      sections.emplace_back();
    } else if (!line.empty()) {
      ASSERT_FALSE(sections.empty()) << line;
      sections.back() += line + "\n";
    }
  }
  EXPECT_EQ(sections.size(), 6u);
  ASSERT_LT(at, lines.size());
  EXPECT_EQ(lines[at - 1], "");  // three empty lines before Binary Images:
  EXPECT_EQ(lines[at - 2], "");
  EXPECT_EQ(lines[at - 3], "");
  EXPECT_NE(lines[at - 4], "");
  ASSERT_FALSE(sections.empty());
  EXPECT_NE(sections[0].find("pause"), std::string::npos) << sections[0];
  for (const char* parkedIn :
       {" read + ", " pthread_cond_wait + ",
        " std::__atomic_futex_unsigned_base::_M_futex_wait_until(unsigned int*, unsigned int, "
        "bool, std::chrono::duration<long, std::ratio<1l, 1l> >, ",
        " clock_nanosleep + "}) {
    int found = 0;
    for (const auto& section : sections) found += section.find(parkedIn) != std::string::npos;
    EXPECT_EQ(found, 1) << parkedIn;
  }

  // Images, one per line, and the file ends with the last of them and one empty line.
  ASSERT_GE(lines.size(), at + 4);
  for (size_t i = at + 1; i + 2 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("0x", 0), 0u) << lines[i];
  }
  EXPECT_EQ(text->substr(text->size() - 2), "\n\n");
  EXPECT_NE(text->substr(text->size() - 3), "\n\n\n");

  // No session anywhere: the hand-off file carries the bare line.
  EXPECT_EQ(Scenario::read(handOff(pid)), "StarwickSessionId:  ");
}

TEST_F(ReportScenario, SessionIdLinkedThroughTheHandOffFile) {
  scenario.writeFile(scenario.home() + kPreferences, emptyPreferences());
  const int discovered = runChild({{"ZCR_CHILD_SESSION_INFO", "found1"}});
  EXPECT_EQ(Scenario::read(handOff(discovered)), "StarwickSessionId:  found1");
  const int hostSet =
      runChild({{"ZCR_CHILD_SESSION_INFO", "found2"}, {"ZCR_CHILD_HOST_SESSION", "abc"}});
  EXPECT_EQ(Scenario::read(handOff(hostSet)), "StarwickSessionId:  abc");
  // The id is carried by the hand-off file only, never by the report.
  for (const auto& name : Scenario::list(reports())) {
    EXPECT_EQ(Scenario::read(reports() + "/" + name)->find("StarwickSessionId"), std::string::npos);
  }
}

// Names are bytes; the report is UTF-8. An executable and application whose name does not
// decode give U+FFFD in the file name and the header, and nothing else changes.
TEST_F(ReportScenario, NamesThatDoNotDecodeAreRepairedInTheReportAndItsName) {
  scenario.writeFile(scenario.home() + kPreferences, emptyPreferences());
  const std::string bad =
      "Bad\xff"
      "App";
  const std::string executable = scenario.contents() + "/MacOS/" + bad;
  fs::copy_file("/proc/self/exe", executable);
  const int pid = runChild({}, executable, bad);
  const auto names = Scenario::reportsIn(reports());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("Bad\uFFFDApp_", 0), 0u) << names[0];
  const std::string text = Scenario::read(reports() + "/" + names[0]).value_or("");
  const auto lines = splitLines(text);
  ASSERT_GT(lines.size(), 14u);
  // The header and the image list decode (frame lines are the frame writer's).
  const auto images = std::find(lines.begin(), lines.end(), "Binary Images:");
  ASSERT_NE(images, lines.end());
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if (line - lines.begin() < 14 || line > images) {
      EXPECT_EQ(validUtf8(*line), *line);
    }
  }
  EXPECT_EQ(lines[0], "Process:      Bad\uFFFDApp [" + std::to_string(pid) + "]");
  EXPECT_EQ(lines[1], "Path:      " + fs::canonical(scenario.contents() + "/MacOS").string() +
                          "/Bad\uFFFDApp");
}

// ---- failures, in this process -----------------------------------------------------------------

class ReportFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    temporaryHome.becomeHome();
    UserLibrary = "~/Library";
    sApplicationName = "FailApp";
    signal_report = cr_signal_report_info{};
    signal_report.crashed_thread = platform::currentThreadId();
    signal_report.signal_number = 15;
  }
  std::string reports() const { return home + "/Library/Logs/DiagnosticReports"; }
  std::vector<std::string> reportNames() const {
    return fs::is_directory(reports()) ? Scenario::list(reports()) : std::vector<std::string>{};
  }
  zcrtest::TemporaryFolder temporaryHome{"zcr-report"};
  const std::string home = temporaryHome.path();
};

TEST_F(ReportFailures, NoPreferenceListGivesNoReportAndNoFolder) {
  for (const char* content : {static_cast<const char*>(nullptr), "not a property list"}) {
    if (content) Scenario::writeFile(home + kPreferences, content);
    ZeltoCrashReportGenerateSignalReport();
    EXPECT_FALSE(fs::exists(reports())) << (content ? content : "missing");
    EXPECT_FALSE(signal_report.report_path.has_value());
  }
}

TEST_F(ReportFailures, HangTestChoosesTheExtension) {
  const std::string hangFile = reports() + "/crHangTest.hang";
  struct Case {
    const char* hangQuitTest;
    bool hangFilePresent;
    std::string extension;
  } cases[] = {
      {"1", false, expectedExtension()},
      {"1", true, ".hang"},
      {"0", true, expectedExtension()},
  };
  for (const auto& c : cases) {
    fs::remove_all(reports());
    Scenario::writeFile(home + kPreferences,
                        Scenario::plistXml({{"HangQuitTest", c.hangQuitTest}}));
    if (c.hangFilePresent) Scenario::writeFile(hangFile, "copied hang content\n");
    signal_report.report_path.reset();
    ZeltoCrashReportGenerateSignalReport();
    ASSERT_TRUE(signal_report.report_path.has_value());
    const std::string path = *signal_report.report_path;
    EXPECT_EQ(fs::path(path).extension().string(), c.extension) << c.hangQuitTest;
    const auto text = Scenario::read(path);
    ASSERT_TRUE(text.has_value()) << path;
    // The copy only made the file exist: the report starts afresh in the six-blank form.
    EXPECT_EQ(text->rfind("Process:      ", 0), 0u);
    EXPECT_EQ(text->find("copied hang content"), std::string::npos);
  }
}

TEST_F(ReportFailures, ReportFolderThatCannotBeMade) {
  Scenario::writeFile(home + kPreferences, emptyPreferences());
  const std::string logs = home + "/Library/Logs";
  Scenario::writeFile(logs, "a file where a folder belongs");
  ZeltoCrashReportGenerateSignalReport();
  ASSERT_TRUE(signal_report.report_path.has_value());
  EXPECT_EQ(signal_report.report_path->rfind(reports() + "/FailApp_", 0), 0u);
  EXPECT_FALSE(fs::exists(*signal_report.report_path));
  EXPECT_EQ(Scenario::read(logs), "a file where a folder belongs");
}

TEST_F(ReportFailures, SkippedCrashedThreadPassesTheHeadingOn) {
  Scenario::writeFile(home + kPreferences, emptyPreferences());
  crashedHeadingWritten = false;
  // Lives until the report is written, however long that takes on a loaded machine.
  std::atomic<bool> written{false};
  std::atomic<bool> started{false};
  std::thread other([&] {
    started = true;
    while (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!started) std::this_thread::yield();
  ZeltoCrashReportGenerateAsDispatch(0x7ffffff0, 15);  // no such thread: its section is skipped
  written = true;
  other.join();
  ASSERT_TRUE(signal_report.report_path.has_value());
  const auto lines = splitLines(Scenario::read(*signal_report.report_path).value_or(""));
  ASSERT_GT(lines.size(), 19u);
  EXPECT_EQ(lines[3], "Version:      0");  // no CFBundleVersion beside this program
  EXPECT_EQ(lines[13], "Thread Count:      2");
  EXPECT_EQ(lines[15].rfind("Crashed Thread:      ", 0), 0u);
  EXPECT_EQ(lines[18], "Thread 1 Crashed:      ");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Thread 2:      "), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Thread 0 Crashed:      "), lines.end());
}

TEST(ReportFileName, HostNameIsMended) {
  EXPECT_EQ(reportHostName("Ann's Mac Pro"), "Anns-Mac-Pro");
  EXPECT_EQ(reportHostName("lab/build box"), "lab-build-box");
  EXPECT_EQ(reportHostName("../..'"), "..-..");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--report-child") return reportChild(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
