// The scenario harness: a fresh temporary world per test, with its own home folder, a working
// folder and an application bundle that embeds a copy of the built framework, plus helpers to
// run the bundle's test host in it and to read what it leaves behind.
//
// The framework copy's preferenceServerURI points at kNoPreferenceServer (setPreferenceServer
// points it elsewhere).
//
// Layout made by the constructor (ROOT is a new folder under $TMPDIR or /tmp):
//   ROOT/home                                   $HOME of every process the scenario starts
//   ROOT/work                                   their working folder
//   ROOT/<App>.app/Contents/MacOS/<host>        a copy of ZCR_TEST_HOST_DIR/<host>
//   ROOT/<App>.app/Contents/Info.plist          defaultInfo() unless writeInfo() replaces it
//   ROOT/<App>.app/Contents/Resources/
//   ROOT/<App>.app/Contents/Frameworks/ZeltoCrashReporter.framework   cp -a of the built one
// The copies belong to the test: it may rewrite or delete any part of them.
//
// Every process the scenario starts gets $HOME = home(), the working folder work(), its own
// process group, and DBUS_SESSION_BUS_ADDRESS pointing at startSessionBus()'s private bus, or at
// a socket that does not exist (so nothing reaches a real bus). A run that outlives its timeout
// gets its process group killed and fails the test. The destructor kills every process still
// running from an executable inside ROOT (daemons left behind included) and removes ROOT
// (kept when ZCR_TEST_KEEP is set in the environment).
//
// A test program that uses the harness also gets $HOME = ZCR_TEST_BINARY_DIR/testhome before any
// static initialiser runs, so the library's load-time setup (it logs, and so looks for the
// marker file and makes ~/Library) never touches a real home folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zcrtest {

using namespace std::chrono_literals;

using Environment = std::map<std::string, std::string>;

// The environment of a host whose faults the library is to capture: sanitizer runtimes would take
// a fault themselves and exit instead of dying by it, and would give every thread an alternate
// signal stack of their own.
inline Environment withoutSanitizerFaultHandlers() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string text = options ? std::string(options) + ":" : std::string();
  text +=
      "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:handle_sigtrap="
      "0:use_sigaltstack=0";
  return {{"ASAN_OPTIONS", text}};
}

// The preferenceServerURI every scenario's framework copy starts with: a closed port on the
// loopback, so no test ever looks up or reaches the public server.
inline constexpr const char* kNoPreferenceServer = "http://127.0.0.1:9";

// How a process ended. For a process that outlived its timeout, timedOut is set and the rest
// describes the kill.
struct Outcome {
  bool exited = false;  // ended through exit(); status holds its exit status
  int status = -1;
  int signal = 0;  // the terminating signal when it did not exit
  bool timedOut = false;
  std::string out;  // what it wrote to standard output
  std::string err;  // and to standard error
};

class Scenario {
 public:
  // `host` names an executable in ZCR_TEST_HOST_DIR; `appName` the bundle (<appName>.app).
  explicit Scenario(const std::string& host = "plain_host", const std::string& appName = "TestApp");
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& work() const { return work_; }
  const std::string& app() const { return app_; }  // ROOT/<App>.app
  std::string contents() const { return app_ + "/Contents"; }
  const std::string& executable() const { return executable_; }
  std::string framework() const;         // .../Contents/Frameworks/ZeltoCrashReporter.framework
  std::string frameworkA() const;        // its Versions/A
  std::string daemonExecutable() const;  // the daemon inside the framework copy
  std::string zeltoLogs() const;         // $HOME/Library/Logs/Zelto
  std::string debugLogFolder() const;    // $HOME/Library/Logs/Zelto/CrDebugLogs

