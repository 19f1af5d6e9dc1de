// What the dialog is asked to show, against what the collector on 127.0.0.1 then receives: the
// files and their sizes, the logs (offered only when Logvane found some, sent only when ticked),
// the server's host name without a key, the crash's time and the fields as typed.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "crashreporter/DialogContent.h"
#include "crashreporter/Flow.h"
#include "delivery/Preferences.h"
#include "delivery/Queue.h"
#include "platform/storage/Files.h"
#include "tests/crashreporter/ReceivedFiles.h"

namespace zcrtest {
namespace {

using crashreporter::DialogAnswer;
using crashreporter::DialogRequest;
using crashreporter::DialogResult;
using crashreporter::PartKind;
using Json = nlohmann::json;

TEST(DialogContent, TheDestinationIsTheServersHostNameAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://crash.example.com/submit", "crash.example.com"},
      // A Sentry DSN's key, a user's password and a query's key stay out of the window.
      {"https://0123456789abcdef@o1.ingest.example.com/42", "o1.ingest.example.com"},
      {"http://uploader:s3cret@127.0.0.1:8080/submit?key=abc", "127.0.0.1"},
      {"https://crash.example.com?token=abc#x", "crash.example.com"},
      {"https://[::1]:9000/submit", "::1"},
      {"crash.example.com:443", "crash.example.com"},
      {"", ""}};
  for (const auto& [address, host] : cases) {
    EXPECT_EQ(crashreporter::destinationHost(address), host) << address;
  }
}

TEST(DialogContent, TheCrashsTimeIsReadFromTheReportsDateAndTime) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"2027-01-03 08:40:00 +0000", 1798965600},
      {"2027-01-03 09:40:00 +0100", 1798965600},
      {"2027-01-03 03:10:00 -0530", 1798965600},
      {"1970-01-01 00:00:00 +0000", 0},
      {"2024-02-29 12:00:00 +0000", 1709208000},  // a leap day
      {"2027-01-03 08:40:00", std::nullopt},
      {"2027-13-03 08:40:00 +0000", std::nullopt},
      {"2027-01-03T08:40:00 +0000", std::nullopt},
      {"2027-01-03 08:40:00 +00x0", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(crashreporter::parseReportTime(text), seconds) << text;
  }
}

constexpr const char* kReport =
    "Process:      demo [4242]\n"
    "Path:         HOME/App.app/Contents/MacOS/demo\n"
    "Date/Time:      2027-01-02 06:40:00 +0100\n"
    "Exception Type:      EXC_CRASH (SIGTERM)\n"
    "Signal Number:      15\n"
    "Thread Count:      1\n"
    "\n"
    "Crashed Thread:      0\n\n"
    "Thread 0 Crashed:      \n"
    "0   libc.so.6                           0x00007f3a2b1c4e2d clock_nanosleep + 93\n"
    "\n\n\n\nBinary Images:\n"
    "0x7F3A2B000000    - 0x7fffffffffffffff   libc.so.6 ((null))   "
    "<0102AABB-CCDD-EEFF-0011-223344556677>   /lib/x86_64-linux-gnu/libc.so.6\n"
    "\n";

class DialogParts : public ::testing::Test {
 protected:
  DialogParts() {
    d.s.enterInProcess();
    setenv("HOME", d.s.home().c_str(), 1);
    d.startCollector();
    options.timeScale = 100;
    options.display = [] { return true; };
    options.logvane =
        std::string(ZCR_TEST_FRAMEWORK_DIR) + "/Versions/A/Logvane.app/Contents/MacOS/Logvane";
    options.ask = [this](const DialogRequest& request) {
      asked.push_back(request);
      // What the comment field would show as the user typed.
      if (request.fieldsText) typedFields = request.fieldsText("typed here", "typed@example.com");
      return answer;
    };
    delivery::changePreferences([&](platform::plist::Dictionary& list) {
      list.insert_or_assign("always_never_send", platform::plist::Value(0));
      return true;
    });
  }

