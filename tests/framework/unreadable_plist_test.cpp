// Property lists that hold U+0000 in a text or key, met where a host reads them: the preference
// list at initialisation and at report time, and the host's own Info.plist. The text ends at the
// U+0000 and the rest of the list is read: nothing is lost, reporting stays on, and the host never
// aborts.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/storage/Plist.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/HostRun.h"
#include "tests/support/Scenario.h"

using platform::plist::Dictionary;
using zcrtest::Outcome;
using zcrtest::Scenario;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// {"always_never_send": 1, "name": "é" U+0000 "x", "other": "kept"}.
const std::string kListWithNul = zcrtest::binaryPlistDictionary(
    {{u"always_never_send", int64_t(1)}, {u"name", u"\u00e9\0x"s}, {u"other", u"kept"}});

std::string plistPath(const Scenario& s) {
  return s.home() + "/Library/Preferences/com.zelto.crashreporter.plist";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(UnreadablePlist, InitialisationKeepsEveryOtherKey) {
  Scenario s("init_host");
  s.enableDebugLog();
  zcrtest::setPreferenceServer(s, "http://127.0.0.1:9");
  Scenario::writeFile(plistPath(s), kListWithNul);
  const zcrtest::HostRun run = zcrtest::runHost(s, {"init:0:1:0"});
  EXPECT_TRUE(run.outcome.exited && run.outcome.status == 0) << "signal " << run.outcome.signal;
  EXPECT_EQ(run.starts.size(), 1u);
  const auto list = platform::plist::readFile(plistPath(s));
  ASSERT_TRUE(list && list->dictionary());
  const Dictionary& d = *list->dictionary();
  EXPECT_EQ(d.count("productPreferences"), 1u);
  EXPECT_EQ(d.count("always_never_send"), 1u);  // the library's own key, seeded anew
  ASSERT_EQ(d.count("other"), 1u);
  EXPECT_EQ(d.at("other"), platform::plist::Value("kept"));
  ASSERT_EQ(d.count("name"), 1u);
  EXPECT_EQ(d.at("name"), platform::plist::Value("\xc3\xa9"));
}

TEST(UnreadablePlist, AHostInfoPlistHoldingItStillStartsReporting) {
  Scenario s("init_host");
  s.enableDebugLog();
  zcrtest::setPreferenceServer(s, "http://127.0.0.1:9");
  Scenario::writeFile(
      s.contents() + "/Info.plist",
      zcrtest::binaryPlistDictionary({{u"CFBundleExecutable", u"init_host"},
                                      {u"CFBundleIdentifier", u"com.example.testapp"},
                                      {u"CFBundleName", u"TestApp"},
                                      {u"CFBundleVersion", u"1.0.0"},
                                      {u"CFBundleShortVersionString", u"1.0"},
                                      {u"CFBundleDisplayName", u"\u00e9\0"s}}));
  const zcrtest::HostRun run = zcrtest::runHost(s, {"init:0:1:0"});
  EXPECT_TRUE(run.outcome.exited && run.outcome.status == 0) << "signal " << run.outcome.signal;
  EXPECT_FALSE(
      zcrtest::contains(run.log, "[ERROR] Validation failed for default message passed by the app"))
      << zcrtest::joined(run.log);
  EXPECT_EQ(run.starts.size(), 1u) << zcrtest::joined(run.log);
}

// At report time the list is read once more: the report is written, and the signal still takes
// its old effect after the host's callbacks.
TEST(UnreadablePlist, ASigtermWithItEndsTheHostWithAReport) {
  Scenario s("signal_host");
  zcrtest::setPreferenceServer(s, "http://127.0.0.1:9");
  const pid_t pid = s.start({"init", "enable:1:2", "ready", "pause"});
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }));
  Scenario::writeFile(plistPath(s), kListWithNul);
  ASSERT_TRUE(s.signal(pid, SIGTERM));
  const Outcome outcome = s.wait(pid);
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_TRUE(contains(outcome.out, "post-handler:15:SIGTERM:")) << outcome.out;
  // The report, with its image record and its minidump beside it.
  EXPECT_EQ(Scenario::reportsIn(s.home() + "/Library/Logs/DiagnosticReports").size(), 1u);
  EXPECT_EQ(Scenario::list(s.home() + "/Library/Logs/DiagnosticReports").size(), 3u);
}
