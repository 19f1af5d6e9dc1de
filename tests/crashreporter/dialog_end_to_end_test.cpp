// From a host's crash to the collector through the consent dialog: the daemon queues the report,
// the crash reporter shows the dialog on a private X server, a user types a comment and an
// e-mail address with xdotool and sends; the collector on 127.0.0.1 receives them, each file
// with the size the window listed (read from the window by a GTK module the test loads).
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/crashreporter/ReceivedFiles.h"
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
  const char* language = "";      // LANGUAGE
  const char* headline = "TestApp quit unexpectedly";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DialogFlow : public ::testing::Test {
 protected:
  Outcome xdotool(DeliveryScenario& d, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = 20s) {
    Outcome o = d.s.runProgram("/usr/bin/xdotool", args, {}, timeout);
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
    return o;
  }

  // The crash reporter's window, found by the host's dialog name once the report is queued.
  std::string dialogWindow(DeliveryScenario& d) {
    if (!Scenario::waitUntil([&] { return d.entries().size() == 1; }, 40s)) return {};
    const std::string title = d.entries()[0]["host"].value("title", "");
    EXPECT_FALSE(title.empty());
    Outcome found = xdotool(d, {"search", "--sync", "--onlyvisible", "--name", title}, 40s);
    std::this_thread::sleep_for(300ms);  // its first frame
    return found.out.substr(0, found.out.find('\n'));
  }

  // The crash reporter's window as it shows itself (see dialog_describe_module.cpp): once drawn,
  // or, with `again`, as it is now.
  json described(DeliveryScenario& d, const std::string& window, bool again = false) {
    const std::string path = d.s.work() + "/window.json" + (again ? ".now" : "");
    if (again) {
      Outcome pid = xdotool(d, {"getwindowpid", window});
      d.s.signal(std::stoi(pid.out), SIGUSR1);
    }
    if (!Scenario::waitUntil([&] { return Scenario::exists(path); }, 20s)) return {};
    return json::parse(Scenario::read(path).value_or(""), nullptr, false);
  }

  // The files a window listed, by name, with the exact byte count it showed.
  static std::map<std::string, size_t> listedFiles(const json& window) {
    std::map<std::string, size_t> files;
    static const std::regex bytes(R"(([0-9]+) [Bb]ytes)");
    for (const auto& row : window.value("parts", json::array())) {
      if (row.size() != 3) continue;  // what the minidump holds
      std::smatch m;
      const std::string size = row[2];
      // The envelope's summary has no file name: the event the server reads.
      const std::string name = row[1] == "" ? "(summary)" : row[1].get<std::string>();
      if (std::regex_search(size, m, bytes)) files[name] = std::stoul(m[1]);
    }
    return files;
  }

  void screenshot(DeliveryScenario& d, const std::string& name) {
    fs::create_directories(ZCR_DIALOG_SCREENSHOTS);
    const std::string path = std::string(ZCR_DIALOG_SCREENSHOTS) + "/" + name + ".png";
    Outcome o = d.s.runProgram("/usr/bin/import",
                               {"-display", x.display(), "-window", "root", path}, {}, 30s);
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
  }

  void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }

  // The scenario's processes reach this server; the collector takes the uploads.
  void prepare(DeliveryScenario& d, bool envelope) {
    d.s.setEnv("DISPLAY", x.display());
    d.s.setEnv("GSETTINGS_BACKEND", "memory");
    d.s.setEnv("GTK_MODULES", ZCR_DIALOG_DESCRIBE_MODULE);
    d.s.setEnv("ZCR_DIALOG_DESCRIBE", d.s.work() + "/window.json");
    d.s.enableDebugLog();
    d.startCollector("200");
    d.setUploadAddress(envelope ? d.dsnAddress() : d.multipartAddress());
  }

  XServer x;
};

class DialogEndToEnd : public DialogFlow, public ::testing::WithParamInterface<Case> {};

