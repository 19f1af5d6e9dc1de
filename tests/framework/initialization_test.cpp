// The initialisation of a host in its own app bundle, from a fresh $HOME: the daemon it launches
// and the thirty arguments it gets, every way the sequence can end, the background preference
// fetch against a loopback server, and the Crashpad hand-off.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"
#include "platform/storage/Plist.h"
#include "platform/system/User.h"
#include "tests/support/HostRun.h"
#include "tests/support/HttpServer.h"
#include "tests/support/Scenario.h"
#include "tests/support/SignalHost.h"

namespace fs = std::filesystem;
using platform::plist::Dictionary;
using platform::plist::Value;
using zcrtest::HostRun;
using zcrtest::HttpServer;
using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

// Name, version and build, separated by semicolons. The same text names the product's entry and,
// inside that entry, its preference text.
const std::string kKey = "init_host;1.0.0;1.0";  // the test host's product key

std::string plistPath(const Scenario& s) {
  return s.home() + "/Library/Preferences/com.zelto.crashreporter.plist";
}

void writePreferences(const Scenario& s, const Dictionary& list) {
  Scenario::writeFile(plistPath(s), platform::plist::toXml(Value(list)));
}

// A missing file, one that cannot be read and one whose root is not a dictionary all give an empty
// dictionary, so callers can poll while the host is still writing.
Dictionary preferences(const Scenario& s) {
  const auto root = platform::plist::readFile(plistPath(s));
  return root && root->dictionary() ? *root->dictionary() : Dictionary();
}

// The text under `key` in the entry `key` of "productPreferences", or "<none>".
std::string productText(const Dictionary& list, const std::string& key) {
  const auto products = list.find("productPreferences");
  if (products == list.end() || !products->second.dictionary()) return "<none>";
  const auto entry = products->second.dictionary()->find(key);
  if (entry == products->second.dictionary()->end() || !entry->second.dictionary()) return "<none>";
  const auto text = entry->second.dictionary()->find(key);
  if (text == entry->second.dictionary()->end() || !text->second.string()) return "<none>";
  return *text->second.string();
}

// Detects a save: the list is replaced through a temporary file, so a new save brings a new inode
// even when the content is equal. 0 means the file is not there.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The host runs under the test's own user, so both sides arrive at the same key.
std::string guidKey() { return "guid_" + platform::currentUserLoginName(); }

// Gives each test its own Scenario, with the debug log on so that run.log has lines to check. The
// preference address leads nowhere at first; tests that need a reply set their own server before
// starting the host.
class Initialization : public ::testing::Test {
 protected:
  Initialization() : s("init_host") {
    s.enableDebugLog();
    zcrtest::setPreferenceServer(s, HttpServer::unusedUrl());
  }
  Scenario s;
};

TEST_F(Initialization, LaunchesTheDaemonWithTheThirtyArgumentsAndLogsTheSequence) {
  // The fields after init are the reporter value, the scaling factor and the Crashpad value. A
  // default message may follow as a fourth.
  const HostRun run = zcrtest::runHost(s, {"init:0:1:0"});
  ASSERT_EQ(run.starts.size(), 1u);
  // The daemon is given resolved paths, so the expected ones must be resolved too, or a symbolic
  // link above the scenario's folder would make them differ.
  const std::string a = fs::canonical(s.frameworkA()).string();
  // Positions count from 0, and other tests rely on some of them: 0 process ID, 2 version, 5
  // reporter value, 10 default message, 11 product version, 17 scaling factor, 19 the dialog
  // setting, 24 reporting switched off.
  const std::vector<std::string> expected{
      std::to_string(run.pid),
      "init_host",
      "1.0.0",
      a + "/Zelto Crash Handler.app/Contents/Resources/ZeltoCrashHandler.icns",
      a + "/Zelto Crash Reporter.app/Contents/MacOS/Zelto Crash Reporter",
      "0",
      "",
      "",
      "",
      "",
      "",
      "1.0.0",
      "1.0",
      "",
      "",
      "TestApp",
      "0",
      "1",
      "1",
      "0",
      "",
      "1.0.0",
      "0",
      "600",
      "0",
      "",
      "X86-64 (Native)",
      "0",
      "bidirectional",
      "0"};
  EXPECT_EQ(run.starts[0]["arguments"], nlohmann::json(expected));

  // Entries that break off, such as the throttle bucket and the execution time, leave out a value
  // that changes from run to run.
  EXPECT_TRUE(zcrtest::inOrder(run.log,
                               {
                                   "[INFO] Process ID: " + std::to_string(run.pid),
                                   "[INFO] Argument list:",
                                   "[INFO] ZeltoCrashReporterValue: 0",
                                   "[INFO] Scaling factor: 1",
                                   "[INFO] CrashPad Value: 0",
                                   "[INFO] Fetching product preference in a background thread",
                                   "[INFO] Throttle percentage set in preference: 100",
                                   "[INFO] Throttle bucket for current UUID is ",
                                   "[INFO] Zelto Crash reporter version 1.0.0",
                                   "[INFO] Code Type: X86-64 (Native)",
                                   "[INFO] Log Crashing Module Preference: 0",
                                   "[ERROR] CrashPad disabled",
                                   "[INFO] Launching ZeltoCRDaemon",
                                   "[INFO] ZeltoCrashReporterInitialize: executionTime : ",
                               }))
      << zcrtest::joined(run.log);
  // Seconds with six digits after the point.
  std::string last;
  for (const auto& line : run.log) {
    if (line.find("executionTime") != std::string::npos) last = line;
  }
  const auto point = last.rfind('.');
  ASSERT_NE(point, std::string::npos);
  // Six digits follow the point, so the rest begins 7 characters after it: in "0.012345 seconds"
  // that is " seconds".
  EXPECT_EQ(last.substr(point + 7), " seconds");
  EXPECT_EQ(last.substr(point + 1, 6).find_first_not_of("0123456789"), std::string::npos) << last;
  // The first run in an empty home seeds this text. Its middle field is the product's switch and
  // its last the throttle percentage, so 0_1_100 means switched on for everyone.
  EXPECT_EQ(productText(preferences(s), kKey), "0_1_100");
}

