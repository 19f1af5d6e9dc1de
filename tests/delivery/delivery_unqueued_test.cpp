// Reports that reach their server though no daemon queued them as their host ended: host and
// daemon ended together, the daemon gone before the crash, the entry's write failing on a full
// disk, a fault after the normal-exit notice, and a burst of hosts larger than the queue keeps.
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

// The entry the start scan of a host started again queued goes out. A termination report's
// preparation may have started a daemon again, which queued the report as the host ended, so the
// entry may be there before the scan. The daemon's crash reporter may have run before the test
// gave consent (the initialisation seeds the send preference), or hold the send lock while the
// test's run starts: runs are repeated until the entry has left "pending".
void sendQueued(DeliveryScenario& d, pid_t host) {
  // Queued, and the daemon of the host started again has gone on to the bus: its start scan and
  // its write of the preference list are over, so the consent given now stays.
  ASSERT_TRUE(Scenario::waitUntil(
      [&] { return !d.entries().empty() && daemonStarted(d, host); }, 20s))
      << "not queued\n"
      << d.diagnosis();
  d.setPreference("always_never_send", platform::plist::Value(1));
  const std::string crashReporter = d.daemonOf(host).first.at(4);
  bool settled = false;
  for (int run = 0; run < 20 && !settled; ++run) {
    const Outcome outcome = d.s.runProgram(crashReporter, {"--due"}, {}, 40s);
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
    settled = d.awaitSettled(1, 2s);
  }
  ASSERT_TRUE(settled) << d.diagnosis();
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
  ASSERT_NO_FATAL_FAILURE(sendQueued(d, again));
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
    ASSERT_NO_FATAL_FAILURE(sendQueued(d, again));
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

// The queue's folder on a small file system of its own, filled up while the host crashes.
TEST(Unqueued, AReportWhoseEntryCouldNotBeWrittenIsSentOnceThereIsRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  DeliveryScenario d("signal_host");
  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  const std::string queue = d.queue();
  ASSERT_EQ(std::system(("mkdir -p '" + queue + "' && mount -t tmpfs -o size=256k tmpfs '" +
                         queue + "'").c_str()),
            0);
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(std::system(("umount -l '" + path + "'").c_str()), 0); }
  } unmount{queue};
  const pid_t host = d.startHost(false, 1);
  // Full: whatever fits goes into one file.
  const std::string filler = queue + "/.filler";
  std::system(("dd if=/dev/zero of='" + filler + "' bs=1k count=1024 2>/dev/null").c_str());
  d.crash(host, false);
  d.s.wait(host, 60s);
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 40s));
  bool failed = false;
  for (const auto& event : d.s.journal(host)) {
    if (event.value("event", "") == "report" && event.contains("error")) failed = true;
  }
  EXPECT_TRUE(failed) << "the entry was written after all";
  EXPECT_TRUE(d.entries().empty());

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const pid_t again = d.startHost(false, 1);
  ASSERT_NO_FATAL_FAILURE(sendQueued(d, again));
  endQuietly(d, again);
  ASSERT_EQ(d.uploads().size(), 1u);
  EXPECT_EQ(d.uploads()[0].fields["pid"], std::to_string(host));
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
  // Each host has enabled its signal handling once its daemon started with the last argument
  // "1" listens.
  for (pid_t host : hosts) {
    ASSERT_TRUE(Scenario::waitUntil(
        [&] {
          std::set<int> enabled;
          for (const auto& event : d.s.journal(host)) {
            const int daemon = event.value("daemonPid", -1);
            if (event.value("event", "") == "start" && event["arguments"].size() == 30 &&
                event["arguments"][29] == "1") {
              enabled.insert(daemon);
            }
            if (event.value("event", "") == "bus" && enabled.count(daemon)) return true;
          }
          return false;
        },
        30s));
  }
  d.setPreference("always_never_send", platform::plist::Value(1));
  for (pid_t host : hosts) d.s.signal(host, SIGTERM);
  for (pid_t host : hosts) d.s.wait(host, 60s);
  // Every report written reaches the server once. Sent entries make room for later ones, so
  // the uploads are counted, not the entries.
  const auto reports = Scenario::reportsIn(diagnosticReports(d));
  // More than the queue keeps: the burst is what pruning must not thin out.
  ASSERT_GT(reports.size(), 30u);  // the queue keeps 30 entries
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.accepted().size() >= reports.size(); }, 90s))
      << d.accepted().size() << " uploads of " << reports.size() << " reports";
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 20s));
  for (const auto& entry : d.entries()) EXPECT_EQ(entry["state"], "sent");

  std::multiset<std::string> uploaded;
  std::set<std::string> ids;
  for (const auto& upload : d.uploads()) {
    EXPECT_EQ(upload.request.value("status", 0), 200);
    uploaded.insert(upload.fields.value("pid", ""));
    ids.insert(upload.fields.value("report_id", ""));
  }
  std::multiset<std::string> expected;
  for (const auto& name : reports) {
    const auto text = Scenario::read(diagnosticReports(d) + "/" + name).value_or("");
    const auto open = text.find('['), close = text.find(']');
    expected.insert(text.substr(open + 1, close - open - 1));  // the Process line's pid
  }
  EXPECT_EQ(uploaded, expected);
  EXPECT_EQ(ids.size(), reports.size());
}

}  // namespace