TEST_P(DialogEndToEnd, CommentAndEmailTypedInTheDialogReachTheCollector) {
  const Case& c = GetParam();
  DeliveryScenario d("signal_host");
  prepare(d, c.envelope);
  d.s.setEnv("LANGUAGE", c.language);
  d.s.setEnv("LANG", "C.UTF-8");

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

  const std::string window = dialogWindow(d);
  ASSERT_FALSE(window.empty());
  screenshot(d, std::string("DialogEndToEnd.") + c.name);
  // The window names the application and where the report goes, never the DSN's key, in the
  // language of the environment, from the catalogues in the crash reporter's bundle.
  const json shown = described(d, window);
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["zcr-headline"], c.headline);
  EXPECT_NE(shown["zcr-destination"].get<std::string>().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(shown.dump().find("publickey"), std::string::npos);
  EXPECT_EQ(shown["class"], json::array({"com.example.testapp", "TestApp"}));
  EXPECT_EQ(shown.count("zcr-include-logs"), 1u) << "the host's debug log is there to offer";

  xdotool(d, {"windowfocus", "--sync", window});
  xdotool(d, {"type", "--delay", "20", "Crashed while saving"});
  xdotool(d, {"windowfocus", "--sync", window, "key", "Tab"});
  xdotool(d, {"windowfocus", "--sync", window, "type", "--delay", "20", "user@example.com"});
  json last = shown;
  for (const auto& key : c.keys) {
    // The window as it is before the answer: the logs' rows are listed once they are ticked.
    if (key == "alt+s") last = described(d, window, true);
    xdotool(d, {"windowfocus", "--sync", window, "key", key});
  }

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

  // Every file the window listed arrived, with the size it showed; nothing else came.
  const auto listed = listedFiles(last);
  auto arrived = receivedFiles(upload, c.envelope);
  for (const auto& item : upload.request.value("items", json::array())) {
    if (item["header"].value("type", "") != "event") continue;
    arrived["(summary)"] =
        Scenario::read(upload.folder + "/" + item["file"].get<std::string>()).value_or("").size();
  }
  EXPECT_EQ(listed, arrived) << last["parts"].dump(2);
  EXPECT_EQ(listed.size(), (c.includeLogs ? 3u : 2u) + (c.envelope ? 1u : 0u))
      << last["parts"].dump(2);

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
                      Case{"MultipartInGerman",
                           false,
                           {"alt+s"},
                           "sent",
                           0,
                           false,
                           "de",
                           "TestApp wurde unerwartet beendet"},
                      Case{"MultipartWithLogs", false, {"alt+l", "alt+s"}, "sent", 0, true},
                      Case{"Envelope", true, {"alt+s"}, "sent", 0},
                      Case{"EnvelopeWithLogs", true, {"alt+l", "alt+s"}, "sent", 0, true},
                      // Escape is Don't Send: the report is kept, and asked nothing more.
                      Case{"EscapeKeeps", false, {"Escape"}, "kept", 0},
                      Case{"RememberSend", false, {"alt+r", "alt+s"}, "sent", 1},
                      Case{"RememberDontSend", true, {"alt+r", "alt+d"}, "kept", 2}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// A fault report is asked for as well (the host's switch for the dialog is about termination
// reports); this host sets no dialog options, so the window has no fields.
TEST_F(DialogFlow, FaultReportIsAskedForAndSent) {
  DeliveryScenario d("fault_host");
  prepare(d, false);
  const char* options = std::getenv("ASAN_OPTIONS");
  const pid_t host =
      d.s.start({"init", "ready", "await:go", "crash:null"},
                {{"ASAN_OPTIONS", std::string(options ? options : "") +
                                      ":handle_segv=0:handle_sigbus=0:handle_abort=0"}});
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(d.s.work() + "/ready"); }, 20s));
  ASSERT_TRUE(Scenario::waitUntil([&] { return !d.s.journal(host).empty(); }, 20s));
  d.setPreference("always_never_send", platform::plist::Value(0));
  Scenario::writeFile(d.s.work() + "/go", "");
  d.s.wait(host, 60s);

  const std::string window = dialogWindow(d);
  ASSERT_FALSE(window.empty());
  screenshot(d, "DialogFlow.FaultReportIsAskedForAndSent");
  xdotool(d, {"windowfocus", "--sync", window, "key", "alt+s"});
  ASSERT_TRUE(d.awaitSettled(1, 60s)) << d.entries()[0].dump(2);
  const json entry = d.entries()[0];
  EXPECT_EQ(entry["kind"], "fault");
  EXPECT_EQ(entry["state"], "sent") << entry.dump(2);
  const auto accepted = d.accepted();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].fields["pid"], std::to_string(host));
  EXPECT_EQ(accepted[0].fields["comments"], "");
}

}  // namespace
}  // namespace zcrtest