TEST_F(Initialization, ArgumentsFollowTheValueMessageAndScalingFactor) {
  const HostRun run = zcrtest::runHost(s, {"init:7:4294967295:2:Something went wrong"});
  ASSERT_EQ(run.starts.size(), 1u);
  const auto& arguments = run.starts[0]["arguments"];
  EXPECT_EQ(arguments[5], "7");
  EXPECT_EQ(arguments[10], "Something went wrong");
  // The largest unsigned 32-bit factor is logged as given but reaches the daemon as 1.
  EXPECT_EQ(arguments[17], "1");
  // A Crashpad value of 2 counts as disabled, just as 0 does.
  EXPECT_TRUE(zcrtest::inOrder(
      run.log, {"[INFO] Default message: Something went wrong", "[INFO] Scaling factor: 4294967295",
                "[INFO] CrashPad Value: 2", "[ERROR] CrashPad disabled"}))
      << zcrtest::joined(run.log);
}

TEST_F(Initialization, ValueTwoWritesOneLineAndTouchesNothing) {
  // A run without commands shows how many lines the log has before any initialisation, so the
  // comparison below counts just what init adds.
  const HostRun idle = zcrtest::runHost(s, {});
  const HostRun run = zcrtest::runHost(s, {"init:2:1:1"});
  ASSERT_EQ(run.log.size(), idle.log.size() + 1) << zcrtest::joined(run.log);
  EXPECT_EQ(run.log.back(), "[INFO] CR Initialization is disabled by the Host app.. Exiting!");
  // Neither the preference list nor the Crashpad folder may appear, although this run asks for
  // Crashpad with its last 1: the stop comes before both.
  EXPECT_FALSE(Scenario::exists(s.home() + "/Library/Preferences"));
  EXPECT_FALSE(Scenario::exists(s.zeltoLogs() + "/CrashPadDumps"));
  EXPECT_TRUE(run.starts.empty());
}

