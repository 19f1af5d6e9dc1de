/*
 * Builds a throwaway folder with an app bundle, a home and a work folder, then runs programs
 * against it and gathers their exit state and output. Processes begin in spawn(), which merges the
 * environments, gives each child its own process group and notes its output files in outputs_;
 * wait() reaps the child and takes that entry out again. A test may also rerun itself in a child
 * process, whose Scenario attaches to the same folder through environment variables instead of
 * building one. The owning Scenario ends what still runs before it deletes the folder.
 */
#include "tests/support/Scenario.h"

#include "tests/support/HostRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program. spawn() uses the variables as the lowest layer of
// a child's environment.
extern char** environ;

namespace zcrtest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFrameworkName = "ZeltoCrashReporter.framework";

// Whether a stream socket at `path` accepts connections. The file appears at bind(), before the
// listener calls listen(), so its existence alone does not say the bus is ready.
bool acceptsConnections(const std::string& path) {
  sockaddr_un address{};
  // The array must hold the path and its closing zero, so a path exactly as long as the array is
  // refused as well: with Linux's 108 bytes, 107 characters is the longest accepted.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Returns an empty string on failure, which the destructor and processesFromHere() check before
// they use the root. An empty TMPDIR counts as unset.
std::string makeRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zcrtest-XXXXXX";
  // mkdtemp() replaces the X characters in place, so it needs a writable buffer that ends in a
  // zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return {};
  }
  // Resolved, so paths compare equal with what /proc and dladdr report.
  return fs::canonical(buffer.data()).string();
}

// Symbolic links are copied as links, so relative links inside a bundle lead to the copy and not
// back to the source. An error becomes a test failure, not an exception.
void copyTree(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing,
           error);
  if (error) ADD_FAILURE() << "copying " << from << " to " << to << ": " << error.message();
}

// Enough for element text, where quotes may stand as they are; not meant for attribute values.
// Working on one input character at a time keeps the ampersands it inserts from being escaped
// again.
std::string escapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Translates a waitpid() status. An exit with code 3 gives exited and status 3; a death by SIGKILL
// gives signal 9 and leaves exited at its default.
Outcome describe(int status) {
  Outcome outcome;
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

// Runs before the C++ static initialisers of the library linked into the test program.
__attribute__((constructor(101))) void useTestHome() {
  if (std::getenv("ZCR_TEST_CHILD_RUN") != nullptr) return;  // the scenario's home, given
  const std::string home = std::string(ZCR_TEST_BINARY_DIR) + "/testhome";
  // The result is ignored because the folder usually remains from an earlier run, which makes
  // mkdir() fail with EEXIST.
  mkdir(home.c_str(), 0755);
  setenv("HOME", home.c_str(), 1);
}

}  // namespace