  // A report of "demo" with a minidump beside it, from an application bundle with an
  // identifier, in the queue; the library's debug log of its process when `withLog`.
  std::string queueReport(bool withLog) {
    const std::string folder = d.s.home() + "/Library/Logs/DiagnosticReports";
    const std::string app = d.s.home() + "/App.app";
    Scenario::writeFile(app + "/Contents/MacOS/demo", "");
    Scenario::writeFile(app + "/Contents/Info.plist",
                        Scenario::plistXml({{"CFBundleIdentifier", "com.zelto.demo"},
                                            {"CFBundleExecutable", "demo"}}));
    std::string text = kReport;
    text.replace(text.find("HOME"), 4, d.s.home());
    const std::string name = "demo_" + std::to_string(++serial);
    Scenario::writeFile(folder + "/" + name + ".crash", text);
    // The minidump's bytes as they are, zeros and all.
    Scenario::writeFile(folder + "/" + name + ".dmp",
                        std::string("MDMP\x93\xa7\0\0", 8) + std::string(5000, '\0') + "stack");
    if (withLog) {
      Scenario::writeFile(d.s.debugLogFolder() + "/CRLog-CRClient-4242.txt",
                          "opened " + d.s.home() + "/Documents/draft.txt\nsaving\n");
    }
    delivery::NewEntry entry;
    entry.report = folder + "/" + name + ".crash";
    entry.minidump = folder + "/" + name + ".dmp";
    entry.kind = "termination";
    entry.fields = {{"prod", "demo"}, {"ver", "2.0"}, {"pid", "4242"}, {"comments", ""}};
    entry.host = {{"appName", "demo"},        {"appVersion", "2.0"},  {"productVersion", "2.0"},
                  {"productBuild", "7"},      {"title", "Demo"},      {"dialogOptions", 3},
                  {"dialogForSignals", true}, {"showOnlyOnce", false}};
    const auto queued = delivery::enqueue(entry, delivery::nowSeconds());
    EXPECT_TRUE(queued && queued->added);
    return queued ? queued->path : "";
  }

  // The files the collector stored for the last upload, by name, with their sizes.
  std::map<std::string, size_t> received(bool envelope) {
    const auto uploads = d.accepted();
    return uploads.empty() ? std::map<std::string, size_t>()
                           : receivedFiles(uploads.back(), envelope);
  }

  DeliveryScenario d;
  crashreporter::FlowOptions options;
  DialogResult answer;
  std::vector<DialogRequest> asked;
  std::string typedFields;
  int serial = 0;
};

// Every file the window lists reaches the server with the size it showed, in both protocols,
// the logs included once ticked.
TEST_F(DialogParts, TheFilesListedAreTheFilesTheCollectorReceives) {
  for (const bool envelope : {false, true}) {
    SCOPED_TRACE(envelope ? "envelope" : "multipart");
    options.uploadAddress = envelope ? d.dsnAddress() : d.multipartAddress();
    asked.clear();
    answer.answer = DialogAnswer::kSend;
    answer.includeLogs = true;
    answer.comment = "it froze";
    answer.email = "typed@example.com";
    const std::string path = queueReport(true);
    EXPECT_EQ(crashreporter::handleEntry(path, options), crashreporter::EntryOutcome::kSent);
    ASSERT_EQ(asked.size(), 1u);
    const DialogRequest& r = asked[0];
    ASSERT_EQ(r.parts.size(), envelope ? 4u : 3u);
    EXPECT_EQ(r.parts[0].kind, PartKind::kReport);
    EXPECT_EQ(r.parts[1].kind, PartKind::kMinidump);
    EXPECT_EQ(r.parts[2].kind, PartKind::kLog);
    // The report as shown is the report as sent.
    EXPECT_EQ(r.parts[0].bytes, r.details.size());
    EXPECT_EQ(r.details.find(d.s.home()), std::string::npos);
    const auto files = received(envelope);
    ASSERT_EQ(files.size(), 3u) << d.accepted().back().request.dump(2);
    for (const auto& part : r.parts) {
      if (part.kind == PartKind::kSummary) continue;
      ASSERT_EQ(files.count(part.filename), 1u) << part.filename;
      EXPECT_EQ(files.at(part.filename), part.bytes) << part.filename;
    }
    // An envelope's summary of the crash, with what was typed, as the server got it.
    EXPECT_EQ(static_cast<bool>(r.summaryBytes), envelope);
    if (envelope) {
      EXPECT_EQ(r.parts[3].kind, PartKind::kSummary);
      size_t event = 0;
      const auto upload = d.accepted().back();
      for (const auto& item : upload.request["items"]) {
        if (item["header"].value("type", "") != "event") continue;
        event = Scenario::read(upload.folder + "/" + item["file"].get<std::string>())->size();
      }
      EXPECT_EQ(r.summaryBytes(answer.comment, answer.email), event);
      EXPECT_NE(r.summaryBytes(answer.comment, "a.longer.address@example.com"), event);
    }

    // The rest of what the window shows.
    EXPECT_EQ(r.appName, "demo");
    EXPECT_EQ(r.bundleIdentifier, "com.zelto.demo");
    EXPECT_EQ(r.destination, "127.0.0.1");
    EXPECT_EQ(r.crashTime, 1798868400);  // 2027-01-02 06:40:00 +0100
    EXPECT_NE(typedFields.find("comments: typed here\n"), std::string::npos) << typedFields;
    EXPECT_NE(typedFields.find("email: typed@example.com\n"), std::string::npos) << typedFields;
    EXPECT_NE(typedFields.find("prod: demo\n"), std::string::npos) << typedFields;
  }
}

