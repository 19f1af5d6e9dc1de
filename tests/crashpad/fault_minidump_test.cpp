// The minidump CrashHandler writes beside each fault report, read by minidump_stackwalk (with
// Breakpad symbols of the host's files) and LLDB 14: for every kind of fault, and for a worker's
// fault among 64 threads, the same threads as the report, the signal, the faulting function at
// its source line among the crashed thread's first frames, and every module's whole build id.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/HttpServer.h"
#include "tests/support/MinidumpReaders.h"
#include "tests/support/Scenario.h"

namespace {

using zcrtest::Environment;
using zcrtest::Outcome;
using zcrtest::Scenario;
using zcrtest::withoutSanitizerFaultHandlers;
using namespace std::chrono_literals;

struct Fault {
  const char* name;
  std::vector<std::string> commands;  // after "init"
  int signal;
  const char* reason;  // minidump_stackwalk's crash reason
  size_t reach;        // how many of the crashed thread's first frames may lead to the function
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class FaultMinidump : public ::testing::TestWithParam<Fault> {
 protected:
  FaultMinidump() : s("fault_host") {
    zcrtest::setPreferenceServer(s, zcrtest::HttpServer::unusedUrl());
  }
  std::string dumpFolder(pid_t pid) const {
    return s.zeltoLogs() + "/CrashPadDumps/fault_host/1.0.0/1.0/" + std::to_string(pid);
  }
  Scenario s;
};

TEST_P(FaultMinidump, LiesBesideTheReportAndTheReadersAgreeWithIt) {
  const Fault& fault = GetParam();
  std::vector<std::string> commands{"init"};
  commands.insert(commands.end(), fault.commands.begin(), fault.commands.end());
  const pid_t pid = s.start(commands, withoutSanitizerFaultHandlers());
  const Outcome outcome = s.wait(pid, 60s);
  ASSERT_EQ(outcome.signal, fault.signal) << outcome.out << outcome.err;
  const std::string folder = dumpFolder(pid);
  ASSERT_TRUE(Scenario::waitUntil([&] { return !Scenario::exists(folder + "/.in-progress"); }));
  const auto reports = Scenario::reportsIn(folder);
  ASSERT_EQ(reports.size(), 1u) << zcrtest::joined(Scenario::list(folder));
  const std::string stem = reports[0].substr(0, reports[0].rfind('.'));
  const std::string path = folder + "/" + stem + ".dmp";
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0) << zcrtest::joined(Scenario::list(folder));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 022, 0u);
  // Nothing else is left: no temporary file.
  for (const std::string& name : Scenario::list(folder)) EXPECT_NE(name[0], '.') << name;

  const std::string report = Scenario::read(folder + "/" + reports[0]).value_or("");
  const zcrtest::Dump dump(path);
  const auto modules = dump.moduleNames();
  const std::string walk =
      zcrtest::shellOutput(zcrtest::kMinidumpTools + "/minidump_stackwalk '" + path + "' '" +
                           zcrtest::symbolsFolder(s.root(), modules) + "' 2>/dev/null");
  SCOPED_TRACE(walk.substr(0, 12000));
  EXPECT_NE(walk.find(std::string("Crash reason:  ") + fault.reason), std::string::npos);

  // The same threads as the report.
  const auto threads = zcrtest::walkedThreads(walk);
  const size_t count = report.find("Thread Count:");
  ASSERT_NE(count, std::string::npos);
  EXPECT_EQ(threads.size(), std::stoul(report.substr(report.find_first_of("0123456789", count))));