// Either attaches to a parent's scenario, where both arguments go unused, or builds a new one.
Scenario::Scenario(const std::string& host, const std::string& appName) {
  if (const char* parent = std::getenv("ZCR_TEST_SCENARIO_ROOT"); parent && isChildRun()) {
    // A child run works in its parent's scenario, which the parent owns and cleans up.
    attached_ = true;
    root_ = parent;
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    // runThisTestInChild() sets these two together with the root, and a std::string cannot be made
    // from a null pointer, so the three variables belong together.
    app_ = std::getenv("ZCR_TEST_SCENARIO_APP");
    executable_ = std::getenv("ZCR_TEST_SCENARIO_EXECUTABLE");
    env_["HOME"] = home_;
    // The parent's spawn() put its bus address into this process's environment, so a bus started
    // before the child run is shared with it.
    env_["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return;
  }
  root_ = makeRoot();
  home_ = root_ + "/home";
  work_ = root_ + "/work";
  app_ = root_ + "/" + appName + ".app";
  executable_ = contents() + "/MacOS/" + host;
  // The copies below need these folders, as fs::copy() does not create missing parents of its
  // target.
  for (const auto& folder : {home_, work_, contents() + "/MacOS", contents() + "/Resources",
                             contents() + "/Frameworks"}) {
    fs::create_directories(folder);
  }
  const std::string hostSource = std::string(ZCR_TEST_HOST_DIR) + "/" + host;
  if (!fs::exists(hostSource)) ADD_FAILURE() << "no test host " << hostSource;
  copyTree(hostSource, executable_);
  copyTree(ZCR_TEST_FRAMEWORK_DIR, framework());
  // No scenario asks the public preference server, nor looks its name up: a closed loopback
  // port stands in for it unless a test points it at a server of its own.
  setPreferenceServer(*this, kNoPreferenceServer);
  writeInfo(defaultInfo());
  env_["HOME"] = home_;
  // Names a socket that nothing here creates, which keeps programs off the user's real session bus
  // until startSessionBus() replaces the address.
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root_ + "/no-bus";
}

Scenario::~Scenario() {
  // An attached scenario ends just the processes it started itself; the folder and the bus stay
  // for the parent.
  if (attached_) {
    for (auto& [pid, files] : outputs_) {
      // A negative pid addresses the whole process group made in spawn(), so grandchildren that
      // stayed in it end too.
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return;
  }
  // Goes by executable path, so it also reaches processes that left their group. The loop after it
  // covers started programs whose executable is outside the root.
  killLeftovers();
  for (auto& [pid, files] : outputs_) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The bus is ended after the programs that may be using it, and apart from them because
  // startSessionBus() took it out of outputs_.
  if (bus_ > 0) {
    kill(bus_, SIGKILL);
    waitpid(bus_, nullptr, 0);
  }
  // Setting the variable to anything, even an empty value, keeps the folder for inspection.
  if (std::getenv("ZCR_TEST_KEEP") == nullptr && !root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::string Scenario::framework() const { return contents() + "/Frameworks/" + kFrameworkName; }
std::string Scenario::frameworkA() const { return framework() + "/Versions/A"; }
std::string Scenario::daemonExecutable() const {
  return frameworkA() + "/Zelto Crash Handler.app/Contents/MacOS/Zelto Crash Handler";
}
std::string Scenario::zeltoLogs() const { return home_ + "/Library/Logs/Zelto"; }
std::string Scenario::debugLogFolder() const { return zeltoLogs() + "/CrDebugLogs"; }

// Takes the names from the paths, so app_ and executable_ must be set first: an app at
// /tmp/x/Foo.app gets the bundle name Foo.
std::map<std::string, std::string> Scenario::defaultInfo() const {
  const std::string name = fs::path(app_).stem().string();
  return {{"CFBundleExecutable", fs::path(executable_).filename().string()},
          {"CFBundleIdentifier", "com.example.testapp"},
          {"CFBundleName", name},
          {"CFBundleShortVersionString", "1.0"},
          {"CFBundleVersion", "1.0.0"}};
}

// The strings are escaped, but rawXml goes in unchanged behind them and inside the dict, so it
// must consist of complete key and value elements.
std::string Scenario::plistXml(const std::map<std::string, std::string>& strings,
                               const std::string& rawXml) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : strings) {
    xml += "\t<key>" + escapeXml(key) + "</key>\n\t<string>" + escapeXml(value) + "</string>\n";
  }
  xml += rawXml;
  xml += "</dict>\n</plist>\n";
  return xml;
}

void Scenario::writeInfo(const std::map<std::string, std::string>& strings,
                         const std::string& rawXml) {
  writeFile(contents() + "/Info.plist", plistXml(strings, rawXml));
}

void Scenario::writeFile(const std::string& path, const std::string& content) {
  // An error here needs no report of its own, since opening the file then fails and is reported
  // below.
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
  // state tested next.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void Scenario::enableDebugLog(const std::string& markerContent) {
  writeFile(debugLogFolder() + "/generatecrlogornot.txt", markerContent);
}

// Starts a private bus that listens inside the root and lets any client own names and eavesdrop.
// Programs spawned earlier keep the old address, so call this before starting those that need the
// bus.
std::string Scenario::startSessionBus() {
  const std::string socket = root_ + "/session-bus";
  const std::string address = "unix:path=" + socket;
  const std::string config = root_ + "/session-bus.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>" +
                address +
                "</listen>"
                "<auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // With --nofork the daemon stays the direct child, so bus_ is the process the destructor has to
  // kill and reap.
  bus_ = spawn("/usr/bin/dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile"}, {});
  outputs_.erase(bus_);
  if (!waitUntil([&] { return acceptsConnections(socket); }, 20s)) {
    ADD_FAILURE() << "session bus did not start";
  }
  env_["DBUS_SESSION_BUS_ADDRESS"] = address;
  return address;
}

// Starts a program without waiting and returns its pid, or -1 when fork() fails. The program must
// be given as a path, since execve() does not search PATH.
pid_t Scenario::spawn(const std::string& program, const std::vector<std::string>& args,
                      const Environment& extraEnv) {
  // Later layers replace earlier ones: the test's own environment, then env_, then extraEnv. A
  // HOME in extraEnv therefore beats the scenario's home.
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first equals sign, so A=b=c yields the name A and the value b=c.
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : env_) environment[name] = value;
  for (const auto& [name, value] : extraEnv) environment[name] = value;

  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken once envText is complete, because a growing vector would move its strings
  // and leave earlier pointers dangling. argText is handled the same way, and all of it is ready
  // before fork(), after which the child must not allocate.
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  // The running number keeps output files apart: the first process writes out-1.txt and err-1.txt,
  // the second out-2.txt and err-2.txt.
  const int number = ++serial_;
  const std::string outPath = root_ + "/out-" + std::to_string(number) + ".txt";
  const std::string errPath = root_ + "/err-" + std::to_string(number) + ".txt";
  const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);
    // A signal mask survives exec, so without this the program would start with whatever signals
    // the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors made by dup2() lack the close-on-exec flag, so these three stay open in the
    // program while the originals close.
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // Status 126 tells that the work folder could not be entered, 127 below that exec failed. Both
    // reach the test as ordinary exits.
    if (chdir(work_.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  close(nullFd);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return -1;
  }
  setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
  // From here until wait() takes the entry, the destructor is responsible for this process.
  outputs_[pid] = {outPath, errPath};
  return pid;
}