// Logs are offered only when the crashed process left some, and go only when ticked: unticked,
// the entry names none and their copies are gone.
TEST_F(DialogParts, LogsAreOfferedWhenThereAreSomeAndStayBehindUnlessTicked) {
  options.uploadAddress = d.multipartAddress();
  struct Case {
    bool logExists;
    DialogAnswer answer;
    bool ticked;
    bool offered;
    bool sentWithLog;
  };
  for (const Case& c : {Case{false, DialogAnswer::kSend, false, false, false},
                        Case{true, DialogAnswer::kSend, false, true, false},
                        Case{true, DialogAnswer::kDontSend, true, true, false},
                        Case{true, DialogAnswer::kNoAnswer, false, true, false},
                        Case{true, DialogAnswer::kSend, true, true, true}}) {
    SCOPED_TRACE(std::to_string(c.logExists) + " " + std::to_string(static_cast<int>(c.answer)) +
                 " " + std::to_string(c.ticked));
    platform::removeItem(d.s.debugLogFolder());
    asked.clear();
    answer.answer = c.answer;
    answer.includeLogs = c.ticked;
    const size_t before = d.accepted().size();
    const std::string path = queueReport(c.logExists);
    crashreporter::handleEntry(path, options);
    ASSERT_EQ(asked.size(), 1u);
    bool offered = false;
    for (const auto& part : asked[0].parts) offered = offered || part.kind == PartKind::kLog;
    EXPECT_EQ(offered, c.offered);
    const Json entry = delivery::readEntry(path).value_or(Json());
    const std::string copies = path.substr(0, path.size() - 5) + ".logs";
    EXPECT_EQ(entry["logs"].empty(), !c.sentWithLog) << entry.dump(2);
    EXPECT_EQ(platform::pathExists(copies), c.sentWithLog) << copies;
    if (c.answer == DialogAnswer::kSend) {
      ASSERT_EQ(d.accepted().size(), before + 1);
      EXPECT_EQ(received(false).count("CRLog-CRClient-4242.txt"), c.sentWithLog ? 1u : 0u);
    }
  }
}

// A run that ended while its dialog was open leaves the logs it gathered in the entry; a later
// run that needs no dialog (the user chose "always send" meanwhile) sends the report without
// them.
TEST_F(DialogParts, LogsGatheredForAnUnansweredDialogGoOnlyWithTheTick) {
  options.uploadAddress = d.multipartAddress();
  const std::string path = queueReport(true);
  options.ask = [](const DialogRequest&) -> DialogResult { throw std::runtime_error("ended"); };
  EXPECT_THROW(crashreporter::handleEntry(path, options), std::runtime_error);
  ASSERT_FALSE(delivery::readEntry(path).value_or(Json())["logs"].empty()) << "nothing gathered";
  delivery::changePreferences([&](platform::plist::Dictionary& list) {
    list.insert_or_assign("always_never_send", platform::plist::Value(1));
    return true;
  });
  EXPECT_EQ(crashreporter::handleEntry(path, options), crashreporter::EntryOutcome::kSent);
  const auto files = received(false);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("CRLog-CRClient-4242.txt"), 0u);
  EXPECT_FALSE(platform::pathExists(path.substr(0, path.size() - 5) + ".logs"));
}

}  // namespace
}  // namespace zcrtest
