// Fatal signals another process sends to a host that waits, on both paths: a GLib application
// whose main loop and workers wait in poll (two of them started before initialisation, so without
// an alternate signal stack), and the small fault host waiting in pause. Each report shows every
// thread where it was: the crashed thread's first frame is the call it waited in, and no
// section holds a frame of the handlers that took the signal (the capture framework's fault
// handler, the library's termination handlers, the signal trampoline). The minidump beside it
// says the same, read back record by record and by LLDB.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/HttpServer.h"
#include "tests/support/MinidumpReaders.h"
#include "tests/support/Scenario.h"

namespace {

using zcrtest::Outcome;
using zcrtest::Scenario;
using zcrtest::withoutSanitizerFaultHandlers;
using namespace std::chrono_literals;

// Functions a thread shows only while a handler that took a signal runs on it: the capture
// framework's, the library's, and the signal trampoline every handler returns through. (The
// capture framework's other frames are no handler's: its thread that reaps CrashHandler, a
// thread getting its alternate stack at its start.)
const char* const kHandlerFrames[] = {"__restore_rt",
                                      "onFault(",
                                      "reportFirst(",
                                      "chainAtStart(",
                                      "callEarlier(",
                                      "handOff(",
                                      "awaitAnswer(",
                                      "sendFault(",
                                      "takeReporter(",
                                      "_cr_initial_signal_handler",
                                      "suspendHandler(",
                                      "recordAtSuspension(",
                                      "_callstack_signal_handler"};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The frame lines of `text` (a report, or what LLDB shows) that show a handler.
std::string handlerFramesIn(const std::string& text) {
  static const std::regex kFrame("^[0-9]+ +[^ x]|frame #|thread #");
  std::string found;
  for (const std::string& line : linesOf(text)) {
    if (!std::regex_search(line, kFrame)) continue;
    for (const char* frame : kHandlerFrames) {
      if (line.find(frame) != std::string::npos) {
        found += line + "\n";
        break;
      }
    }
  }
  return found;
}

// The frame lines of the report's crashed thread.
std::vector<std::string> crashedFrames(const std::string& report) {
  std::vector<std::string> frames;
  bool inside = false;
  for (const std::string& line : linesOf(report)) {
    if (line.rfind("Thread 0 Crashed:", 0) == 0) {
      inside = true;
    } else if (inside) {
      if (line.empty()) break;
      frames.push_back(line);
    }
  }
  return frames;
}

// The address of a report's frame line ("0   image   0x... symbol + 12"), as the report
// writes it.
std::string addressOf(const std::string& frame) {
  const size_t at = frame.find(" 0x");
  return at == std::string::npos ? "" : frame.substr(at + 1, 18);
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The system call a thread waits in (its number), -1 while it runs.
long waitingIn(pid_t pid, pid_t tid) {
  const auto text =
      Scenario::read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) return -1;
  return std::stol(*text);
}

// What LLDB shows of the minidump: the thread list, then every thread's frames.
std::string lldbThreads(const std::string& path) {
  return zcrtest::shellOutput(
      "timeout 90 lldb-14 --batch --no-lldbinit -o 'target create --core \"" + path +
      "\"' -o 'thread list' -o 'thread backtrace all' 2>&1");
}

// LLDB's line for the thread the minidump says stopped by the signal.
std::string lldbStoppedThread(const std::string& lldb) {
  for (const std::string& line : linesOf(lldb)) {
    if (line.rfind("* thread #", 0) == 0 && line.find("tid = ") != std::string::npos) return line;
  }
  return "";
}

// A host waiting where the test expects it.
struct Host {
  const char* program;
  std::vector<std::string> commands;
  long waitsIn;            // the system call each of its loops waits in
  const char* firstFrame;  // how the report names the function that makes it
};

const Host kGlib{"glib_host", {"early", "init", "late", "run"}, SYS_poll, " (__)?poll \\+ "};
const Host kGlibEnabled{
    "glib_host", {"early", "init", "enable", "late", "run"}, SYS_poll, " (__)?poll \\+ "};
const Host SYS_pauser{
    "fault_host", {"init", "threads:2", "ready", "pause"}, SYS_pause, " (__libc_)?pause \\+ "};
const Host SYS_pauserEnabled{"fault_host",
                             {"init", "enable", "threads:2", "ready", "pause"},
                             SYS_pause,
                             " (__libc_)?pause \\+ "};

class SignalledHost {
 public:
  explicit SignalledHost(const Host& host) : s(host.program), host_(host) {
    zcrtest::setPreferenceServer(s, zcrtest::HttpServer::unusedUrl());
    // The log tells when the start's preference fetch is over.
    s.enableDebugLog();
  }