pid_t Scenario::start(const std::vector<std::string>& args, const Environment& extraEnv) {
  return startProgram(executable_, args, extraEnv);
}

pid_t Scenario::startProgram(const std::string& program, const std::vector<std::string>& args,
                             const Environment& extraEnv) {
  return spawn(program, args, extraEnv);
}

Outcome Scenario::run(const std::vector<std::string>& args, const Environment& extraEnv,
                      std::chrono::milliseconds timeout) {
  return runProgram(executable_, args, extraEnv, timeout);
}

Outcome Scenario::runProgram(const std::string& program, const std::vector<std::string>& args,
                             const Environment& extraEnv, std::chrono::milliseconds timeout) {
  const pid_t pid = spawn(program, args, extraEnv);
  if (pid < 0) return {};
  return wait(pid, timeout);
}

bool Scenario::signal(pid_t pid, int sig) const { return kill(pid, sig) == 0; }

// Polls every 5 ms, as waitpid() has no timeout of its own. An interrupted call simply goes round
// again, while any other error is a test failure with an empty outcome.
Outcome Scenario::wait(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool timedOut = false;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid(" << pid << "): " << std::strerror(errno);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      // Signals the group for the grandchildren and then the process itself. The blocking
      // waitpid() that follows collects the status, normally signal 9, and timedOut tells this
      // from a kill by someone else.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  Outcome outcome = describe(status);
  outcome.timedOut = timedOut;
  const auto files = outputs_.find(pid);
  if (files != outputs_.end()) {
    outcome.out = read(files->second.first).value_or("");
    outcome.err = read(files->second.second).value_or("");
    // The pid has been reaped and may be reused by the system, so it must not stay where the
    // destructor would signal it.
    outputs_.erase(files);
  }
  if (timedOut) {
    ADD_FAILURE() << "process " << pid << " outlived its timeout of " << timeout.count()
                  << " ms and was killed; stderr:\n"
                  << outcome.err;
  }
  return outcome;
}

bool Scenario::waitUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // Asks a last time at the deadline, so a condition that came true during the final sleep still
    // counts. Even a timeout of zero evaluates it.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(10ms);
  }
}

