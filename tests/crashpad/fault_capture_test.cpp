// Fault crashes of a host in its own app bundle with the capture framework on: how each ends,
// the one report CrashHandler leaves in the dump folder (its crashed thread, its threads, its
// images), a host's own handler after it, a fault inside the termination-signal report, and
// CrashHandler's own life beside its host.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/session/SystemInfo.h"
#include "tests/support/HostRun.h"
#include "tests/support/HttpServer.h"
#include "tests/support/Scenario.h"
#include "utilities/source/Text.h"

namespace fs = std::filesystem;
using zcrtest::Environment;
using zcrtest::Outcome;
using zcrtest::Scenario;
using zcrtest::withoutSanitizerFaultHandlers;
using namespace std::chrono_literals;

namespace {

std::string after(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

// A report read back: header values by key, thread sections in order, image lines.
struct Report {
  std::map<std::string, std::string> header;
  std::vector<std::pair<std::string, std::vector<std::string>>> threads;  // heading, frame lines
  std::vector<std::string> images;
};

Report parse(const std::string& text) {
  Report report;
  enum { Header, Threads, Images } part = Header;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line == "Binary Images:") {
      part = Images;
    } else if (part == Images) {
      report.images.push_back(line);
    } else if (line.rfind("Thread ", 0) == 0 && line.find(":      ") != std::string::npos &&
               line.find("Thread Count") != 0) {
      part = Threads;
      report.threads.push_back({line.substr(0, line.find(':')), {}});
    } else if (part == Threads) {
      report.threads.back().second.push_back(line);
    } else if (const auto colon = line.find(":      "); colon != std::string::npos) {
      report.header.emplace(line.substr(0, colon), line.substr(colon + 7));
    }
  }
  return report;
}

// One "image:<start>:<build id>:<extent>" line of the host's facts.
struct HostImage {
  std::string start, buildId, extent;  // as the host wrote them (upper-case hex)
};
std::vector<HostImage> hostImageFacts(const std::vector<std::string>& facts) {
  std::vector<HostImage> images;
  for (const auto& line : facts) {
    const std::string rest = after(line, "image:");
    if (rest.empty()) continue;
    const size_t first = rest.find(':'), second = rest.find(':', first + 1);
    images.push_back({rest.substr(0, first), rest.substr(first + 1, second - first - 1),
                      rest.substr(second + 1)});
  }
  return images;
}

