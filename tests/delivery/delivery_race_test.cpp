// Every report delivered once: a daemon relaunched at the moment of the crash, two hosts
// crashing at once, and daemon starts that each find the same entries due.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <set>

#include "tests/support/DeliveryScenario.h"

using namespace zcrtest;
using Json = nlohmann::json;

namespace {

// The relaunch a setter makes, from outside: the running daemon is told to end and a new one
// starts with the same arguments; here at moments around the crash.
TEST(DeliveryRace, ADaemonRelaunchedAtTheCrashTakesTheReportOnce) {
  // Microseconds between the crash and the relaunch; negative: the relaunch comes first.
  for (int offset : {-2000, 0, 0, 500, 3000, 20000}) {
    for (bool fault : {false, true}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + (fault ? " fault" : " termination"));
      DeliveryScenario d(fault ? "fault_host" : "signal_host");
      d.startCollector();
      d.setUploadAddress(d.multipartAddress());
      const pid_t host = d.startHost(fault, 1);
      // Not a structured binding: Clang 14 cannot capture one in a lambda.
      const auto daemon = d.daemonOf(host);
      const std::vector<std::string>& arguments = daemon.first;
      const pid_t first = daemon.second;
      ASSERT_FALSE(arguments.empty());
      auto relaunch = [&] {
        d.s.signal(first, SIGTERM);
        d.s.startProgram(d.s.daemonExecutable(), arguments);
      };
      if (offset < 0) {
        relaunch();
        usleep(static_cast<useconds_t>(-offset));
        d.crash(host, fault);
      } else {
        d.crash(host, fault);
        usleep(static_cast<useconds_t>(offset));
        relaunch();
      }
      d.s.wait(host, 60s);
      ASSERT_TRUE(d.awaitSettled(1, 40s));
      // Both daemons had their chance: wait for them and the crash reporters to end.
      ASSERT_TRUE(Scenario::waitUntil([&] { return d.s.processesFromHere().empty(); }, 40s));
      const auto entries = d.entries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]["state"], "sent");
      ASSERT_EQ(d.uploads().size(), 1u);
      EXPECT_EQ(d.uploads()[0].fields["report_id"], entries[0]["id"]);
    }
  }
}

TEST(DeliveryRace, TwoHostsCrashingAtOnceAreEachDeliveredOnce) {
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault" : "termination");
    DeliveryScenario d(fault ? "fault_host" : "signal_host");
    d.startCollector();
    d.setUploadAddress(d.multipartAddress());
    const pid_t one = d.startHost(fault, 1);
    // The second host works in a folder of its own, so its "ready" and "go" are its own.
    const std::string other = d.s.work() + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    pid_t two;
    if (fault) {
      two =
          d.s.start({"init", "await:other/ready", "crash:null"},
                    {{"ASAN_OPTIONS",
                      std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                          ":handle_segv=0:handle_abort=0"}});
    } else {
      two = d.s.start({"init", "enable:1:2", "pause"});
    }
    ASSERT_TRUE(Scenario::waitUntil([&] { return !d.s.journal(two).empty(); }));
    usleep(200000);  // both past their initialisation
    if (fault) {
      Scenario::writeFile(other + "/ready", "");
      d.crash(one, true);
    } else {
      d.crash(one, false);
      d.s.signal(two, SIGTERM);
    }
    d.s.wait(one, 60s);
    d.s.wait(two, 60s);
    ASSERT_TRUE(d.awaitSettled(2, 40s));
    ASSERT_TRUE(Scenario::waitUntil([&] { return d.s.processesFromHere().empty(); }, 40s));
    const auto entries = d.entries();
    ASSERT_EQ(entries.size(), 2u);
    std::set<std::string> pids, ids;
    for (const auto& e : entries) {
      EXPECT_EQ(e["state"], "sent");
      pids.insert(e["fields"]["pid"].get<std::string>());
    }
    EXPECT_EQ(pids, (std::set<std::string>{std::to_string(one), std::to_string(two)}));
    const auto uploads = d.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& u : uploads) ids.insert(u.fields["report_id"].get<std::string>());
    EXPECT_EQ(ids.size(), 2u);
  }
}

// Several daemon starts at once, each finding the same entries due, send each entry once.
TEST(DeliveryRace, DaemonStartsThatFindTheSameEntriesDueSendEachOnce) {
  DeliveryScenario d;
  const int port = d.reservePort();
  d.setUploadAddress(d.multipartAddress());
  // Three crashes while the server is down leave three pending entries, each tried once (or,
  // should a run have found no consent yet, waiting for the next start).
  for (int i = 0; i < 3; ++i) {
    const pid_t host = d.startHost(false, 1);
    d.crash(host, false);
    d.s.wait(host, 60s);
  }
  ASSERT_TRUE(Scenario::waitUntil(
      [&] { return d.entries().size() == 3 && d.s.processesFromHere().empty(); }, 60s))
      << d.diagnosis();
  for (const auto& e : d.entries()) EXPECT_EQ(e["state"], "pending") << d.diagnosis();
  d.startCollector("200", -1, port);
  int64_t due = 0;
  for (const auto& e : d.entries()) due = std::max(due, e["nextAttempt"].get<int64_t>());
  while (std::time(nullptr) < due) usleep(100000);
  // Four hosts start at once: each daemon start finds the three entries due.
  std::vector<pid_t> hosts;
  for (int i = 0; i < 4; ++i) hosts.push_back(d.s.start({"init", "pause"}));
  ASSERT_TRUE(d.awaitSettled(3, 40s)) << d.diagnosis();
  for (pid_t h : hosts) {
    d.s.signal(h, SIGKILL);
    d.s.wait(h);
  }
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.s.processesFromHere().empty(); }, 30s));
  EXPECT_EQ(d.accepted().size(), 3u);
  std::set<std::string> ids;
  for (const auto& u : d.accepted()) ids.insert(u.fields["report_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
