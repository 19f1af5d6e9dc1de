// The daemon: its argument check, its journal, the normal-exit notice and its two ways to end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "tests/support/Scenario.h"

using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

// Thirty slots, the count the daemon insists on, left empty except for four. The doubled blank in
// slot 10 would show up any splitting or trimming of arguments on the way into the journal, which
// is compared with this list slot by slot.
std::vector<std::string> listFor(pid_t host) {
  std::vector<std::string> list(30, "");
  list[0] = std::to_string(host);
  list[1] = "Test App";
  list[10] = "a message with  blanks";
  list[28] = "bidirectional";
  return list;
}

bool journalHas(const Scenario& s, pid_t host, const std::string& kind) {
  for (const auto& event : s.journal(host)) {
    if (event["event"] == kind) return true;
  }
  return false;
}

// An empty journal gives a null value; indexing that result directly yields null again, so a
// comparison with an event name fails instead of reading past the end.
nlohmann::json lastEvent(const Scenario& s, pid_t host) {
  const auto events = s.journal(host);
  return events.empty() ? nlohmann::json() : events.back();
}

}  // namespace

TEST(Daemon, RefusesAnythingButThirtyArgumentsWithAHostPid) {
  Scenario s;
  // No arguments, one too few and one too many; the loop below adds five lists of the right length
  // in which slot 0 alone is wrong, eight cases in total.
  std::vector<std::vector<std::string>> wrong = {
      {}, std::vector<std::string>(29, "1"), std::vector<std::string>(31, "1")};
  for (const char* pid : {"", "12a", "../../x", "0", "-5"}) {
    auto list = listFor(1);
    list[0] = pid;
    wrong.push_back(list);
  }
  for (const auto& args : wrong) {
    const auto outcome = s.runProgram(s.daemonExecutable(), args);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 2) << args.size();
    EXPECT_NE(outcome.err.find("Zelto Crash Handler: "), std::string::npos);
  }
  // A refused start must leave no trace, not even for the pid that reads as a path, so the log
  // folder is still empty after the eight runs.
  EXPECT_EQ(Scenario::list(s.zeltoLogs()), std::vector<std::string>{});
}