// The host's images as start -> the report's UUID text.
std::map<std::string, std::string> hostImages(const std::vector<std::string>& facts) {
  std::map<std::string, std::string> images;
  for (const HostImage& image : hostImageFacts(facts)) {
    std::string id = image.buildId;
    if (id.empty()) {
      images[image.start] = "(null)";
      continue;
    }
    id = (id + std::string(32, '0')).substr(0, 32);
    images[image.start] = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                          id.substr(16, 4) + "-" + id.substr(20, 12);
  }
  return images;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The report's image lines as start -> UUID text.
std::map<std::string, std::string> reportImages(const Report& report) {
  std::map<std::string, std::string> images;
  for (const auto& line : report.images) {
    const std::string start = line.substr(2, line.find(' ') - 2);
    const auto open = line.find('<');
    const auto close = line.find('>');
    images[start] = open != std::string::npos && close != std::string::npos
                        ? line.substr(open + 1, close - open - 1)
                        : "(null)";
  }
  return images;
}

class FaultCapture : public ::testing::Test {
 protected:
  FaultCapture() : s("fault_host") {
    zcrtest::setPreferenceServer(s, zcrtest::HttpServer::unusedUrl());
  }

  std::string dumpBase() const { return s.zeltoLogs() + "/CrashPadDumps/fault_host/1.0.0/1.0"; }
  std::string dumpFolder(pid_t pid) const { return dumpBase() + "/" + std::to_string(pid); }

  struct Run {
    pid_t pid = -1;
    Outcome outcome;
  };
  Run run(const std::vector<std::string>& commands) {
    Run result;
    std::vector<std::string> args;
    if (pinToTwoCores) args.insert(args.end(), {"-c", "0,1"});
    if (refusePtrace) args.push_back(std::string(ZCR_TEST_HOST_DIR) + "/no_ptrace");
    args.push_back(s.executable());
    args.insert(args.end(), commands.begin(), commands.end());
    const std::string program = args.front();
    args.erase(args.begin());
    result.pid = pinToTwoCores
                     ? s.startProgram("/usr/bin/taskset", args, withoutSanitizerFaultHandlers())
                     : s.startProgram(program, args, withoutSanitizerFaultHandlers());
    result.outcome = s.wait(result.pid, 60s);
    return result;
  }

  // The reports in the dump folder once none is in progress any more (the host is let go
  // before its report is written), oldest name first.
  std::vector<std::string> reports(pid_t pid) const {
    const std::string folder = dumpFolder(pid);
    EXPECT_TRUE(Scenario::waitUntil([&] { return !Scenario::exists(folder + "/.in-progress"); }))
        << "a report stays in progress";
    std::vector<std::string> names;
    for (const auto& name : Scenario::list(folder)) {
      const auto endsWith = [&](const std::string& tail) {
        return name.size() > tail.size() &&
               name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
      };
      if (endsWith(".images.json") || endsWith(".dmp")) continue;
      EXPECT_TRUE(endsWith(".ips") || endsWith(".crash")) << name;
      names.push_back(name);
    }
    // "<stem>.ips" before "<stem>-2.ips" before "<stem>-10.ips".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
  }

  Report parseReport(pid_t pid, const std::string& name) const {
    return parse(Scenario::read(dumpFolder(pid) + "/" + name).value_or(""));
  }

  // The one report the dump folder holds, parsed; fails the test when there is not exactly one.
  Report onlyReport(pid_t pid) const {
    const auto names = reports(pid);
    EXPECT_EQ(names.size(), 1u) << zcrtest::joined(Scenario::list(dumpFolder(pid)));
    if (names.size() != 1) return {};
    return parseReport(pid, names[0]);
  }

  // The crashed thread's first frame lies in `function`.
  static void expectFaultedIn(const Report& report, const std::string& function) {
    ASSERT_FALSE(report.threads.empty());
    ASSERT_FALSE(report.threads[0].second.empty());
    EXPECT_NE(report.threads[0].second[0].find(function), std::string::npos)
        << zcrtest::joined(report.threads[0].second);
  }

  // CrashHandler among the processes started from the scenario, once it runs.
  pid_t crashHandler() const {
    pid_t found = -1;
    Scenario::waitUntil([&] { return (found = runningCrashHandler()) > 0; });
    return found;
  }
  // The same without waiting: -1 when none runs. A child CrashHandler forks for a moment, to
  // see whether it may trace its host, is not it.
  pid_t runningCrashHandler() const {
    const auto isHandler = [](std::optional<int> pid) {
      if (!pid) return false;
      std::error_code error;
      return fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", error).filename() ==
             "CrashHandler";
    };
    for (const pid_t pid : s.processesFromHere()) {
      if (isHandler(pid) && !isHandler(platform::parentProcessIdOf(pid))) return pid;
    }
    return -1;
  }

  Scenario s;
  // The host runs where every ptrace call is refused, as a sandbox's seccomp rule refuses it:
  // the library writes the fault report itself.
  bool refusePtrace = false;
  // The host runs on two processors only, outnumbered by its threads.
  bool pinToTwoCores = false;
};

// --- One report per fault ------------------------------------------------------------------

struct Fault {
  const char* name;
  std::vector<std::string> commands;  // after "init"
  int signal;
  const char* exceptionType;
  const char* exceptionCodes;  // empty: not checked
  bool inLibc;                 // the signal comes from inside the C library (abort)
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class EachFault : public FaultCapture, public ::testing::WithParamInterface<Fault> {
 protected:
  void endsByItsSignalAndLeavesOneReportOfTheProcessAsItCrashed();
};

TEST_P(EachFault, EndsByItsSignalAndLeavesOneReportOfTheProcessAsItCrashed) {
  s.enableDebugLog();
  endsByItsSignalAndLeavesOneReportOfTheProcessAsItCrashed();
}

// The same report, its frames named by symbol alone (files and lines are zcr-symbolicate's).
TEST_P(EachFault, WhereTracingIsRefusedTheLibraryWritesTheSameReportItself) {
  refusePtrace = true;
  s.enableDebugLog();
  endsByItsSignalAndLeavesOneReportOfTheProcessAsItCrashed();
}

void EachFault::endsByItsSignalAndLeavesOneReportOfTheProcessAsItCrashed() {
  const Fault& fault = GetParam();
  std::vector<std::string> commands{"init"};
  commands.insert(commands.end(), fault.commands.begin(), fault.commands.end());
  const Run crashed = run(commands);
  ASSERT_FALSE(crashed.outcome.timedOut);
  EXPECT_FALSE(crashed.outcome.exited) << crashed.outcome.out << crashed.outcome.err;
  EXPECT_EQ(crashed.outcome.signal, fault.signal) << crashed.outcome.out << crashed.outcome.err;

  const Report report = onlyReport(crashed.pid);
  ASSERT_FALSE(report.threads.empty()) << crashed.outcome.err;
  EXPECT_EQ(report.header.at("Exception Type"), fault.exceptionType);
  if (*fault.exceptionCodes) {
    EXPECT_EQ(report.header.at("Exception Codes"), fault.exceptionCodes);
  }
  EXPECT_EQ(report.header.at("Signal Number"), std::to_string(fault.signal));
  EXPECT_EQ(report.header.at("Process"), "fault_host [" + std::to_string(crashed.pid) + "]");
  EXPECT_EQ(report.header.at("Crashed Thread"), "0");

  // The threads at the crash, each with a section, the crashed one first.
  const auto facts = Scenario::lines(s.work() + "/facts");
  ASSERT_FALSE(facts.empty());
  const std::string threads = after(facts[0], "threads:");
  EXPECT_EQ(report.header.at("Thread Count"), threads);
  if (refusePtrace && std::string(fault.name) == "TwoWorkersAtOnce") {
    // The second worker waits in its own fault handler, where no stop reaches it, unless the
    // stop reached it before its fault.
    EXPECT_TRUE(std::to_string(report.threads.size() + 1) == threads ||
                std::to_string(report.threads.size()) == threads)
        << report.threads.size() << " sections of " << threads << " threads";
  } else {
    EXPECT_EQ(std::to_string(report.threads.size()), threads);
  }
  EXPECT_EQ(report.threads[0].first, "Thread 0 Crashed");
  for (size_t i = 1; i < report.threads.size(); ++i) {
    EXPECT_EQ(report.threads[i].first, "Thread " + std::to_string(i));
  }
  // The library's own thread start, which the host's workers run through, is not the host's.
  for (const auto& [heading, frames] : report.threads) {
    for (const auto& frame : frames) EXPECT_EQ(frame.find("startThread"), std::string::npos) << frame;
  }

  // Its first frame is the faulting function, at its line; abort() raises inside the C library,
  // a few frames above the host's call.
  std::string expect;
  std::istringstream out(crashed.outcome.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("expect:", 0) == 0) expect = line;
  }
  ASSERT_FALSE(expect.empty()) << crashed.outcome.out;
  std::vector<std::string> part;
  for (std::istringstream in(expect); std::getline(in, part.emplace_back(), ':');) {
  }
  const std::string function = part[1], file = part[2];
  const int first = std::stoi(part[3]), last = std::stoi(part[4]);
  const auto& frames = report.threads[0].second;
  ASSERT_FALSE(frames.empty());
  if (fault.inLibc) {
    EXPECT_NE(frames[0].find("libc.so.6"), std::string::npos) << frames[0];
  }
  const size_t reach = fault.inLibc ? std::min<size_t>(frames.size(), 8) : 1;
  bool found = false;
  for (size_t i = 0; i < reach && !found; ++i) {
    if (refusePtrace) {
      found = frames[i].find(function) != std::string::npos;
      continue;
    }
    const auto open = frames[i].find(" (" + file + ":");
    if (frames[i].find(function) == std::string::npos || open == std::string::npos) continue;
    const int line = std::stoi(frames[i].substr(open + file.size() + 3));
    found = line >= first && line <= last;
  }
  EXPECT_TRUE(found) << "no frame of " << function << " at " << file << ":" << first << "-" << last
                     << " in\n"
                     << zcrtest::joined(frames);

  // The images the process had loaded, at their addresses, with their build ids.
  EXPECT_EQ(reportImages(report), hostImages(facts));

  // Beside the report its image record: the same images in the same order, each with its whole
  // build id and the extent of its segments.
  const std::string name = reports(crashed.pid).at(0);
  const auto record =
      nlohmann::json::parse(Scenario::read(dumpFolder(crashed.pid) + "/" +
                                           name.substr(0, name.rfind('.')) + ".images.json")
                                .value_or(""),
                            nullptr, false);
  ASSERT_TRUE(record.is_object() && record["images"].is_array()) << record.dump();
  ASSERT_EQ(record["images"].size(), report.images.size());
  std::map<std::string, HostImage> byStart;
  for (const HostImage& image : hostImageFacts(facts)) byStart[lower(image.start)] = image;
  for (size_t i = 0; i < report.images.size(); ++i) {
    const auto& entry = record["images"][i];
    SCOPED_TRACE(entry.dump());
    const std::string line = report.images[i];
    EXPECT_EQ("0x" + lower(line.substr(2, line.find(' ') - 2)), entry.value("base", ""));
    EXPECT_EQ(line.substr(line.rfind("   ") + 3), entry.value("path", ""));
    EXPECT_EQ(fs::path(entry.value("path", "")).filename().string(), entry.value("name", ""));
    const auto host = byStart.find(entry.value("base", "").substr(2));
    ASSERT_NE(host, byStart.end());
    EXPECT_EQ(entry.value("buildId", "?"), lower(host->second.buildId));
    EXPECT_EQ(entry.value("size", 0ull), std::stoull(host->second.extent, nullptr, 16));
  }
  // And its minidump.
  EXPECT_TRUE(
      Scenario::exists(dumpFolder(crashed.pid) + "/" + name.substr(0, name.rfind('.')) + ".dmp"));
  // The log says which path wrote it.
  const std::string log = zcrtest::joined(s.clientLog(crashed.pid));
  if (!refusePtrace) {
    EXPECT_NE(log.find("is written by CrashHandler into " + dumpFolder(crashed.pid)),
              std::string::npos)
        << log;
  } else {
    EXPECT_NE(log.find("is written in the process, since CrashHandler may not trace the process"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Fault report written in the process at " + dumpFolder(crashed.pid)),
              std::string::npos);
  }
}

const Fault kFaults[] = {
    {"NullDereference",
     {"settle", "facts", "crash:null"},
     SIGSEGV,
     "EXC_BAD_ACCESS (SIGSEGV)",
     "KERN_INVALID_ADDRESS at 0x0000000000000000",
     false},
    {"Abort",
     {"settle", "facts", "crash:abort"},
     SIGABRT,
     "EXC_CRASH (SIGABRT)",
     "0x0000000000000000, 0x0000000000000000",
     true},
    {"DivisionByZero",
     {"settle", "facts", "crash:divide"},
     SIGFPE,
     "EXC_ARITHMETIC (SIGFPE)",
     "",
     false},
    {"TrapInstruction",
     {"settle", "facts", "crash:ud2"},
     SIGILL,
     "EXC_BAD_INSTRUCTION (SIGILL)",
     "",
     false},
    {"Breakpoint",
     {"settle", "facts", "crash:int3"},
     SIGTRAP,
     "EXC_BREAKPOINT (SIGTRAP)",
     "",
     false},
    {"StackOverflow",
     {"settle", "facts", "crash:overflow"},
     SIGSEGV,
     "EXC_BAD_ACCESS (SIGSEGV)",
     "",
     false},
    {"WorkerAmongSixteenThreads",
     {"threads:16", "arm:null", "settle", "facts", "fire"},
     SIGSEGV,
     "EXC_BAD_ACCESS (SIGSEGV)",
     "KERN_INVALID_ADDRESS at 0x0000000000000000",
     false},
    // The second waits while the first is captured, then ends the same way.
    {"TwoWorkersAtOnce",
     {"arm:null", "arm:null", "settle", "facts", "fire"},
     SIGSEGV,
     "EXC_BAD_ACCESS (SIGSEGV)",
     "KERN_INVALID_ADDRESS at 0x0000000000000000",
     false},
};

INSTANTIATE_TEST_SUITE_P(Faults, EachFault, ::testing::ValuesIn(kFaults),
                         [](const auto& param) { return std::string(param.param.name); });

// The library's own report under the crash path's rules: every other thread stopped wherever it
// was (inside the allocator, too), threads that block every signal left as they are, more
// threads than processors.
struct Crowd {
  const char* name;
  std::vector<std::string> commands;  // before the worker's fault
  int unstoppable;                    // threads no stop reaches
};

void PrintTo(const Crowd& crowd, std::ostream* out) { *out << crowd.name; }

class InProcessAmongThreads : public FaultCapture, public ::testing::WithParamInterface<Crowd> {};

TEST_P(InProcessAmongThreads, TheReportIsWrittenAndTheProcessEndsByItsSignal) {
  const Crowd& crowd = GetParam();
  refusePtrace = true;
  pinToTwoCores = true;
  std::vector<std::string> commands{"init"};
  commands.insert(commands.end(), crowd.commands.begin(), crowd.commands.end());
  commands.insert(commands.end(), {"arm:null", "settle", "facts", "fire"});
  const Run crashed = run(commands);
  ASSERT_FALSE(crashed.outcome.timedOut);
  EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
  const Report report = onlyReport(crashed.pid);
  expectFaultedIn(report, "crashByNullDereference");
  const auto facts = Scenario::lines(s.work() + "/facts");
  ASSERT_FALSE(facts.empty());
  const int threads = std::stoi(after(facts[0], "threads:"));
  EXPECT_EQ(report.header.at("Thread Count"), std::to_string(threads));
  EXPECT_EQ(static_cast<int>(report.threads.size()), threads - crowd.unstoppable);
}

const Crowd kCrowds[] = {
    {"AllocatingThreads", {"allocators:8"}, 0},
    {"SignalBlockingThreads", {"blockers:4", "threads:4"}, 4},
    {"TwoHundredFiftySixThreads", {"threads:256"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Crowds, InProcessAmongThreads, ::testing::ValuesIn(kCrowds),
                         [](const auto& param) { return std::string(param.param.name); });

// --- Around the capture ----------------------------------------------------------------------

TEST_F(FaultCapture, TheHostsOwnHandlerRunsAfterTheReportWithTheKernelsSignalInformation) {
  const Run crashed = run({"own:" + dumpBase(), "init", "crash:null"});
  EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
  // SEGV_MAPERR at the null address, with the report already announced in the dump folder.
  EXPECT_NE(crashed.outcome.out.find("own:11:1:(nil):1\n"), std::string::npos)
      << crashed.outcome.out;
  EXPECT_EQ(reports(crashed.pid).size(), 1u);
}

TEST_F(FaultCapture, WithTheHandOffOffOrTheFrameworkMissingAFaultEndsTheProcessAsBefore) {
  const std::string crashvault = s.frameworkA() + "/Frameworks/CrashvaultClient.framework";
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"hand-off off", [] {}},
      {"framework missing", [&] { fs::remove_all(crashvault); }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    arrange();
    const Run crashed =
        run({std::string(name) == "hand-off off" ? "init-off" : "init", "crash:null"});
    EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
    EXPECT_TRUE(Scenario::list(dumpFolder(crashed.pid)).empty());
  }
}

TEST_F(FaultCapture, AHostThatClosedTheSocketAndConnectedElsewhereGetsAReportAndNoBytes) {
  // A loopback listener stands for the host's own server; the connection takes the number the
  // host's end of CrashHandler's socket had.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const Run crashed = run({"init", "settle", "close-fds", "connect:" + port, "crash:null"});
  EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
  EXPECT_NE(crashed.outcome.out.find("connected:3\n"), std::string::npos) << crashed.outcome.out;
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  char bytes[256];
  EXPECT_EQ(recv(connection, bytes, sizeof bytes, 0), 0)
      << "the fault message reached the host's connection";
  close(connection);
  close(listener);
  const Report report = onlyReport(crashed.pid);
  expectFaultedIn(report, "crashByNullDereference");
}

// CrashHandler dies at the moment of the fault, or once too often before it: the fault still
// leaves its one report, from a CrashHandler started again or from the library.
TEST_F(FaultCapture, ACrashHandlerKilledAtTheFaultOrBeforeLeavesOneReportPerFault) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
      {"killed at the fault", {"init", "settle", "kill-handler", "crash:null"}},
      {"killed at the fault again", {"init", "settle", "kill-handler", "crash:null"}},
      {"killed once too often before",
       {"init", "settle", "kill-handler", "sleep:200", "kill-handler", "sleep:200", "kill-handler",
        "sleep:200", "kill-handler", "sleep:200", "crash:null"}},
  };
  for (const auto& [name, commands] : cases) {
    SCOPED_TRACE(name);
    const Run crashed = run(commands);
    EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
    EXPECT_EQ(crashed.outcome.out.find("killed:none"), std::string::npos) << crashed.outcome.out;
    const Report report = onlyReport(crashed.pid);
    expectFaultedIn(report, "crashByNullDereference");
  }
}

// Killed right after it let the host go: the daemon finishes the report at its host's end from
// the minidump already in place, and queues it once.
TEST_F(FaultCapture, ACrashHandlerKilledAfterTheReleaseLeavesItsReportToTheDaemon) {
  const pid_t host = s.start({"init", "arm:null", "settle", "ready", "await:fire", "fire"},
                             withoutSanitizerFaultHandlers());
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 30s));
  const pid_t handler = crashHandler();
  ASSERT_GT(handler, 0);
  const std::string folder = dumpFolder(host);
  std::thread killer([&] {
    Scenario::waitUntil(
        [&] {
          for (const std::string& name : Scenario::list(folder))
            if (name.rfind(".unfinished.", 0) == 0) return true;
          return false;
        },
        30s);
    kill(handler, SIGKILL);
  });
  Scenario::writeFile(s.work() + "/fire", "");
  const Outcome outcome = s.wait(host, 60s);
  killer.join();
  EXPECT_EQ(outcome.signal, SIGSEGV) << outcome.out << outcome.err;
  // Once nothing is left unfinished there.
  EXPECT_TRUE(Scenario::waitUntil(
      [&] {
        const auto names = Scenario::list(folder);
        return !Scenario::reportsIn(folder).empty() &&
               std::none_of(names.begin(), names.end(),
                            [](const std::string& name) { return name[0] == '.'; });
      },
      30s))
      << zcrtest::joined(Scenario::list(folder));
  const Report report = onlyReport(host);
  expectFaultedIn(report, "crashByNullDereference");
  EXPECT_EQ(report.header.at("Exception Type"), "EXC_BAD_ACCESS (SIGSEGV)");
  const std::string name = reports(host).at(0);
  EXPECT_TRUE(Scenario::waitUntil(
      [&] {
        int queued = 0;
        for (const std::string& entry : Scenario::list(s.zeltoLogs() + "/Delivery")) {
          if (entry[0] == '.') continue;
          queued += Scenario::read(s.zeltoLogs() + "/Delivery/" + entry).value_or("").find(name) !=
                    std::string::npos;
        }
        return queued == 1;
      },
      30s));
}