// Not a fixture test, because each case needs a fresh home and a framework folder it may damage.
TEST(InitializationStops, EveryEarlyStopLeavesTheHostWithoutADaemon) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> arrange;
    std::vector<std::string> lines;  // in this order
    bool fetched;
    bool seeded;
  };
  // The cases follow the order of the stops. A missing Logvane.app ends the run before the list is
  // written, a client setting of 0 ends it before the fetch starts, and a product switch of 0 ends
  // it after the fetch has started.
  const Case cases[] = {
      {"discovery failure",
       [](Scenario& s) { fs::remove_all(s.frameworkA() + "/Logvane.app"); },
       {"[ERROR] LogvaneInitialize: Couldn't find the Logvane.app bundle",
        "[ERROR] Validation failed for default message passed by the app"},
       false,
       false},
      {"override stop",
       [](Scenario& s) {
         // The setting is stored in the product's entry under a name of its own, beside the place
         // where the preference text would be.
         writePreferences(s, {{"productPreferences",
                               Dictionary{{kKey, Dictionary{{"PVB-level-client-setting", 0}}}}}});
       },
       {"[ERROR] Always Disable is set in prefernce",
        "[ERROR] CR is disabled, Zelto CR Daemon will not be launched"},
       false,
       true},
      {"product switched off",
       [](Scenario& s) {
         // In 0_0_100 the middle 0 switches the product off. The throttle of 100 lets the user
         // pass, so the switch is what stops the run.
         writePreferences(
             s, {{"productPreferences", Dictionary{{kKey, Dictionary{{kKey, "0_0_100"}}}}}});
       },
       {"[INFO] Fetching product preference in a background thread",
        "[INFO] ZeltoCrashReporterInitialize:Client disabled in product preferences",
        "[ERROR] CRClient is disabled from server side either using product preference or the user "
        "is throttled"},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s("init_host");
    s.enableDebugLog();
    zcrtest::setPreferenceServer(s, HttpServer::unusedUrl());
    c.arrange(s);
    // Crashpad is asked for here, so the missing dump folder below shows that the stop came before
    // the hand-off. The dialog call afterwards tries a setter with no daemon running.
    const HostRun run = zcrtest::runHost(s, {"init:0:1:1", "dialog:2"});
    EXPECT_TRUE(zcrtest::inOrder(run.log, c.lines)) << zcrtest::joined(run.log);
    EXPECT_EQ(zcrtest::contains(run.log, "[INFO] Fetching product preference"), c.fetched);
    EXPECT_FALSE(zcrtest::contains(run.log, "[INFO] Launching ZeltoCRDaemon"));
    // In the last two cases the list is there because arrange wrote it; in the first nothing may
    // have created it.
    EXPECT_EQ(Scenario::exists(plistPath(s)), c.seeded);
    EXPECT_TRUE(run.starts.empty());
    EXPECT_FALSE(Scenario::exists(s.zeltoLogs() + "/CrashPadDumps"));
    // Without a daemon every setter refuses.
    EXPECT_NE(run.outcome.out.find("dialog:0"), std::string::npos) << run.outcome.out;
  }
}

// Another process that holds the preference list's lock delays the initialisation by the lock's
// bound at most; it then goes on without the lock, says so, and launches the daemon.
TEST_F(Initialization, AHeldPreferenceLockDelaysItByItsBoundAtMost) {
  const std::string lockPath = plistPath(s) + ".lock";
  // The lock file has to exist already, since the open below does not create it.
  Scenario::writeFile(lockPath, "");
  // A flock lock belongs to the open file description. Closing the descriptor on exec keeps the
  // host from inheriting it, so the host competes for the lock like an unrelated process.
  const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // held for the whole run, as a stuck program would
  const HostRun run = zcrtest::runHost(s, {"init:0:1:0"});
  close(fd);
  EXPECT_TRUE(zcrtest::contains(run.log, "[ERROR] The preference list's lock " + lockPath +
                                             " was not taken within 2000 ms: going on without it"))
      << zcrtest::joined(run.log);
  ASSERT_EQ(run.starts.size(), 1u) << zcrtest::joined(run.log);
  // Going on without the lock still has to save the list, not merely skip the step.
  EXPECT_EQ(preferences(s).count("productPreferences"), 1u);
  // The initialisation's own measure of its duration: the bound, not the holder's 20 s or more.
  double seconds = -1;
  for (const auto& line : run.log) {
    const std::string prefix = "[INFO] ZeltoCrashReporterInitialize: executionTime : ";
    // atof stops at the blank before "seconds". If the line is missing, the value stays -1 and the
    // lower limit below fails.
    if (line.rfind(prefix, 0) == 0) seconds = std::atof(line.c_str() + prefix.size());
  }
  // The lower limit shows that the host really waited its 2000 ms. The upper one catches repeated
  // waiting: four full waits would already make 8 seconds.
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 8.0);
}

// Bundle versions past the signed 64-bit range are integers still: their decimal text names the
// version, and the daemon starts.
TEST_F(Initialization, ABundleVersionOf2To63OrMoreIsReadAsItsDecimalText) {
  // These are 2^63 and 2^64 - 1, the first value beyond a signed 64-bit integer and the last that
  // fits an unsigned one.
  for (const char* version : {"9223372036854775808", "18446744073709551615"}) {
    SCOPED_TRACE(version);
    auto info = s.defaultInfo();
    // The default entry goes first, or the key would stand in the property list twice. The new one
    // is added as raw XML to make it an integer element instead of a string.
    info.erase("CFBundleVersion");
    s.writeInfo(info, std::string("<key>CFBundleVersion</key><integer>") + version + "</integer>");
    const HostRun run = zcrtest::runHost(s, {"init:0:1:0"});
    ASSERT_EQ(run.starts.size(), 1u) << zcrtest::joined(run.log);
    EXPECT_EQ(run.starts[0]["arguments"][2], version);
    EXPECT_EQ(run.starts[0]["arguments"][11], version);  // the product version falls back to it
  }
}

