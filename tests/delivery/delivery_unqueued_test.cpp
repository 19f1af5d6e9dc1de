// Reports that reach their server though no daemon queued them as their host ended: host and
// daemon ended together, the daemon gone before the crash, a fault after the normal-exit notice,
// and a burst of hosts larger than the queue keeps.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <set>

#include "tests/support/DeliveryScenario.h"

using namespace zcrtest;
using Json = nlohmann::json;

namespace {

std::string diagnosticReports(const DeliveryScenario& d) {
  return d.s.home() + "/Library/Logs/DiagnosticReports";
}

bool gone(pid_t pid) {
  const auto stat = Scenario::read("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z ") != std::string::npos;
}

// The daemon of a host started later has made its start scan once its journal says "bus".
bool daemonStarted(const DeliveryScenario& d, pid_t host) {
  for (const auto& event : d.s.journal(host)) {
    if (event.value("event", "") == "bus") return true;
  }
  return false;
}

// Ends a later host that made no report and waits until nothing of the scenario runs.
void endQuietly(DeliveryScenario& d, pid_t host) {
  d.s.signal(host, SIGKILL);
  d.s.wait(host);
  EXPECT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 40s));
}

TEST(Unqueued, AHostEndedTogetherWithItsDaemonIsSentOnceWhenTheApplicationStartsAgain) {
  DeliveryScenario d("signal_host");
  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  const pid_t host = d.startHost(false, 1);
  // A logout or a closing terminal: the host's whole process group, its daemon with it.
  ASSERT_EQ(::kill(-host, SIGTERM), 0);
  const Outcome ended = d.s.wait(host, 60s);
  EXPECT_EQ(ended.signal, SIGTERM);
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 20s));
  ASSERT_EQ(Scenario::reportsIn(diagnosticReports(d)).size(), 1u);
  EXPECT_TRUE(d.entries().empty());

  const pid_t again = d.startHost(false, 1);
  ASSERT_TRUE(d.awaitSettled(1, 40s));
  endQuietly(d, again);
  // A third start finds nothing new to queue.
  const pid_t third = d.startHost(false, 1);
  ASSERT_TRUE(Scenario::waitUntil([&] { return daemonStarted(d, third); }, 20s));
  endQuietly(d, third);

  const auto entries = d.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["state"], "sent");
  EXPECT_EQ(entries[0]["kind"], "termination");
  const auto uploads = d.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fields["pid"], std::to_string(host));
  EXPECT_EQ(uploads[0].fields["signal"], "15");
  EXPECT_EQ(uploads[0].fields["prod"], "signal_host");
}

TEST(Unqueued, ACrashReporterRunQueuesAndSendsWhatNoDaemonQueued) {
  DeliveryScenario d("signal_host");
  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  const pid_t host = d.startHost(false, 1);
  const std::string crashReporter = d.daemonOf(host).first.at(4);
  ASSERT_EQ(::kill(-host, SIGTERM), 0);
  d.s.wait(host, 60s);
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 20s));
  ASSERT_TRUE(d.entries().empty());
  // Started by hand, or for another host's entry, with no daemon of this host.
  const Outcome run = d.s.runProgram(crashReporter, {"--due"}, {}, 40s);
  EXPECT_TRUE(run.exited && run.status == 0) << run.err;
  const auto entries = d.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["state"], "sent");
  ASSERT_EQ(d.uploads().size(), 1u);
  EXPECT_EQ(d.uploads()[0].fields["pid"], std::to_string(host));
}

TEST(Unqueued, AReportMadeWithNoDaemonRunningIsSentAtTheNextStart) {
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault" : "termination");
    DeliveryScenario d(fault ? "fault_host" : "signal_host");
    d.startCollector();
    d.setUploadAddress(d.multipartAddress());
    const pid_t host = d.startHost(fault, 1);
    const pid_t daemon = d.daemonOf(host).second;
    ASSERT_GT(daemon, 0);
    d.s.signal(daemon, SIGKILL);
    ASSERT_TRUE(Scenario::waitUntil([&] { return gone(daemon); }));
    d.crash(host, fault);
    d.s.wait(host, 60s);
    ASSERT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 40s));
    // A termination report's preparation may start a daemon again; a fault report has none.
    if (fault) {
      EXPECT_TRUE(d.entries().empty());
    }

    const pid_t again = d.startHost(fault, 1);
    ASSERT_TRUE(d.awaitSettled(1, 40s));
    endQuietly(d, again);
    const auto entries = d.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["state"], "sent") << entries[0].dump(2);
    EXPECT_EQ(entries[0]["kind"], fault ? "fault" : "termination");
    // The files beside the report go with it.
    EXPECT_TRUE(entries[0]["minidump"].is_string()) << entries[0].dump(2);
    const auto uploads = d.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].fields["pid"], std::to_string(host));
    EXPECT_EQ(uploads[0].fields["signal"], fault ? "11" : "15");
  }
}

TEST(Unqueued, AFaultAfterTheNormalExitNoticeIsSent) {
  DeliveryScenario d("fault_host");
  d.s.startSessionBus();
  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  // A host that says it exits normally and then faults on its way out (a destructor).
  const pid_t host = d.s.start({"init", "ready", "await:go", "notify", "await:fault", "crash:null"},
                               withoutSanitizerFaultHandlers());
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(d.s.work() + "/ready"); }, 20s));
  ASSERT_TRUE(Scenario::waitUntil([&] { return daemonStarted(d, host); }));
  d.setPreference("always_never_send", platform::plist::Value(1));
  Scenario::writeFile(d.s.work() + "/go", "");
  ASSERT_TRUE(Scenario::waitUntil([&] {
    for (const auto& event : d.s.journal(host)) {
      if (event.value("event", "") == "notice") return true;
    }
    return false;
  }));
  Scenario::writeFile(d.s.work() + "/fault", "");
  const Outcome ended = d.s.wait(host, 60s);
  EXPECT_EQ(ended.signal, SIGSEGV) << ended.out << ended.err;
  ASSERT_TRUE(d.awaitSettled(1, 40s));
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 40s));
  const auto entries = d.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["kind"], "fault");
  EXPECT_EQ(entries[0]["state"], "sent");
  ASSERT_EQ(d.uploads().size(), 1u);
  EXPECT_EQ(d.uploads()[0].fields["pid"], std::to_string(host));
}

TEST(Unqueued, FortyHostsEndedAtOnceAreEachDeliveredOnce) {
  constexpr int kHosts = 40;
  DeliveryScenario d("signal_host");
  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  std::vector<pid_t> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.push_back(d.s.start({"init", "enable:1:2", "pause"}));
  for (pid_t host : hosts) {
    ASSERT_TRUE(Scenario::waitUntil([&] { return daemonStarted(d, host); }, 30s));
  }
  d.setPreference("always_never_send", platform::plist::Value(1));
  for (pid_t host : hosts) d.s.signal(host, SIGTERM);
  for (pid_t host : hosts) d.s.wait(host, 60s);
  ASSERT_TRUE(d.awaitSettled(kHosts, 120s));
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 60s));

  std::set<std::string> pids, ids;
  for (const auto& upload : d.uploads()) {
    EXPECT_EQ(upload.request.value("status", 0), 200);
    pids.insert(upload.fields.value("pid", ""));
    ids.insert(upload.fields.value("report_id", ""));
  }
  EXPECT_EQ(d.uploads().size(), static_cast<size_t>(kHosts));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kHosts));
  std::set<std::string> expected;
  for (pid_t host : hosts) expected.insert(std::to_string(host));
  EXPECT_EQ(pids, expected);
}

}  // namespace