TEST_F(FaultCapture, WithoutCrashHandlerTheLibraryWritesTheReportItself) {
  fs::remove(s.frameworkA() + "/CrashHandler");
  const Run crashed = run({"init", "crash:null"});
  EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
  const Report report = onlyReport(crashed.pid);
  expectFaultedIn(report, "crashByNullDereference");
}

TEST_F(FaultCapture, AFaultWhileTheTerminationReportStopsEveryThreadEndsTheProcessWithAReport) {
  // The pre-handler runs on the dispatch thread while every other thread is stopped; the report
  // is CrashHandler's, or the library's where tracing is refused.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "tracing refused" : "CrashHandler");
    refusePtrace = refused;
    s.enableDebugLog();
    fs::remove(s.work() + "/ready");
    const auto started = std::chrono::steady_clock::now();
    const Run crashed = run({"init", "enable-faulting", "threads:4", "ready", "signal-self:15",
                             "pause"});
    ASSERT_FALSE(crashed.outcome.timedOut);
    EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
    // The threads stopped already are not waited for again.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const Report report = onlyReport(crashed.pid);
    expectFaultedIn(report, "crashByNullDereference");
    EXPECT_EQ(std::to_string(report.threads.size()), report.header.at("Thread Count"));
  }
}

TEST_F(FaultCapture, WithTheHandOffOnATerminationReportStillStopsAndShowsEveryThread) {
  const pid_t host = s.start({"init", "enable", "threads:4", "settle", "facts", "ready", "pause"},
                             withoutSanitizerFaultHandlers());
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 30s));
  ASSERT_TRUE(s.signal(host, SIGTERM));
  const Outcome outcome = s.wait(host, 60s);
  EXPECT_EQ(outcome.signal, SIGTERM) << outcome.out << outcome.err;
  const std::string folder = s.home() + "/Library/Logs/DiagnosticReports";
  const auto names = Scenario::reportsIn(folder);
  ASSERT_EQ(names.size(), 1u) << zcrtest::joined(names);
  const Report report = parse(Scenario::read(folder + "/" + names[0]).value_or(""));
  const auto facts = Scenario::lines(s.work() + "/facts");
  ASSERT_FALSE(facts.empty());
  EXPECT_EQ(report.header.at("Thread Count"), after(facts[0], "threads:"));
  EXPECT_EQ(std::to_string(report.threads.size()), after(facts[0], "threads:"));
  bool waiterShown = false;
  for (const auto& [heading, frames] : report.threads) {
    for (const auto& frame : frames)
      waiterShown |= frame.find("CrashvaultClient") != std::string::npos;
  }
  EXPECT_TRUE(waiterShown) << "no section shows CrashHandler's waiter";
  EXPECT_TRUE(Scenario::list(dumpFolder(host)).empty());
}