// The developer's switch: without the marker, ZCR_DEBUG=1 writes the log and copies each line to
// standard error, the stop's cause among them; other values leave logging off.
TEST(DebugSwitch, LogsToTheFileAndStandardErrorAndNamesTheCauseOfAStop) {
  for (const char* value : {"1", "0", "yes"}) {
    SCOPED_TRACE(value);
    Scenario s("init_host");
    // Removing the bundle makes the initialisation stop early, which gives the log a cause to
    // name.
    fs::remove_all(s.frameworkA() + "/Logvane.app");
    s.setEnv("ZCR_DEBUG", value);
    const HostRun run = zcrtest::runHost(s, {"init:0:1:1"});
    const std::string cause =
        "ZeltoCrashReporterInitialize: cause: no " + s.frameworkA() + "/Logvane.app";
    // Just the exact text 1 turns logging on. For 0 and yes both the file and standard error must
    // stay free of log lines.
    if (std::string(value) != "1") {
      EXPECT_TRUE(run.log.empty()) << zcrtest::joined(run.log);
      EXPECT_EQ(run.outcome.err.find("[ERROR]"), std::string::npos) << run.outcome.err;
      continue;
    }
    EXPECT_TRUE(zcrtest::inOrder(run.log, {"[ERROR] LogvaneInitialize: Couldn't find the "
                                           "Logvane.app bundle",
                                           "[ERROR] " + cause}))
        << zcrtest::joined(run.log);
    // Every line of the file is on standard error too, whole.
    size_t copied = 0;
    // Reads the lines from the file itself and looks for each with its line break, so a copy that
    // was cut short or run into the next line fails.
    for (const auto& line : Scenario::lines(s.debugLogFolder() + "/CRLog-CRClient-" +
                                            std::to_string(run.pid) + ".txt")) {
      EXPECT_NE(run.outcome.err.find(line + "\n"), std::string::npos) << line;
      ++copied;
    }
    // Guards the loop above: if the file could not be read, no line would be compared and nothing
    // would fail there.
    EXPECT_EQ(copied, run.log.size());
    EXPECT_NE(run.outcome.err.find(cause), std::string::npos) << run.outcome.err;
  }
}

// The throttle is checked before the product's switch. Unlike a product switched off, a throttled
// user still gets a daemon, which learns from argument 24 that reporting is off.
TEST_F(Initialization, AThrottledUserGetsADaemonToldThatReportingIsOff) {
  // Bucket 100 is above a 0 percent throttle; the switch (0) is never consulted.
  writePreferences(s, {{"productPreferences", Dictionary{{kKey, Dictionary{{kKey, "0_0_0"}}}}},
                       {guidKey(), "FF0A1B2C-0000-4000-8000-000000000000"}});
  const HostRun run = zcrtest::runHost(s, {"init:0:1:0"});
  ASSERT_EQ(run.starts.size(), 1u);
  EXPECT_EQ(run.starts[0]["arguments"][24], "1");
  EXPECT_TRUE(zcrtest::inOrder(
      run.log,
      {"[INFO] Throttle percentage set in preference: 0",
       "[INFO] Throttle bucket for current UUID is 100.000000",
       "[ERROR] ZeltoCrashReporterInitialize:Client disabled by user throttling from CR server",
       "[INFO] Launching ZeltoCRDaemon"}))
      << zcrtest::joined(run.log);
  EXPECT_FALSE(
      zcrtest::contains(run.log, "[INFO] ZeltoCrashReporterInitialize:Client disabled in product"));
}

TEST_F(Initialization, ASecondInitialisationReplacesTheListWhole) {
  const HostRun run = zcrtest::runHost(s, {"init:0:3:0", "dialog:3", "init:5:2:0"});
  // Each init and the dialog setter start a daemon, which makes three. The setter changes argument
  // 19 to 3, and the second init puts it back to 0 instead of carrying it over.
  ASSERT_EQ(run.starts.size(), 3u);
  EXPECT_EQ(run.starts[1]["arguments"][19], "3");
  const auto& last = run.starts[2]["arguments"];
  EXPECT_EQ(last[5], "5");
  EXPECT_EQ(last[17], "2");
  EXPECT_EQ(last[19], "0");
  EXPECT_EQ(run.starts[0]["arguments"][0], last[0]);
}