  // Starts the host and waits until the thread to signal waits in its system call: the main
  // thread (0), or the n-th worker whose loop the glib host names in its "ready" file.
  pid_t start(size_t thread) {
    pid = s.start(host_.commands, withoutSanitizerFaultHandlers());
    EXPECT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 20s))
        << "the host never got ready";
    target = pid;
    if (thread > 0) {
      const auto loops = Scenario::lines(s.work() + "/ready");
      if (thread >= loops.size()) {
        ADD_FAILURE() << "no worker " << thread << " in " << zcrtest::joined(loops);
        return -1;
      }
      target = static_cast<pid_t>(std::stol(loops[thread]));
    }
    // A signal sent to the process goes to a thread the kernel chooses; while the fetch thread
    // starts its network child, that may be the fetch thread, so it is sent once the fetch is over.
    EXPECT_TRUE(Scenario::waitUntil([&] { return fetchEnded(); }, 20s))
        << "the preference fetch never ended";
    // The main thread waits too: it is the crashed thread of a termination report.
    EXPECT_TRUE(Scenario::waitUntil([&] { return waits(pid) && waits(target); }))
        << "thread " << target << " never waited in system call " << host_.waitsIn;
    return target;
  }

  Scenario s;
  pid_t pid = -1;
  pid_t target = -1;

 private:
  bool fetchEnded() const {
    for (const std::string& line : s.clientLog(pid)) {
      if (line.find("[FetchPVBLevelPreferences] Empty response") != std::string::npos) return true;
    }
    return false;
  }

  // A wait a handler interrupted goes on in restart_syscall.
  bool waits(pid_t thread) const {
    const long call = waitingIn(pid, thread);
    return call == host_.waitsIn || call == SYS_restart_syscall;
  }

  Host host_;
};

// The report's crashed thread begins where it waited, no section shows a handler, and the
// minidump beside the report agrees: its exception names the crashed thread at the report's
// first frame, that thread's entry in the list has the same registers, and LLDB stops it there
// with no handler on any thread's stack.
void expectWhereItWas(const std::string& report, const std::string& minidump, const Host& host,
                      pid_t crashed) {
  const auto frames = crashedFrames(report);
  ASSERT_FALSE(frames.empty()) << report;
  EXPECT_TRUE(std::regex_search(frames[0], std::regex(host.firstFrame))) << zcrtest::joined(frames);
  EXPECT_NE(frames[0].find("libc.so.6"), std::string::npos) << frames[0];
  EXPECT_EQ(handlerFramesIn(report), "") << report;

  ASSERT_TRUE(Scenario::exists(minidump)) << minidump;
  const zcrtest::Dump dump(minidump);
  const std::string first = addressOf(frames[0]);
  const minidump::Location where = dump.stream(minidump::kExceptionStream);
  ASSERT_NE(where.size, 0u);
  const auto exception = dump.at<minidump::ExceptionStream>(where.rva);
  EXPECT_EQ(exception.threadId, static_cast<uint32_t>(crashed));
  const auto context = dump.at<minidump::ContextAmd64>(exception.context.rva);
  EXPECT_EQ(hex(context.rip), first);
  bool listed = false;
  for (const minidump::Thread& thread : dump.threads()) {
    if (thread.id != static_cast<uint32_t>(crashed)) continue;
    listed = true;
    const auto own = dump.at<minidump::ContextAmd64>(thread.context.rva);
    EXPECT_EQ(hex(own.rip), first);
    EXPECT_EQ(own.rsp, context.rsp);
    EXPECT_LE(thread.stack.start, context.rsp);
    EXPECT_GT(thread.stack.start + thread.stack.memory.size, context.rsp);
  }
  EXPECT_TRUE(listed);

  const std::string lldb = lldbThreads(minidump);
  EXPECT_NE(lldbStoppedThread(lldb).find("tid = " + std::to_string(crashed) + ", " + first),
            std::string::npos)
      << lldb;
  EXPECT_NE(lldb.find("thread #2"), std::string::npos) << lldb;
  EXPECT_EQ(handlerFramesIn(lldb), "") << lldb;
}