// --- Hosts that handle faults themselves, threads, privileges -----------------------------------

// The frames of a report's crashed thread as one text.
std::string crashedFrames(const Report& report) {
  return report.threads.empty() ? std::string() : zcrtest::joined(report.threads[0].second);
}

TEST_F(FaultCapture, AHostThatRecoversFromFaultsGetsItsRealCrashReportedWithEitherStrategy) {
  struct Case {
    const char* name;
    const char* strategy;  // the Info.plist value; null: no key
    size_t reports;        // in all: the recovered faults' and the real crash's
  } const cases[] = {
      {"report first (the default)", nullptr, 4},
      {"chain at start", "chain-at-start", 1},
      {"an unknown value keeps the default", "chain-at-end", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = s.defaultInfo();
    if (c.strategy != nullptr) info["ZCRFaultHandlerStrategy"] = c.strategy;
    s.writeInfo(info);
    const Run crashed = run({"recovering", "init", "recover:3", "crash:null"});
    EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
    EXPECT_NE(crashed.outcome.out.find("recovered:3\n"), std::string::npos) << crashed.outcome.out;
    const auto names = reports(crashed.pid);
    ASSERT_EQ(names.size(), c.reports) << zcrtest::joined(names);
    // The last is the real crash's; the recovered ones name the guard page's access.
    const Report last = parseReport(crashed.pid, names.back());
    EXPECT_NE(crashedFrames(last).find("crashByNullDereference"), std::string::npos)
        << crashedFrames(last);
    EXPECT_EQ(last.header.at("Exception Codes"), "KERN_INVALID_ADDRESS at 0x0000000000000000");
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      const Report recovered = parseReport(crashed.pid, names[i]);
      EXPECT_NE(crashedFrames(recovered).find("recoverFrom"), std::string::npos) << names[i];
    }
  }
}