  // The faulting function at its line (the host says which) among the crashed thread's frames.
  std::string expect;
  std::istringstream out(outcome.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("expect:", 0) == 0) expect = line;
  }
  ASSERT_FALSE(expect.empty()) << outcome.out;
  std::vector<std::string> part;
  for (std::istringstream in(expect); std::getline(in, part.emplace_back(), ':');) {
  }
  const std::string function = part[1], file = part[2];
  const int first = std::stoi(part[3]), last = std::stoi(part[4]);
  const auto crashed = threads.find("crashed");
  ASSERT_NE(crashed, threads.end());
  bool found = false;
  for (size_t i = 0; i < fault.reach && i < crashed->second.size() && !found; ++i) {
    const std::string& frame = crashed->second[i];
    const std::string at = " [" + file + " : ";
    const size_t open = frame.find(at);
    if (frame.find("fault_host!" + function) != 0 || open == std::string::npos) continue;
    const int line = std::stoi(frame.substr(open + at.size()));
    found = line >= first && line <= last;
  }
  EXPECT_TRUE(found) << function << " at " << file << ":" << first << "-" << last;

  // Every module with its whole build id, as readelf shows it.
  const auto ids = zcrtest::codeIdentifiers(path);
  ASSERT_EQ(ids.size(), modules.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!Scenario::exists(modules[i])) continue;  // the vDSO has no file
    EXPECT_EQ(ids[i], zcrtest::buildIdOf(modules[i])) << modules[i];
  }

  // LLDB sees the same threads and stops the crashed one by the signal.
  std::string lldb;
  const size_t listed = zcrtest::lldbThreadCount(path, lldb);
  EXPECT_EQ(listed, threads.size()) << lldb;
  EXPECT_NE(lldb.find(std::string("stop reason = signal ") + fault.reason), std::string::npos)
      << lldb;
}

const Fault kFaults[] = {
    {"NullDereference", {"crash:null"}, SIGSEGV, "SIGSEGV", 1},
    {"Abort", {"crash:abort"}, SIGABRT, "SIGABRT", 8},
    {"DivisionByZero", {"crash:divide"}, SIGFPE, "SIGFPE", 1},
    {"TrapInstruction", {"crash:ud2"}, SIGILL, "SIGILL", 1},
    {"Breakpoint", {"crash:int3"}, SIGTRAP, "SIGTRAP", 1},
    {"StackOverflow", {"crash:overflow"}, SIGSEGV, "SIGSEGV", 1},
    {"WorkerAmongSixtyFourThreads",
     {"threads:64", "arm:null", "settle", "fire"},
     SIGSEGV,
     "SIGSEGV",
     1},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultMinidump, ::testing::ValuesIn(kFaults),
                         [](const auto& param) { return std::string(param.param.name); });

// --- In a sandbox as desktop applications run in one ------------------------------------------

// A PID namespace that ends with the host (bubblewrap's --unshare-pid --die-with-parent) whose
// seccomp rule refuses ptrace: the library writes the report itself, and its minidump reads as
// the fault.
struct Sandbox {
  const char* name;
  std::vector<std::string> wrapper;  // before the host's path; "HOSTS" stands for the hosts' folder
  bool hostIsInit = false;           // the host is process 1 of its namespace
};

void PrintTo(const Sandbox& sandbox, std::ostream* out) { *out << sandbox.name; }

class FaultInSandbox : public ::testing::TestWithParam<Sandbox> {
 protected:
  FaultInSandbox() : s("fault_host") {
    zcrtest::setPreferenceServer(s, zcrtest::HttpServer::unusedUrl());
  }
  // The host in the sandbox with these commands.
  pid_t start(const std::vector<std::string>& commands) {
    std::vector<std::string> args;
    for (const std::string& part : GetParam().wrapper)
      args.push_back(part == "HOSTS/no_ptrace" ? std::string(ZCR_TEST_HOST_DIR) + "/no_ptrace"
                                               : part);
    args.push_back(s.executable());
    args.insert(args.end(), commands.begin(), commands.end());
    const std::string program = args.front();
    args.erase(args.begin());
    return s.startProgram(program, args, withoutSanitizerFaultHandlers());
  }
  Scenario s;
};