  // The Info.plist the constructor writes: CFBundleExecutable, CFBundleIdentifier, CFBundleName,
  // CFBundleVersion, CFBundleShortVersionString. Extend it and hand it to writeInfo().
  std::map<std::string, std::string> defaultInfo() const;
  // Replaces Contents/Info.plist with a dictionary of the given strings; `rawXml` is pasted
  // inside <dict> after them (for other value types: "<key>K</key><integer>1</integer>").
  void writeInfo(const std::map<std::string, std::string>& strings, const std::string& rawXml = {});
  // The XML property-list text writeInfo() writes (keys in map order, text escaped).
  static std::string plistXml(const std::map<std::string, std::string>& strings,
                              const std::string& rawXml = {});

  // Writes a file (parents created); fails the test when it cannot.
  static void writeFile(const std::string& path, const std::string& content);
  // Switches the library's debug log on: creates the marker file with this content.
  void enableDebugLog(const std::string& markerContent = {});

  // Sets a variable for every process started later (overrides the defaults above).
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Starts a private session bus (dbus-daemon) for this scenario and points later processes at
  // it; returns its address. The destructor stops it.
  std::string startSessionBus();

  // Runs the host (or `program`) with these arguments and waits for it.
  Outcome run(const std::vector<std::string>& args, const Environment& extraEnv = {},
              std::chrono::milliseconds timeout = 20s);
  Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extraEnv = {}, std::chrono::milliseconds timeout = 20s);
  // Starts the host (or `program`) in the background; returns its pid (fails the test and
  // returns -1 when it cannot start).
  pid_t start(const std::vector<std::string>& args, const Environment& extraEnv = {});
  pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extraEnv = {});
  bool signal(pid_t pid, int sig) const;
  // Waits for a process start() began; on timeout kills its process group and fails the test.
  Outcome wait(pid_t pid, std::chrono::milliseconds timeout = 20s);

  // Polls `condition` every 10 ms until it holds or the time is up; returns its last answer.
  static bool waitUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = 10s);

  static std::optional<std::string> read(const std::string& path);
  static std::vector<std::string> lines(const std::string& path);   // none when unreadable
  static std::vector<std::string> list(const std::string& folder);  // sorted names, no . and ..
  // The reports in a folder: its names less the files written beside a report (the minidump
  // ".dmp", the image record ".images.json") and temporaries, whose names start with ".".
  static std::vector<std::string> reportsIn(const std::string& folder);
  static bool exists(const std::string& path);

  // The library's debug log of process `pid` (logger name "CRClient").
  std::string clientLogPath(pid_t pid) const;
  std::vector<std::string> clientLog(pid_t pid) const { return lines(clientLogPath(pid)); }
  // The daemon's journal for host `pid`: one JSON object per line.
  std::string journalPath(pid_t pid) const;
  std::vector<nlohmann::json> journal(pid_t pid) const;

  // Processes whose executable lies inside ROOT (the host, daemons, ...), ascending.
  std::vector<pid_t> processesFromHere() const;
  // Kills them all (SIGKILL) and reaps those that are our children.
  void killLeftovers();

  // Runs the current test again in a fresh process of this test program (--gtest_filter naming
  // just this test), with the scenario's $HOME from the start, so the library's load-time setup
  // and its logger begin there. In that process isChildRun() is true; the test's body branches
  // on it, and a Scenario made there is the parent's (same folders, nothing copied, nothing
  // cleaned up). The child's pid goes to `pid` when given. Fails the test when the child's run
  // fails.
  Outcome runThisTestInChild(const Environment& extraEnv = {}, pid_t* pid = nullptr,
                             std::chrono::milliseconds timeout = 60s);
  static bool isChildRun();

  // For tests that call the library inside the test process itself: sets $HOME, the working
  // folder and the bus address of this process as for a started process.
  void enterInProcess() const;

 private:
  pid_t spawn(const std::string& program, const std::vector<std::string>& args,
              const Environment& extraEnv);

  std::string root_, home_, work_, app_, executable_;
  Environment env_;
  std::map<pid_t, std::pair<std::string, std::string>> outputs_;  // pid -> stdout, stderr files
  int serial_ = 0;
  bool attached_ = false;
  pid_t bus_ = -1;
};

}  // namespace zcrtest