TEST_F(FaultCapture, AStackOverflowOnAThreadStartedAfterInitialisationIsReported) {
  const Run crashed = run({"init", "thread-crash:overflow"});
  EXPECT_EQ(crashed.outcome.signal, SIGSEGV) << crashed.outcome.out << crashed.outcome.err;
  const Report report = onlyReport(crashed.pid);
  ASSERT_FALSE(report.threads.empty());
  ASSERT_FALSE(report.threads[0].second.empty());
  EXPECT_NE(report.threads[0].second[0].find("crashByOverflow"), std::string::npos)
      << crashedFrames(report);
  EXPECT_EQ(report.header.at("Exception Type"), "EXC_BAD_ACCESS (SIGSEGV)");
}

TEST_F(FaultCapture, ThreadsStartedAfterInitialisationHaveAnAlternateStackFreedAtTheirEnd) {
  const struct {
    const char* init;
    const char* has;
    const char* freed;
  } cases[] = {{"init", "altstack:1\n", "freed:1\n"}, {"init-off", "altstack:0\n", "freed:0\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init);
    const Outcome outcome = s.run({c.init, "altstack"}, withoutSanitizerFaultHandlers(), 30s);
    EXPECT_TRUE(outcome.exited) << outcome.err;
    EXPECT_NE(outcome.out.find(c.has), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(c.freed), std::string::npos) << outcome.out;
  }
}

TEST_F(FaultCapture, ANonDumpableHostOfAnOrdinaryUserGetsACompleteReport) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start the host as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "no unprivileged user (nobody) and setpriv to run a host as";
  ASSERT_EQ(chmod(s.root().c_str(), 0755), 0);
  for (const auto& folder : {s.home(), s.work()})
    ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // A fault it recovers from first: the setting it made comes back afterwards.
  const pid_t host = s.startProgram(
      "/usr/bin/setpriv",
      {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
       "--clear-groups", "--", s.executable(), "recovering", "init", "nondumpable", "recover:1",
       "dumpable", "crash:null"},
      withoutSanitizerFaultHandlers());
  const Outcome outcome = s.wait(host, 60s);
  EXPECT_EQ(outcome.signal, SIGSEGV) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("dumpable:0\nrecovered:1\ndumpable:0\n"), std::string::npos)
      << outcome.out;
  const auto names = reports(host);
  ASSERT_EQ(names.size(), 2u) << zcrtest::joined(Scenario::list(dumpFolder(host)));
  const Report report = parseReport(host, names.back());
  EXPECT_EQ(report.header.at("Path"), fs::canonical(s.executable()).string());
  EXPECT_EQ(report.header.at("Version"), s.defaultInfo().at("CFBundleVersion"));
  EXPECT_NE(crashedFrames(report).find("crashByNullDereference"), std::string::npos)
      << crashedFrames(report);
  EXPECT_FALSE(report.images.empty());
}