// A file that cannot be opened gives no value, while an empty file gives an empty string; callers
// can tell the two apart.
std::optional<std::string> Scenario::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A missing file gives no lines. A last line without a newline still counts, which is why
// journal() has to cope with half-written events.
std::vector<std::string> Scenario::lines(const std::string& path) {
  std::vector<std::string> result;
  const auto content = read(path);
  if (!content) return result;
  std::istringstream in(*content);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Sorted because directory order is unspecified, so tests can compare the result directly. A
// missing folder gives an empty list.
std::vector<std::string> Scenario::list(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Scenario::reportsIn(const std::string& folder) {
  std::vector<std::string> reports;
  for (std::string& name : list(folder)) {
    // Hidden files, minidumps and image lists can share the folder with reports, so a name such as
    // x.dmp is left out.
    if (name[0] != '.' && !name.ends_with(".dmp") && !name.ends_with(".images.json"))
      reports.push_back(std::move(name));
  }
  return reports;
}

// lstat() does not follow links, so a dangling symbolic link counts as existing.
bool Scenario::exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string Scenario::clientLogPath(pid_t pid) const {
  return debugLogFolder() + "/CRLog-CRClient-" + std::to_string(pid) + ".txt";
}

std::string Scenario::journalPath(pid_t pid) const {
  return zeltoLogs() + "/ZeltoCRDaemon-" + std::to_string(pid) + ".log";
}

std::vector<nlohmann::json> Scenario::journal(pid_t pid) const {
  std::vector<nlohmann::json> events;
  // Each line is parsed as a JSON value of its own, and events keep the order of the file. A
  // journal that does not exist yet gives an empty list.
  for (const auto& line : lines(journalPath(pid))) {
    // A line still being written is not an event yet.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) events.push_back(std::move(event));
  }
  return events;
}

// Finds processes by the executable that /proc names, whoever started them. This relies on
// makeRoot() having resolved the root, as /proc shows resolved paths.
std::vector<pid_t> Scenario::processesFromHere() const {
  std::vector<pid_t> found;
  if (root_.empty()) return found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code linkError;
    const std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
    // The link cannot be read for a process that has just ended or that belongs to another user;
    // such entries are skipped. The added slash keeps a folder whose name merely begins like the
    // root from matching.
    if (linkError || exe.rfind(root_ + "/", 0) != 0) continue;
    // A zombie still shows its executable; it is gone in every sense but the reaping.
    const auto stat = read(it->path().string() + "/stat");
    if (stat) {
      // The command name stands in parentheses and may itself contain spaces or parentheses, so
      // the last closing one is sought. In "12 (a b) Z 1" it is at index 7, and the state letter
      // at 9.
      const auto paren = stat->rfind(')');
      if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z') {
        continue;
      }
    }
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(found.begin(), found.end());
  return found;
}

void Scenario::killLeftovers() {
  // Scans again after each kill, since a process may have started another between the scan and its
  // end. The number of rounds bounds the time spent when something refuses to go away.
  for (int round = 0; round < 5; ++round) {
    const auto running = processesFromHere();
    if (running.empty()) break;
    for (pid_t pid : running) kill(pid, SIGKILL);
    for (pid_t pid : running) waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(20ms);
  }
  for (auto it = outputs_.begin(); it != outputs_.end();) {
    if (waitpid(it->first, nullptr, WNOHANG) == it->first) {
      it = outputs_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Scenario::isChildRun() { return std::getenv("ZCR_TEST_CHILD_RUN") != nullptr; }

// Runs this same program again, filtered down to the current test, so it must be called from
// within a running test. The test body has to branch on isChildRun(), or the child would start a
// child of its own.
Outcome Scenario::runThisTestInChild(const Environment& extraEnv, pid_t* pid,
                                     std::chrono::milliseconds timeout) {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::error_code error;
  const std::string self = fs::read_symlink("/proc/self/exe", error).string();
  Environment environment = extraEnv;
  // Set after extraEnv is copied, so a caller's values cannot displace the ones the child needs to
  // attach.
  environment["ZCR_TEST_CHILD_RUN"] = "1";
  environment["ZCR_TEST_SCENARIO_ROOT"] = root_;
  environment["ZCR_TEST_SCENARIO_APP"] = app_;
  environment["ZCR_TEST_SCENARIO_EXECUTABLE"] = executable_;
  const pid_t child =
      spawn(self, {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
            environment);
  // Handed out before the wait, so the caller has it for clientLogPath() or journalPath() however
  // the run ends.
  if (pid != nullptr) *pid = child;
  if (child < 0) return {};
  Outcome outcome = wait(child, timeout);
  // The test program exits with a nonzero status when an expectation fails, so failures in the
  // child, and crashes too, also fail the parent's test.
  if (!outcome.exited || outcome.status != 0) {
    ADD_FAILURE() << "the child run failed:\n" << outcome.out << outcome.err;
  }
  return outcome;
}

// Applies the scenario to the calling process itself, and nothing here undoes it, which suits a
// child run. Call it before other threads start, because setenv() may clash with their reads of
// the environment.
void Scenario::enterInProcess() const {
  for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
  if (chdir(work_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << work_;
}

}  // namespace zcrtest