struct Sent {
  const char* name;
  const Host* host;
  int signal;          // a fault signal goes to CrashHandler, SIGTERM to the termination path
  size_t thread;       // 0: sent to the process with kill, else tgkill to that worker of the host
  const char* caller;  // the host's function further down the crashed thread's stack
};

void PrintTo(const Sent& sent, std::ostream* out) { *out << sent.name; }

class SentSignal : public ::testing::TestWithParam<Sent> {};

TEST_P(SentSignal, ReportsEveryThreadWhereItWasAndNoneInsideAHandler) {
  const Sent& sent = GetParam();
  SignalledHost host(*sent.host);
  const pid_t target = host.start(sent.thread);
  ASSERT_GT(target, 0);
  if (sent.thread == 0) {
    ASSERT_EQ(kill(host.pid, sent.signal), 0);
  } else {
    ASSERT_EQ(syscall(SYS_tgkill, host.pid, target, sent.signal), 0);
  }
  const Outcome outcome = host.s.wait(host.pid, 60s);
  ASSERT_EQ(outcome.signal, sent.signal) << outcome.out << outcome.err;

  // A fault report's crashed thread is the one the signal went to; a termination report's, the
  // one that enabled signal handling.
  const bool fault = sent.signal != SIGTERM;
  const std::string folder = fault ? host.s.zeltoLogs() + "/CrashPadDumps/" + sent.host->program +
                                         "/1.0.0/1.0/" + std::to_string(host.pid)
                                   : host.s.home() + "/Library/Logs/DiagnosticReports";
  ASSERT_TRUE(Scenario::waitUntil([&] { return !Scenario::exists(folder + "/.in-progress"); }));
  const auto reports = Scenario::reportsIn(folder);
  ASSERT_EQ(reports.size(), 1u) << zcrtest::joined(Scenario::list(folder));
  const std::string report = Scenario::read(folder + "/" + reports[0]).value_or("");
  EXPECT_NE(zcrtest::joined(crashedFrames(report)).find(sent.caller), std::string::npos) << report;
  expectWhereItWas(report, folder + "/" + reports[0].substr(0, reports[0].rfind('.')) + ".dmp",
                   *sent.host, fault ? target : host.pid);
}

const Sent kSent[] = {
    {"GlibMainLoopAbort", &kGlib, SIGABRT, 0, "main"},
    {"GlibMainLoopSegv", &kGlib, SIGSEGV, 0, "main"},
    {"GlibMainLoopBus", &kGlib, SIGBUS, 0, "main"},
    // Started before initialisation: the handler runs on the thread's own stack.
    {"GlibEarlyWorkerSegv", &kGlib, SIGSEGV, 1, "loopWorker"},
    // Started after it: the handler runs on the thread's alternate stack.
    {"GlibLateWorkerAbort", &kGlib, SIGABRT, 2, "loopWorker"},
    {"PauseAbort", &SYS_pauser, SIGABRT, 0, "main"},
    {"PauseSegv", &SYS_pauser, SIGSEGV, 0, "main"},
    {"PauseBus", &SYS_pauser, SIGBUS, 0, "main"},
    {"GlibMainLoopTerm", &kGlibEnabled, SIGTERM, 0, "main"},
    // The initial handler runs on the worker, on its own stack.
    {"GlibEarlyWorkerTerm", &kGlibEnabled, SIGTERM, 1, "main"},
    {"PauseTerm", &SYS_pauserEnabled, SIGTERM, 0, "main"},
};

INSTANTIATE_TEST_SUITE_P(Sent, SentSignal, ::testing::ValuesIn(kSent),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