// --- Text ------------------------------------------------------------------------------------

// Every name below `folder` and every file's content, when not valid UTF-8.
std::vector<std::string> notUtf8Below(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string path = it->path().string();
    if (!isValidUtf8(it->path().filename().string())) found.push_back("name " + path);
    // A minidump is binary; its names are UTF-16 of their own.
    if (it->is_regular_file() && !path.ends_with(".dmp") &&
        !isValidUtf8(Scenario::read(path).value_or("")))
      found.push_back("content " + path);
  }
  return found;
}

TEST_F(FaultCapture, NamesThatAreNotUtf8AreRepairedAlikeInBothReports) {
  // An executable (and so an application name) with bytes that do not decode.
  const std::string name = "fault\xFF\xC3host";
  const std::string repaired = "fault\xEF\xBF\xBD\xEF\xBF\xBDhost";
  const std::string executable = s.contents() + "/MacOS/" + name;
  fs::copy_file(s.executable(), executable);
  auto info = s.defaultInfo();
  info["CFBundleExecutable"] = name;
  s.writeInfo(info);

  const pid_t faulted = s.startProgram(executable, {"init", "threads:2", "settle", "crash:null"},
                                       withoutSanitizerFaultHandlers());
  const Outcome fault = s.wait(faulted, 60s);
  EXPECT_EQ(fault.signal, SIGSEGV) << fault.out << fault.err;
  const pid_t terminated = s.startProgram(executable, {"init-off", "enable", "ready", "pause"},
                                          withoutSanitizerFaultHandlers());
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 30s));
  ASSERT_TRUE(s.signal(terminated, SIGTERM));
  EXPECT_EQ(s.wait(terminated, 60s).signal, SIGTERM);

  // The fault report lies in a dump folder of the repaired name and is named by it too.
  const std::string dumps =
      s.zeltoLogs() + "/CrashPadDumps/" + repaired + "/1.0.0/1.0/" + std::to_string(faulted);
  EXPECT_TRUE(Scenario::waitUntil([&] { return !Scenario::exists(dumps + "/.in-progress"); }));
  std::vector<std::string> faultReports;
  for (const auto& file : Scenario::list(dumps)) {
    if (file.ends_with(".ips") || file.ends_with(".crash")) faultReports.push_back(file);
  }
  ASSERT_EQ(faultReports.size(), 1u) << zcrtest::joined(Scenario::list(s.zeltoLogs()));
  EXPECT_EQ(faultReports[0].rfind(repaired + "_", 0), 0u) << faultReports[0];
  const std::string diagnostics = s.home() + "/Library/Logs/DiagnosticReports";
  const auto terminationReports = Scenario::reportsIn(diagnostics);
  ASSERT_EQ(terminationReports.size(), 1u) << zcrtest::joined(terminationReports);
  EXPECT_EQ(terminationReports[0].rfind(repaired + "_", 0), 0u) << terminationReports[0];

  // Both valid UTF-8 through and through, with the same repaired lines.
  EXPECT_EQ(notUtf8Below(s.home() + "/Library/Logs/Zelto/CrashPadDumps"),
            std::vector<std::string>{});
  EXPECT_EQ(notUtf8Below(diagnostics), std::vector<std::string>{});
  const Report faultReport = parse(Scenario::read(dumps + "/" + faultReports[0]).value_or(""));
  const Report terminationReport =
      parse(Scenario::read(diagnostics + "/" + terminationReports[0]).value_or(""));
  for (const auto& [report, pid] :
       {std::pair{&faultReport, faulted}, std::pair{&terminationReport, terminated}}) {
    EXPECT_EQ(report->header.at("Process"), repaired + " [" + std::to_string(pid) + "]");
    EXPECT_EQ(report->header.at("Identifier"), repaired + " [" + std::to_string(pid) + "]");
  }
  EXPECT_EQ(faultReport.header.at("Path"), terminationReport.header.at("Path"));
  EXPECT_NE(faultReport.header.at("Path").find(repaired), std::string::npos);
  // A fault the kernel raised and a signal sent by a process: the publisher lines' own rules.
  EXPECT_EQ(faultReport.header.at("Publisher Process PID"), "0");
  EXPECT_EQ(faultReport.header.at("Publisher Process Name"), "PID Is Zero");

  // The daemon finds the fault report in the repaired folder and queues it for delivery.
  const std::string queued = dumps + "/" + faultReports[0];
  EXPECT_TRUE(Scenario::waitUntil(
      [&] {
        for (const auto& entry : Scenario::list(s.zeltoLogs() + "/Delivery")) {
          if (!entry.ends_with(".json")) continue;
          const auto json = nlohmann::json::parse(
              Scenario::read(s.zeltoLogs() + "/Delivery/" + entry).value_or(""), nullptr, false);
          if (json.is_object() && json.value("report", "") == queued) return true;
        }
        return false;
      },
      30s))
      << zcrtest::joined(Scenario::list(s.zeltoLogs() + "/Delivery"));
}