TEST(Daemon, JournalsItsArgumentsEachNoticeAndTheSignalThatEndsIt) {
  Scenario s;
  s.startSessionBus();
  const pid_t host = s.start({"pause"});
  const pid_t daemon = s.startProgram(s.daemonExecutable(), listFor(host));
  // The bus event is taken as the sign that the daemon listens: a D-Bus signal is not kept for a
  // receiver that subscribes later, so nothing may be sent before it.
  ASSERT_TRUE(Scenario::waitUntil([&] { return journalHas(s, host, "bus"); }));
  const auto events = s.journal(host);
  EXPECT_EQ(events[0]["event"], "start");
  EXPECT_EQ(events[0]["daemonPid"], daemon);
  EXPECT_EQ(events[0]["arguments"].get<std::vector<std::string>>(), listFor(host));
  EXPECT_EQ(events[1]["connected"], true);

  // The pid travels as a string in a string-to-string dictionary, hence the comparison with "4242"
  // and not with a number. It is not the host's pid, and the notice is journaled all the same.
  const auto sent =
      s.runProgram("/usr/bin/dbus-send", {"--session", "--type=signal", "/com/zelto/crashreporter",
                                          "com.zelto.crashreporter.appTerminatedNormally",
                                          "dict:string:string:pid,4242"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(Scenario::waitUntil([&] { return journalHas(s, host, "notice"); }));
  const auto notice = lastEvent(s, host);
  EXPECT_EQ(notice["name"], "appTerminatedNormally");
  EXPECT_EQ(notice["pid"], "4242");

  s.signal(daemon, SIGTERM);
  const auto outcome = s.wait(daemon);
  // An ordinary exit, not death by the signal: the daemon has to catch SIGTERM, write its end
  // event and return 0.
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(lastEvent(s, host)["event"], "end");
  EXPECT_EQ(lastEvent(s, host)["reason"], "SIGTERM");
}

TEST(Daemon, GoesOnWithoutABusAndEndsWhenTheHostEnds) {
  Scenario s;
  const pid_t host = s.start({"pause"});
  const pid_t daemon = s.startProgram(s.daemonExecutable(), listFor(host));
  ASSERT_TRUE(Scenario::waitUntil([&] { return journalHas(s, host, "bus"); }));
  EXPECT_EQ(lastEvent(s, host)["connected"], false);

  s.signal(host, SIGKILL);
  // Killing is not enough: a dead child keeps its process id until it is waited for, so the host
  // would still seem to exist.
  s.wait(host);
  const auto outcome = s.wait(daemon, 10s);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(lastEvent(s, host)["reason"], "host gone");
}

// Journals are pruned as the queue is: the newest 30 of ended hosts, none older than 30 days;
// a live host's journal and other files stay whatever their age.
TEST(Daemon, PrunesTheJournalsOfEndedHostsAsTheQueueIsPruned) {
  Scenario s;
  const pid_t live = s.start({"pause"});
  const auto journal = [&](long pid) {
    return s.zeltoLogs() + "/ZeltoCRDaemon-" + std::to_string(pid) + ".log";
  };
  const auto age = [](const std::string& path, long days, long seconds = 0) {
    const timeval now = {std::time(nullptr) - days * 86400 - seconds, 0};
    const timeval times[2] = {now, now};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
  };
  // Ids above the kernel's largest, so no process has them.
  constexpr long kEnded = 900000000;
  for (long i = 0; i < 33; ++i) {
    Scenario::writeFile(journal(kEnded + i), "{}\n");
    age(journal(kEnded + i), i < 2 ? 31 : 0, i * 10);  // the first two over 30 days old
  }
  Scenario::writeFile(journal(live), "{}\n");
  age(journal(live), 60);
  Scenario::writeFile(s.zeltoLogs() + "/ZeltoCRDaemon-notes.log", "mine");
  age(s.zeltoLogs() + "/ZeltoCRDaemon-notes.log", 60);

  const pid_t host = s.start({"pause"});
  const pid_t daemon = s.startProgram(s.daemonExecutable(), listFor(host));
  ASSERT_TRUE(Scenario::waitUntil([&] { return journalHas(s, host, "bus"); }));
  std::vector<long> kept;
  for (long i = 0; i < 33; ++i) {
    if (Scenario::exists(journal(kEnded + i))) kept.push_back(i);
  }
  // Of the 31 within 30 days, the newest 30 (the smallest offsets back in time).
  std::vector<long> expected;
  for (long i = 2; i < 32; ++i) expected.push_back(i);
  EXPECT_EQ(kept, expected);
  EXPECT_TRUE(Scenario::exists(journal(live)));
  EXPECT_TRUE(Scenario::exists(journal(host)));
  EXPECT_TRUE(Scenario::exists(s.zeltoLogs() + "/ZeltoCRDaemon-notes.log"));
  s.signal(daemon, SIGTERM);
  s.wait(daemon);
  for (pid_t pid : {host, live}) {
    s.signal(pid, SIGKILL);
    s.wait(pid);
  }
}

// A FIFO planted at the journal's path is never opened for writing (which would wait for a
// reader for ever), and the daemon still ends with its host.
TEST(Daemon, AFifoAtTheJournalPathDoesNotHoldItUp) {
  Scenario s;
  const pid_t host = s.start({"pause"});
  ASSERT_EQ(::system(("mkdir -p '" + s.zeltoLogs() + "'").c_str()), 0);
  ASSERT_EQ(mkfifo(s.journalPath(host).c_str(), 0644), 0);
  const pid_t daemon = s.startProgram(s.daemonExecutable(), listFor(host));
  // With a FIFO in its place there is no journal to poll, so a fixed 0.3 seconds gives the daemon
  // time to reach it before the host dies.
  usleep(300000);
  s.signal(host, SIGKILL);
  s.wait(host);
  const auto outcome = s.wait(daemon, 10s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  struct stat info {};
  ASSERT_EQ(lstat(s.journalPath(host).c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// The daemon inherits the host's standard streams; it lets go of them once started, so a
// pipeline the host writes into ends when the host's own writes do, however long the daemon runs.
TEST(Daemon, LetsGoOfTheHostsStandardStreams) {
  Scenario s;
  const pid_t host = s.start({"pause"});
  std::string arguments;
  // The quotes keep the empty slots as arguments; unquoted, the shell would drop them and the
  // daemon would refuse the shorter list.
  for (const auto& argument : listFor(host)) arguments += " '" + argument + "'";
  // cat ends when the last writer closes the pipe. The subshell puts the daemon in the background
  // with that pipe as its output, so echo runs at once, and a daemon that kept the stream would
  // hold cat open until the 10 second limit.
  const std::string pipeline = "{ " + std::string("( '") + s.daemonExecutable() + "'" + arguments +
                               " & ) ; echo host-wrote; } | cat";
  const auto outcome = s.runProgram("/bin/sh", {"-c", pipeline}, {}, 10s);
  EXPECT_FALSE(outcome.timedOut) << "the pipeline waited for the daemon";
  EXPECT_EQ(outcome.out, "host-wrote\n");
  // Without this check a daemon that failed to start would pass, since it holds no stream either.
  EXPECT_TRUE(Scenario::waitUntil([&] { return journalHas(s, host, "start"); }));
  s.signal(host, SIGKILL);
  s.wait(host);
}

// A host that ends after the normal-exit notice leaves nothing to deliver, even a report of its
// process id; without the notice that report is queued once, and a report of another process,
// or an older one of this process id, is not.
TEST(Daemon, QueuesTheReportsOfAHostThatEndsWithoutTheNotice) {
  for (const bool notice : {true, false}) {
    SCOPED_TRACE(notice ? "with the notice" : "without it");
    Scenario s;
    s.startSessionBus();
    const pid_t host = s.start({"pause"});
    const std::string reports = s.home() + "/Library/Logs/DiagnosticReports";
    auto report = [&](const std::string& name, pid_t pid) {
      Scenario::writeFile(reports + "/" + name, "Process:      Test App [" + std::to_string(pid) +
                                                    "]\n"
                                                    "Signal Number:      15\n");
    };
    report("old.crash", host);
    // The same pid in the text, but a modification time in 2001, long before the host started: a
    // matching pid alone must not get a report queued.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes((reports + "/old.crash").c_str(), old), 0);
    usleep(1100000);  // the host's start lies a whole second before the reports that count
    report("Test App_1_" + std::to_string(host) + "_x.crash", host);
    report("other.crash", host + 1);
    const pid_t daemon = s.startProgram(s.daemonExecutable(), listFor(host));
    ASSERT_TRUE(Scenario::waitUntil([&] { return journalHas(s, host, "bus"); }));
    if (notice) {
      const auto sent = s.runProgram("/usr/bin/dbus-send",
                                     {"--session", "--type=signal", "/com/zelto/crashreporter",
                                      "com.zelto.crashreporter.appTerminatedNormally",
                                      "dict:string:string:pid," + std::to_string(host)});
      ASSERT_EQ(sent.status, 0) << sent.err;
      ASSERT_TRUE(Scenario::waitUntil([&] { return journalHas(s, host, "notice"); }));
    }
    // The host is killed the same way in both rounds, so the notice is what makes the results
    // differ.
    s.signal(host, SIGKILL);
    s.wait(host);
    EXPECT_EQ(s.wait(daemon, 10s).status, 0);
    std::vector<std::string> queued;
    for (const auto& event : s.journal(host)) {
      if (event["event"] == "report") queued.push_back(event["report"]);
    }
    const auto entries = Scenario::list(s.zeltoLogs() + "/Delivery");
    if (notice) {
      EXPECT_TRUE(queued.empty());
      EXPECT_FALSE(journalHas(s, host, "crashreporter"));
    } else {
      EXPECT_EQ(queued, std::vector<std::string>{reports + "/Test App_1_" + std::to_string(host) +
                                                 "_x.crash"});
      // Names with a leading dot are left out of the count; the one matching report must have
      // become exactly one entry.
      EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                              [](const std::string& n) { return n[0] != '.'; }),
                1);
    }
  }
}