TEST_P(FaultInSandbox, AWorkersNullDereferenceLeavesACompleteReportAndItsMinidump) {
  if (!Scenario::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
  const pid_t pid = start({"init", "arm:null", "settle", "fire"});
  const Outcome outcome = s.wait(pid, 60s);
  ASSERT_FALSE(outcome.timedOut);
  // bubblewrap ends as its child did, by the signal or with 128 + its number.
  EXPECT_TRUE(outcome.signal == SIGSEGV || (outcome.exited && outcome.status == 128 + SIGSEGV))
      << outcome.out << outcome.err;

  // The host's process id is the namespace's: its one dump folder holds the report.
  const std::string base = s.zeltoLogs() + "/CrashPadDumps/fault_host/1.0.0/1.0";
  const auto folders = Scenario::list(base);
  ASSERT_EQ(folders.size(), 1u) << zcrtest::joined(folders);
  const std::string folder = base + "/" + folders[0];
  const auto reports = Scenario::reportsIn(folder);
  ASSERT_EQ(reports.size(), 1u) << zcrtest::joined(Scenario::list(folder));
  const std::string report = Scenario::read(folder + "/" + reports[0]).value_or("");
  EXPECT_NE(report.find("Exception Type:      EXC_BAD_ACCESS (SIGSEGV)"), std::string::npos);
  const size_t crashed = report.find("Thread 0 Crashed:");
  ASSERT_NE(crashed, std::string::npos) << report;
  const std::string firstFrame =
      report.substr(crashed, report.find('\n', report.find('\n', crashed) + 1) - crashed);
  EXPECT_NE(firstFrame.find("crashByNullDereference"), std::string::npos) << firstFrame;
  EXPECT_NE(report.find("Binary Images:\n0x"), std::string::npos) << report;
  const std::string stem = reports[0].substr(0, reports[0].rfind('.'));
  EXPECT_TRUE(Scenario::exists(folder + "/" + stem + ".images.json"));

  const std::string dump = folder + "/" + stem + ".dmp";
  ASSERT_TRUE(Scenario::exists(dump));
  const std::string walk = zcrtest::shellOutput(zcrtest::kMinidumpTools + "/minidump_stackwalk '" +
                                                dump + "' 2>/dev/null");
  EXPECT_NE(walk.find("Crash reason:  SIGSEGV"), std::string::npos) << walk.substr(0, 4000);
}

// A SIGTERM to the host in the same sandbox still leaves its termination report.
TEST_P(FaultInSandbox, ASigtermLeavesItsReport) {
  if (!Scenario::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
  const pid_t sandbox = start({"init", "enable", "ready", "pause"});
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 30s));
  // The host as this namespace sees it: the process running the bundle's executable whose
  // parent does not (a child the host is spawning runs that executable until it execs).
  const auto runsHost = [&](pid_t pid) {
    char target[4096] = {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(exe.c_str(), target, sizeof target - 1);
    return length > 0 && std::string(target, static_cast<size_t>(length)) == s.executable();
  };
  const auto parentOf = [](pid_t pid) {
    const std::string stat = Scenario::read("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const size_t end = stat.rfind(')');
    return end == std::string::npos ? pid_t{-1}
                                    : static_cast<pid_t>(std::atol(stat.c_str() + end + 4));
  };
  pid_t host = -1;
  for (const pid_t pid : s.processesFromHere()) {
    if (runsHost(pid) && !runsHost(parentOf(pid))) host = pid;
  }
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  const std::string folder = s.home() + "/Library/Logs/DiagnosticReports";
  EXPECT_TRUE(Scenario::waitUntil([&] { return !Scenario::reportsIn(folder).empty(); }, 30s));
  // The process 1 of a namespace is not ended by a signal's default action (the kernel's rule,
  // with or without the library): it goes on.
  if (GetParam().hostIsInit) kill(host, SIGKILL);
  const Outcome outcome = s.wait(sandbox, 60s);
  ASSERT_FALSE(outcome.timedOut);
  if (!GetParam().hostIsInit) {
    EXPECT_TRUE(outcome.signal == SIGTERM || (outcome.exited && outcome.status == 128 + SIGTERM))
        << outcome.out << outcome.err;
  }
  const auto reports = Scenario::reportsIn(folder);
  ASSERT_EQ(reports.size(), 1u) << zcrtest::joined(Scenario::list(folder));
  const std::string report = Scenario::read(folder + "/" + reports[0]).value_or("");
  EXPECT_NE(report.find("Exception Type:      EXC_CRASH (SIGTERM)"), std::string::npos) << report;
}

const Sandbox kSandboxes[] = {
    // The rule as a sandbox builder hands it to bubblewrap.
    {"BubblewrapSeccomp",
     {"HOSTS/no_ptrace", "--bwrap", "--dev-bind", "/", "/", "--unshare-pid", "--die-with-parent",
      "--proc", "/proc"}},
    {"BubblewrapSeccompHostAsProcessOne",
     {"HOSTS/no_ptrace", "--bwrap", "--dev-bind", "/", "/", "--unshare-pid", "--die-with-parent",
      "--as-pid-1", "--proc", "/proc"},
     true},
    // The rule installed by the program bubblewrap runs, before it runs the host.
    {"SeccompBeforeExec",
     {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--unshare-pid", "--die-with-parent", "--proc",
      "/proc", "HOSTS/no_ptrace"}},
};

INSTANTIATE_TEST_SUITE_P(Sandboxes, FaultInSandbox, ::testing::ValuesIn(kSandboxes),
                         [](const auto& param) { return std::string(param.param.name); });

// Where tracing is allowed CrashHandler writes the report, but the sandbox ends it with the host,
// right after it let the host go: the minidump and the report's header are in place by then,
// and the application's next start in the same sandbox finishes the report and queues it, once.
TEST(FaultInSandboxEnded, TheNextStartFinishesTheReportCrashHandlerDidNotLiveToWrite) {
  if (!Scenario::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
  Scenario s("fault_host");
  zcrtest::setPreferenceServer(s, zcrtest::HttpServer::unusedUrl());
  const std::vector<std::string> sandbox{"--dev-bind",        "/",      "/",     "--unshare-pid",
                                         "--die-with-parent", "--proc", "/proc", s.executable()};
  const auto runInSandbox = [&](const std::vector<std::string>& commands) {
    std::vector<std::string> args = sandbox;
    args.insert(args.end(), commands.begin(), commands.end());
    const pid_t pid = s.startProgram("/usr/bin/bwrap", args, withoutSanitizerFaultHandlers());
    return s.wait(pid, 60s);
  };
  const Outcome crashed = runInSandbox({"init", "arm:null", "settle", "fire"});
  ASSERT_TRUE(crashed.exited && crashed.status == 128 + SIGSEGV) << crashed.out << crashed.err;
  const std::string base = s.zeltoLogs() + "/CrashPadDumps/fault_host/1.0.0/1.0";
  const auto folders = Scenario::list(base);
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = base + "/" + folders[0];
  // Its name in the namespace is the next start's too, so the earlier folder moves aside.
  const std::string earlier = base + "/earlier";
  ASSERT_EQ(rename(folder.c_str(), earlier.c_str()), 0);

  const std::string done = s.work() + "/done";
  std::thread release([&] {
    // Once nothing is left unfinished there (the finisher dies with the sandbox).
    Scenario::waitUntil(
        [&] {
          const auto names = Scenario::list(earlier);
          return !Scenario::reportsIn(earlier).empty() &&
                 std::none_of(names.begin(), names.end(),
                              [](const std::string& name) { return name[0] == '.'; });
        },
        30s);
    Scenario::writeFile(done, "");
  });
  const Outcome next = runInSandbox({"init", "await:done"});
  release.join();
  EXPECT_TRUE(next.exited && next.status == 0) << next.out << next.err;

  const auto reports = Scenario::reportsIn(earlier);
  ASSERT_EQ(reports.size(), 1u) << zcrtest::joined(Scenario::list(earlier));
  const std::string report = Scenario::read(earlier + "/" + reports[0]).value_or("");
  EXPECT_NE(report.find("Exception Type:      EXC_BAD_ACCESS (SIGSEGV)"), std::string::npos)
      << report;
  const size_t crashedAt = report.find("Thread 0 Crashed:");
  ASSERT_NE(crashedAt, std::string::npos) << report;
  EXPECT_NE(report.find("crashByNullDereference", crashedAt), std::string::npos) << report;
  EXPECT_NE(report.find("Binary Images:"), std::string::npos);
  // Nothing unfinished, no temporary, the companions beside it.
  for (const std::string& name : Scenario::list(earlier)) EXPECT_NE(name[0], '.') << name;
  const std::string stem = reports[0].substr(0, reports[0].rfind('.'));
  EXPECT_TRUE(Scenario::exists(earlier + "/" + stem + ".images.json"));
  const std::string walk = zcrtest::shellOutput(zcrtest::kMinidumpTools + "/minidump_stackwalk '" +
                                                earlier + "/" + stem + ".dmp' 2>/dev/null");
  EXPECT_NE(walk.find("Crash reason:  SIGSEGV"), std::string::npos) << walk.substr(0, 4000);

  // Queued once.
  int queued = 0;
  for (const std::string& name : Scenario::list(s.zeltoLogs() + "/Delivery")) {
    if (name[0] == '.') continue;
    const auto entry = Scenario::read(s.zeltoLogs() + "/Delivery/" + name).value_or("");
    queued += entry.find(reports[0]) != std::string::npos;
  }
  EXPECT_EQ(queued, 1);
}

}  // namespace