// --- CrashHandler beside its host --------------------------------------------------------------

// Signals of /proc/<pid>/status as a mask.
unsigned long long statusMask(pid_t pid, const std::string& field) {
  for (const auto& line : Scenario::lines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
  }
  return ~0ULL;
}

unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

class CrashHandlerLife : public FaultCapture {
 protected:
  // Orphans come to this process, so a CrashHandler that outlives its host can be waited for.
  CrashHandlerLife() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  // Whether `pid` ended within 10 s (as an orphan it is this process's child by then).
  static bool ends(pid_t pid) {
    return Scenario::waitUntil([&] {
      waitpid(pid, nullptr, WNOHANG);
      return kill(pid, 0) != 0;
    });
  }
};

TEST_F(CrashHandlerLife, StartsCleanAndEndsWithItsHostHoweverTheHostEnds) {
  const std::vector<std::pair<const char*, int>> endings{
      {"exits", 0}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto& [name, signal] : endings) {
    SCOPED_TRACE(name);
    fs::remove(s.work() + "/go");
    const pid_t host =
        s.start({"unclean", "init", "await:go", "exit:0"}, withoutSanitizerFaultHandlers());
    const pid_t handler = crashHandler();
    ASSERT_GT(handler, 0);

    // Nothing blocked or ignored of what the host blocked (SIGUSR2) or ignored (SIGUSR1), no
    // handler, and no descriptor of the host's but 0 to 2 and the socket.
    EXPECT_EQ(statusMask(handler, "SigBlk"), 0u);
    EXPECT_EQ(statusMask(handler, "SigIgn") & bit(SIGUSR1), 0u);
    EXPECT_EQ(statusMask(handler, "SigCgt"), 0u);
    // Beside those it opens a pidfd of its host once it has started (a runtime's start may
    // hold a file open for a moment before).
    const std::string fds = "/proc/" + std::to_string(handler) + "/fd/";
    std::vector<std::string> inherited;
    EXPECT_TRUE(Scenario::waitUntil([&] {
      inherited.clear();
      bool watching = false;
      for (const auto& fd : Scenario::list(fds)) {
        std::error_code error;
        if (fs::read_symlink(fds + fd, error).string() == "anon_inode:[pidfd]")
          watching = true;
        else
          inherited.push_back(fd);
      }
      return watching;
    }));
    EXPECT_EQ(inherited, (std::vector<std::string>{"0", "1", "2", "3"}));
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(fds + "3", error).string().rfind("socket:", 0), 0u);

    if (signal == 0) {
      Scenario::writeFile(s.work() + "/go", "");
    } else {
      ASSERT_TRUE(s.signal(host, signal));
    }
    const Outcome outcome = s.wait(host, 30s);
    EXPECT_EQ(outcome.signal, signal);
    EXPECT_TRUE(ends(handler)) << "CrashHandler " << handler << " outlived its host";
  }
}