// The seeding steps change the list in memory and save it once; the later steps read what was
// saved. A user's first initialisation saves once more, for the new per-user id.
TEST_F(Initialization, EachInitialisationReplacesTheListOnceAndTheFirstOnceMoreForTheId) {
  const std::string folder = s.home() + "/Library/Preferences";
  // The folder has to exist before it can be watched.
  fs::create_directories(folder);
  // Each replacement writes a temporary file of its own first; their creations are counted
  // (events for one name merge while unread, so the replacements themselves could not be).
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  // Reads all waiting events and returns how many temporary files they report. Each call empties
  // the queue, so a count covers just the run since the call before.
  const auto replacements = [&] {
    int count = 0;
    // The buffer is read through inotify_event pointers below, so it needs that type's alignment.
    alignas(inotify_event) char buffer[4096];
    // The descriptor does not block: once the queue is empty, read returns -1 and the loop ends.
    for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Temporary names begin with a dot and have another after "plist". The list itself and its
        // .lock file have no leading dot, so they are not counted.
        if (event->len > 0 &&
            std::string(event->name).rfind(".com.zelto.crashreporter.plist.", 0) == 0)
          ++count;
        // Records vary in length: a fixed header, then len bytes for the name with its padding.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  };
  // The first run saves once for the seeded entries and once for the new id. The later runs find
  // the id and save once.
  for (const int expected : {2, 1, 1}) {
    const HostRun run = zcrtest::runHost(s, {"init:0:1:0"});
    ASSERT_EQ(run.starts.size(), 1u);
    EXPECT_EQ(replacements(), expected);
  }
  close(watch);
  const Dictionary list = preferences(s);
  EXPECT_EQ(productText(list, kKey), "0_1_100");
  EXPECT_EQ(list.count(guidKey()), 1u);
  EXPECT_EQ(list.count("lastCrash_init_host_1.0.0_1.0"), 1u);
}

// --- The background preference fetch ------------------------------------------------------

class PreferenceFetch : public Initialization {};

TEST_F(PreferenceFetch, SendsEveryProductKeyAndStoresTheReplies) {
  // One entry has a preference text and the other just a client setting, so the request body below
  // shows how each kind is sent.
  writePreferences(
      s, {
             {"productPreferences",
              Dictionary{{"Studio;24.1;100", Dictionary{{"Studio;24.1;100", "0_1_100"}}},
                         {"Studio;24.2;unspecified", Dictionary{{"PVB-level-client-setting", 5}}}}},
             {guidKey(), "00000000-0000-4000-8000-000000000000"},
         });
  // The reply mixes a whole number, a real number, a text and a product that the list does not
  // have.
  HttpServer server(
      R"([{"product":"Studio","version":"24.1","build":"100","preferences":2},)"
      R"({"product":"Studio","version":"24.2","build":"unspecified","preferences":5.0},)"
      R"({"product":"Other","version":"1","build":"1","preferences":"0_0_0"},)"
      R"({"product":"init_host","version":"1.0.0","build":"1.0","preferences":"9_1_100"}])");
  // Holding the reply opens a gap between request and answer in which the test can change the list
  // on disk.
  server.holdReplies();
  zcrtest::setPreferenceServer(s, server.url());
  const pid_t pid = s.start({"init:0:1:0", "pause"});  // lives until the test ends it
  ASSERT_TRUE(server.waitForRequests(1));
  // Written while the request is out: kept, and the reply still lands in the entries.
  Dictionary meanwhile = preferences(s);
  meanwhile["written-meanwhile"] = Value(1);
  (*meanwhile["productPreferences"].dictionary())["Late;1;1"] = Dictionary{{"Late;1;1", "0_1_100"}};
  writePreferences(s, meanwhile);
  server.releaseReplies();
  ASSERT_TRUE(Scenario::waitUntil(
      [&] { return productText(preferences(s), "init_host;1.0.0;1.0") == "9_1_100"; }, 30s));
  // SIGKILL cannot be caught, so the paused host ends at once without making a report.
  s.signal(pid, SIGKILL);
  s.wait(pid);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/pvb-preferences/mac/intel");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Studio 24.2 goes out without a preferences field, since its entry has no text under its own
  // key. The host's own product is included because the initialisation seeded it before the
  // request.
  EXPECT_EQ(requests[0].body,
            R"([{"product":"Studio","version":"24.1","build":"100","preferences":"0_1_100"},)"
            R"({"product":"Studio","version":"24.2","build":"unspecified"},)"
            R"({"product":"init_host","version":"1.0.0","build":"1.0","preferences":"0_1_100"}])");

  const Dictionary after = preferences(s);
  // Numbers are stored as text: 2 becomes "2", and 5.0 loses its fraction and becomes "5".
  EXPECT_EQ(productText(after, "Studio;24.1;100"), "2");
  EXPECT_EQ(productText(after, "Studio;24.2;unspecified"), "5");
  EXPECT_EQ(productText(after, "init_host;1.0.0;1.0"), "9_1_100");
  EXPECT_EQ(productText(after, "Late;1;1"), "0_1_100");
  // The reply's value for Other appears in the log, but without an entry in the list it is not
  // stored.
  EXPECT_EQ(productText(after, "Other;1;1"), "<none>");
  EXPECT_EQ(after.count("written-meanwhile"), 1u);
  const auto log = zcrtest::messagesOf(s.clientLog(pid));
  EXPECT_TRUE(zcrtest::inOrder(
      log, {"[INFO] [FetchPVBLevelPreferences] http request body: " + requests[0].body,
            "[INFO] [FetchPVBLevelPreferences] Setting key: Studio;24.1;100 & value: 2",
            "[INFO] [FetchPVBLevelPreferences] Setting key: Studio;24.2;unspecified & value: 5",
            "[INFO] [FetchPVBLevelPreferences] Setting key: Other;1;1 & value: 0_0_0",
            "[INFO] [FetchPVBLevelPreferences] Setting key: init_host;1.0.0;1.0 & value: 9_1_100"}))
      << zcrtest::joined(log);
}

TEST_F(PreferenceFetch, RepliesWithoutPreferencesLeaveTheEntriesAsTheyAre) {
  struct Case {
    std::optional<std::string> reply;  // none: no server at all
    const char* line;
    bool saved;
  };
  // Left open after the colon, so that each case can add its own value and closing brace.
  const std::string object =
      R"({"product":"init_host","version":"1.0.0","build":"1.0","preferences":)";
  // An empty array is a valid reply and the list is saved again unchanged. The others are rejected
  // as a whole: cut-off text, an object where an array belongs, and an array whose second element
  // is the number 3, even though its first element is well formed.
  const Case cases[] = {
      {"[]", "[INFO] [FetchPVBLevelPreferences] Empty Response", true},
      {"[{\"product\":", "[INFO] [FetchPVBLevelPreferences] Empty Response", false},
      {object + R"("0_0_0"})", "[INFO] [FetchPVBLevelPreferences] Empty Response", false},
      {"[" + object + R"("0_0_0"},3])", "[INFO] [FetchPVBLevelPreferences] Empty Response", false},
      // Too deep to write back out on the fetch thread's stack, and too long to hold.
      {"[" + object + std::string(100000, '[') + std::string(100000, ']') + "}]",
       "[INFO] [FetchPVBLevelPreferences] Empty Response", false},
      {"[" + object + R"("0_0_0"})" + std::string(300 * 1024, ' ') + "]",
       "[INFO] [FetchPVBLevelPreferences] Empty Response", false},
      {std::nullopt, "[INFO] [FetchPVBLevelPreferences] Empty response: ", false},
  };
  for (const auto& c : cases) {
    // Some replies run to hundreds of thousands of characters, so the trace shows the first 80.
    SCOPED_TRACE(c.reply ? c.reply->substr(0, 80) : "no server");
    writePreferences(s, {{"productPreferences", Dictionary{{kKey, Dictionary{{kKey, "0_1_100"}}}}},
                         {guidKey(), "00000000-0000-4000-8000-000000000000"}});
    // Optional because one case has no server. It belongs to the loop body, so each case gets a
    // fresh server with its own list of requests.
    std::optional<HttpServer> server;
    if (c.reply) server.emplace(*c.reply, 200, std::chrono::milliseconds(1000));
    zcrtest::setPreferenceServer(s, server ? server->url() : HttpServer::unusedUrl());
    const pid_t pid = s.start({"init:0:1:0", "pause"});
    ino_t before = 0;
    if (server) {
      // The inode may be taken only once the request has arrived. Taken earlier, a save by the
      // initialisation would look like one caused by the reply.
      ASSERT_TRUE(server->waitForRequests(1));
      before = inodeOf(plistPath(s));  // the initialisation's own writes are done by now
    }
    ASSERT_TRUE(Scenario::waitUntil(
        [&] { return zcrtest::contains(zcrtest::messagesOf(s.clientLog(pid)), c.line); }, 30s));
    if (server) {
      if (c.saved) {
        // The log line can come before the save, so the new inode is polled for. Where no save is
        // expected, a short pause gives a wrong one time to show.
        EXPECT_TRUE(Scenario::waitUntil([&] { return inodeOf(plistPath(s)) != before; }, 20s));
      } else {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(inodeOf(plistPath(s)), before);
      }
    }
    s.signal(pid, SIGKILL);
    s.wait(pid);
    const auto log = zcrtest::messagesOf(s.clientLog(pid));
    // Whatever came back, no key may be set. Several replies carry 0_0_0, which would have
    // switched the product off had it been stored.
    EXPECT_FALSE(zcrtest::contains(log, "[INFO] [FetchPVBLevelPreferences] Setting key"));
    EXPECT_EQ(productText(preferences(s), kKey), "0_1_100");
  }
}

TEST_F(PreferenceFetch, AProductKeyWithTwoFieldsSendsNothing) {
  // The key lacks its build field. This one entry keeps the whole request from being sent,
  // although the host's own key is well formed.
  writePreferences(s, {{"productPreferences",
                        Dictionary{{"Studio;24.1", Dictionary{{"Studio;24.1", "0_1_100"}}}}},
                       {guidKey(), "00000000-0000-4000-8000-000000000000"}});
  HttpServer server("[]");
  zcrtest::setPreferenceServer(s, server.url());
  // The sleep keeps the host alive for 700 ms after initialising, so that a request sent by
  // mistake would have time to arrive.
  const HostRun run = zcrtest::runHost(s, {"init:0:1:0", "sleep:700"});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(zcrtest::contains(run.log, "[INFO] [FetchPVBLevelPreferences]"));
  EXPECT_EQ(run.starts.size(), 1u);
}

// A host that exits right after initialising, while the fetch is setting up TLS on its
// background thread, still exits normally.
TEST_F(PreferenceFetch, AHostExitingDuringATlsSetUpExitsCleanly) {
  // Accepts connections and never answers, so every request stays in its TLS set-up.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one; getsockname below reads it back for the
  // address given to the host.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<bool> stop{false};
  std::vector<int> accepted;
  std::thread acceptor([&] {
    // Polls for 50 ms at a time so that the thread notices stop soon. A plain accept would block
    // until another connection came.
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) > 0)
        accepted.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  zcrtest::setPreferenceServer(s, "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  // Whether the exit meets the TLS set-up depends on timing, so the run is repeated. There is no
  // pause command, so the host leaves right after init.
  for (int i = 0; i < 20; ++i) {
    const auto outcome = s.run({"init:0:1:0"});
    EXPECT_TRUE(outcome.exited && outcome.status == 0)
        << "run " << i << ": signal " << outcome.signal;
  }
  // The thread has to be joined before its vector is read and the listener closed, since it uses
  // both until then. The accepted sockets stay open until now because closing one would end the
  // set-up that is meant to hang.
  stop = true;
  acceptor.join();
  for (int fd : accepted) close(fd);
  close(listener);
}

// The exchange runs in a child: a host whose fetch has been answered maps none of the network
// libraries, and its report lists its own images, none of theirs.
TEST(PreferenceFetchInChild, TheHostMapsNoNetworkLibraryAndItsReportListsNone) {
  zcrtest::SignalHost host;
  const std::string key = "signal_host;1.0.0;1.0";
  HttpServer server(
      R"([{"product":"signal_host","version":"1.0.0","build":"1.0","preferences":"9_1_100"}])");
  zcrtest::setPreferenceServer(host.s, server.url());
  host.start({"init", "enable-bare:1:2"});
  // Waiting until the reply is stored makes sure that the exchange has really taken place before
  // the mappings are read.
  ASSERT_TRUE(server.waitForRequests(1));
  ASSERT_TRUE(Scenario::waitUntil(
      [&] { return productText(preferences(host.s), key) == "9_1_100"; }, 30s));
  // This has to be read while the host is running, since its /proc entry goes away with it.
  const std::vector<std::string> maps =
      zcrtest::split(Scenario::read("/proc/" + std::to_string(host.pid) + "/maps").value_or(""));
  // With no lines the searches below would succeed without having looked at anything.
  ASSERT_FALSE(maps.empty());
  host.kill(SIGTERM);
  host.finish();
  const auto report = host.report();
  const auto images = std::find(report.begin(), report.end(), "Binary Images:");
  ASSERT_NE(images, report.end());
  // The library itself must be in the section, which shows that the list was filled before the
  // absence of other names is checked.
  EXPECT_NE(std::find_if(images, report.end(),
                         [](const std::string& line) {
                           return line.find("ZeltoCrashReporter") != std::string::npos;
                         }),
            report.end());
  for (const char* network : {"libcurl", "libssl", "libcrypto", "libgssapi", "libkrb5",
                              "libk5crypto", "libnghttp2", "libssh", "libldap", "libgnutls",
                              "librtmp", "libpsl", "libidn2"}) {
    for (auto line = maps.begin(); line != maps.end(); ++line)
      EXPECT_EQ(line->find(network), std::string::npos) << *line;
    for (auto line = images; line != report.end(); ++line)
      EXPECT_EQ(line->find(network), std::string::npos) << *line;
  }
}

// --- The Crashpad hand-off ----------------------------------------------------------------

class Crashpad : public Initialization {
 protected:
  // The folder is built from name, version, build and process ID, so two runs of the same product
  // do not share one.
  std::string dumpFolder(pid_t pid) const {
    return s.zeltoLogs() + "/CrashPadDumps/init_host/1.0.0/1.0/" + std::to_string(pid);
  }
  std::string crashvault() const {
    return s.frameworkA() + "/Frameworks/CrashvaultClient.framework";
  }
};

TEST_F(Crashpad, CallsTheEntryPointOnceWithTheDumpFolderAndTheHandler) {
  // The entry point starts the handler with the host's pid, the dump folder and the (empty)
  // second argument; the host stays until the test has looked.
  const pid_t host = s.start({"init:0:1:1", "settle", "pause"});
  std::vector<std::string> handlers;
  const std::string handler = fs::canonical(s.frameworkA()).string() + "/CrashHandler";
  // The list is rebuilt at each attempt, so a process seen twice is not counted twice.
  EXPECT_TRUE(Scenario::waitUntil([&] {
    handlers.clear();
    for (const pid_t pid : s.processesFromHere()) {
      // The host's child, not the child CrashHandler forks for a moment to try tracing.
      if (platform::parentProcessIdOf(pid) != host) continue;
      std::string line = Scenario::read("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      // /proc separates arguments by NUL bytes. Including the one after the path rules out a
      // program whose name merely begins the same.
      if (line.rfind(handler + '\0', 0) == 0) handlers.push_back(line);
    }
    return !handlers.empty();
  }));
  ASSERT_EQ(handlers.size(), 1u);
  // The NULs are added as characters because a string literal would end at the first one. The
  // final two are the end of the folder argument and the end of the empty argument after it.
  EXPECT_EQ(handlers[0],
            handler + '\0' + std::to_string(host) + '\0' + dumpFolder(host) + '\0' + '\0');
  EXPECT_TRUE(platform::isDirectory(dumpFolder(host)));
  const auto starts = [&] {
    size_t count = 0;
    for (const auto& event : s.journal(host)) count += event.value("event", "") == "start";
    return count;
  };
  // The daemon has to have started before the host is ended. The count is checked again at the
  // end, when a second start would show.
  EXPECT_TRUE(Scenario::waitUntil([&] { return starts() > 0; }));
  ASSERT_TRUE(s.signal(host, SIGTERM));
  s.wait(host);
  const auto log = zcrtest::messagesOf(s.clientLog(host));
  EXPECT_TRUE(
      zcrtest::inOrder(log, {"[INFO] Initializing CrashPad", "[INFO] Launching ZeltoCRDaemon"}));
  EXPECT_EQ(starts(), 1u);
}

TEST_F(Crashpad, WithoutTheFrameworkOrItsEntryPointNothingIsCalled) {
  // A loadable shared object that has no InitCrashpad.
  Dl_info info{};
  // dladdr names the file from which the UUID function was loaded, which gives the test a real
  // shared object without building one.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&uuid_generate_random), &info), 0);
  const std::string executable = crashvault() + "/Versions/A/CrashvaultClient";
  // The order matters because both cases change the same scenario: the first overwrites a file
  // inside the framework that the second removes, so swapped they would leave no folder to copy
  // into.
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"no entry point",
       [&] { fs::copy_file(info.dli_fname, executable, fs::copy_options::overwrite_existing); }},
      {"no framework", [&] { fs::remove_all(crashvault()); }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    arrange();
    const HostRun run = zcrtest::runHost(s, {"init:0:1:1"});
    EXPECT_FALSE(Scenario::exists(s.zeltoLogs() + "/CrashPadDumps"));
    // A failed hand-off does not stop the sequence: no dump folder is made, yet the daemon is
    // still launched.
    EXPECT_EQ(run.starts.size(), 1u);
    EXPECT_TRUE(zcrtest::inOrder(
        run.log, {"[INFO] Initializing CrashPad", "[INFO] Launching ZeltoCRDaemon"}));
  }
}

}  // namespace
