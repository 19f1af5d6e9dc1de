// From a host's crash to the collector through the consent dialog: the daemon queues the report,
// the crash reporter shows the dialog on a private X server, a user types a comment and an
// e-mail address with xdotool and sends; the collector on 127.0.0.1 receives them.
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/crashreporter/XServer.h"
#include "tests/support/DeliveryScenario.h"

namespace zcrtest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Case {
  const char* name;
  bool envelope;                  // a Sentry DSN, else the multipart form
  std::vector<std::string> keys;  // after the comment and the e-mail address are typed
  const char* state;              // the entry's in the end
  int64_t sendPreference;         // "always_never_send" in the end (0 as the test set it)
  bool includeLogs = false;       // "Include diagnostic logs" ticked
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DialogEndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  Outcome xdotool(DeliveryScenario& d, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = 20s) {
    Outcome o = d.s.runProgram("/usr/bin/xdotool", args, {}, timeout);
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
    return o;
  }

  void screenshot(DeliveryScenario& d) {
    fs::create_directories(ZCR_DIALOG_SCREENSHOTS);
    std::string name = std::string("DialogEndToEnd.") + GetParam().name + ".png";
    const std::string path = std::string(ZCR_DIALOG_SCREENSHOTS) + "/" + name;
    Outcome o = d.s.runProgram("/usr/bin/import",
                               {"-display", x.display(), "-window", "root", path}, {}, 30s);
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
  }

  XServer x;
};

TEST_P(DialogEndToEnd, CommentAndEmailTypedInTheDialogReachTheCollector) {
  const Case& c = GetParam();
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  DeliveryScenario d("signal_host");
  d.s.setEnv("DISPLAY", x.display());
  d.s.setEnv("GSETTINGS_BACKEND", "memory");
  d.s.enableDebugLog();
  d.startCollector("200");
  d.setUploadAddress(c.envelope ? d.dsnAddress() : d.multipartAddress());

  // The comment and e-mail fields (dialog options 3) and a prefilled address; each setter
  // relaunches the daemon, so the host is crashed once a daemon with both has journalled its start.
  const pid_t host =
      d.s.start({"init", "enable:1:2", "dialog:3", "email:old@example.com", "ready", "pause"});
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(d.s.work() + "/ready"); }, 20s));
  ASSERT_TRUE(Scenario::waitUntil(
      [&] {
        for (const auto& event : d.s.journal(host)) {
          if (event.value("event", "") == "start" && event["arguments"][19] == "3" &&
              event["arguments"][20] == "old@example.com") {
            return true;
          }
        }
        return false;
      },
      20s));
  d.setPreference("always_never_send", platform::plist::Value(0));
  d.s.signal(host, SIGTERM);
  d.s.wait(host, 60s);

  ASSERT_TRUE(Scenario::waitUntil([&] { return d.entries().size() == 1; }, 40s));
  const json queued = d.entries()[0];
  const std::string title = queued["host"]["title"].get<std::string>();
  ASSERT_FALSE(title.empty());
  // The crash reporter's window, found by the host's dialog name.
  Outcome found = xdotool(d, {"search", "--sync", "--onlyvisible", "--name", title}, 40s);
  const std::string window = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(300ms);  // its first frame
  screenshot(d);

  xdotool(d, {"windowfocus", "--sync", window});
  xdotool(d, {"type", "--delay", "20", "Crashed while saving"});
  xdotool(d, {"windowfocus", "--sync", window, "key", "Tab"});
  xdotool(d, {"windowfocus", "--sync", window, "type", "--delay", "20", "user@example.com"});
  for (const auto& key : c.keys) xdotool(d, {"windowfocus", "--sync", window, "key", key});

  ASSERT_TRUE(d.awaitSettled(1, 60s)) << d.entries()[0].dump(2);
  const json entry = d.entries()[0];
  EXPECT_EQ(entry["state"], c.state) << entry.dump(2);
  const auto preferences = d.preferences();
  const auto preference = preferences.find("always_never_send");
  ASSERT_NE(preference, preferences.end());
  ASSERT_NE(preference->second.integer(), nullptr);
  EXPECT_EQ(*preference->second.integer(), c.sendPreference);
  if (std::string(c.state) != "sent") {
    // Nothing reaches the server; the crash reporter has ended.
    ASSERT_TRUE(Scenario::waitUntil([&] { return d.onlyCollectorLeft(); }, 20s));
    EXPECT_TRUE(d.uploads().empty());
    return;
  }
  const auto accepted = d.accepted();
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_EQ(d.uploads().size(), 1u);
  const auto& upload = accepted[0];

  std::vector<std::string> logTexts;
  if (c.envelope) {
    bool feedback = false;
    for (const auto& item : upload.request["items"]) {
      const std::string type = item["header"].value("type", "");
      const std::string payload =
          Scenario::read(upload.folder + "/" + item["file"].get<std::string>()).value_or("");
      if (type == "feedback") {
        const json f = json::parse(payload)["contexts"]["feedback"];
        EXPECT_EQ(f["message"], "Crashed while saving");
        EXPECT_EQ(f["contact_email"], "user@example.com");
        feedback = true;
      }
      const std::string filename = item["header"].value("filename", "");
      if (type == "attachment" && filename.rfind("CRLog-", 0) == 0) logTexts.push_back(payload);
    }
    EXPECT_TRUE(feedback) << upload.request.dump(2);
  } else {
    EXPECT_EQ(upload.fields["comments"], "Crashed while saving");
    EXPECT_EQ(upload.fields["email"], "user@example.com");
    for (const auto& [stored, file] : upload.request["files"].items()) {
      if (file["field"] == "upload_file_log") {
        logTexts.push_back(Scenario::read(upload.folder + "/files/" + stored).value_or(""));
      }
    }
  }
  if (c.includeLogs) {
    // The host's own debug log, with the home folder scrubbed.
    ASSERT_FALSE(logTexts.empty()) << upload.request.dump(2);
    bool hostLog = false;
    for (const auto& text : logTexts) {
      EXPECT_EQ(text.find(d.s.home()), std::string::npos);
      hostLog = hostLog || text.find("ZeltoCrashReporterEnableSignalHandling") != std::string::npos;
    }
    EXPECT_TRUE(hostLog);
  } else {
    EXPECT_TRUE(logTexts.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Xvfb, DialogEndToEnd,
    ::testing::Values(Case{"Multipart", false, {"alt+s"}, "sent", 0},
                      Case{"MultipartWithLogs", false, {"alt+l", "alt+s"}, "sent", 0, true},
                      Case{"Envelope", true, {"alt+s"}, "sent", 0},
                      Case{"EnvelopeWithLogs", true, {"alt+l", "alt+s"}, "sent", 0, true},
                      // Escape is Don't Send: the report is kept, and asked nothing more.
                      Case{"EscapeKeeps", false, {"Escape"}, "kept", 0},
                      Case{"RememberSend", false, {"alt+r", "alt+s"}, "sent", 1},
                      Case{"RememberDontSend", true, {"alt+r", "alt+d"}, "kept", 2}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zcrtest