TEST_F(CrashHandlerLife, AHandlerThatDiedIsReapedAndStartedAgainSoTheFaultIsStillReported) {
  // Killed, then crashed by a fault of its own: each is noticed and replaced.
  for (const int death : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(death);
    fs::remove(s.work() + "/go");
    const pid_t host = s.start({"init", "await:go", "crash:null"}, withoutSanitizerFaultHandlers());
    const pid_t handler = crashHandler();
    ASSERT_GT(handler, 0);
    ASSERT_EQ(kill(handler, death), 0);
    // The host's waiter reaps it (no zombie is left while the host lives) and starts another.
    const std::string proc = "/proc/" + std::to_string(handler);
    EXPECT_TRUE(Scenario::waitUntil([&] { return !fs::exists(proc); }, 30s))
        << Scenario::read(proc + "/status").value_or("");
    pid_t replacement = -1;
    EXPECT_TRUE(Scenario::waitUntil([&] {
      replacement = runningCrashHandler();
      return replacement > 0 && replacement != handler;
    }));
    Scenario::writeFile(s.work() + "/go", "");
    const Outcome outcome = s.wait(host, 30s);
    EXPECT_EQ(outcome.signal, SIGSEGV);
    const Report report = onlyReport(host);
    ASSERT_FALSE(report.threads.empty());
    EXPECT_NE(zcrtest::joined(report.threads[0].second).find("crashByNullDereference"),
              std::string::npos);
    EXPECT_TRUE(ends(replacement));
  }
}

TEST_F(CrashHandlerLife, AHandlerThatKeepsDyingIsStartedAgainOnlyABoundedNumberOfTimes) {
  const pid_t host = s.start({"init", "await:go", "exit:0"}, withoutSanitizerFaultHandlers());
  std::vector<pid_t> seen;
  for (int round = 0; round < 6; ++round) {
    pid_t handler = -1;
    const bool found = Scenario::waitUntil(
        [&] {
          handler = runningCrashHandler();
          return handler > 0 && std::find(seen.begin(), seen.end(), handler) == seen.end();
        },
        round < 4 ? 10s : 1s);
    if (!found) break;
    seen.push_back(handler);
    kill(handler, SIGKILL);
    Scenario::waitUntil([&] { return !fs::exists("/proc/" + std::to_string(handler)); });
  }
  EXPECT_EQ(seen.size(), 4u);  // the first and three more
  Scenario::writeFile(s.work() + "/go", "");
  EXPECT_TRUE(s.wait(host, 30s).exited);
}

}  // namespace
