// The crash reporter's flow with the dialog's answer given by the test: consent 0 answered
// Send or Don't Send, remembered or not, show only once, suppression, the dialog for
// termination reports switched off, and the logs the user asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crashreporter/Flow.h"
#include "delivery/Preferences.h"
#include "delivery/Queue.h"
#include "delivery/Scrub.h"
#include "tests/support/DeliveryScenario.h"

using namespace zcrtest;
using crashreporter::DialogAnswer;
using crashreporter::DialogRequest;
using crashreporter::DialogResult;
using crashreporter::EntryOutcome;
using Json = nlohmann::json;

namespace {

// The word HOME stands here once; queueReport swaps it for the scenario's home folder, so the
// tests can check that this path leaves the machine as "~". The process id 4242 matches the pid
// field of the queued entry.
constexpr const char* kReport =
    "Process:      demo [4242]\n"
    "Path:         HOME/App.app/Contents/MacOS/demo\n"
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

// Runs the crash reporter's flow inside the test process, with the dialog replaced by a callback.
// GoogleTest builds a new fixture for each test, so asked starts empty and serial at 1, but a test
// that loops over several cases has to reset what it changed itself.
class Flow : public ::testing::Test {
 protected:
  Flow() {
    d.s.enterInProcess();
    // The flow and the delivery functions run in this process, so HOME has to name the scenario's
    // folder before a test touches preferences or queues a report.
    setenv("HOME", d.s.home().c_str(), 1);
    d.startCollector();
    options.uploadAddress = d.multipartAddress();
    options.timeScale = 100;
    // Says that a display is there, so that the dialog can be reached; a test for the headless
    // case assigns another callback.
    options.display = [] { return true; };
    // Captures the fixture and not a copy of answer, so a test may set answer after construction
    // and change it between two entries. Each request is recorded before the answer is given,
    // which makes asked.size() the number of dialogs shown so far.
    options.ask = [this](const DialogRequest& request) {
      asked.push_back(request);
      return answer;
    };
  }

  // A report of the product "demo" 2.0 (build 7) in the queue.
  std::string queueReport(const std::string& kind = "termination", Json host = Json::object()) {
    // Writes a report file of its own for each call, then enqueues an entry that names it. The
    // entry's path is returned for handleEntry and entryAt, or an empty string when nothing was
    // queued.
    const std::string folder = d.s.home() + "/Library/Logs/DiagnosticReports";
    std::string text = kReport;
    // Replaces the four letters of the placeholder in a copy, so kReport itself stays as it is for
    // the next call.
    text.replace(text.find("HOME"), 4, d.s.home());
    const std::string path = folder + "/demo_" + std::to_string(serial++) + ".crash";
    Scenario::writeFile(path, text);
    delivery::NewEntry entry;
    entry.report = path;
    entry.kind = kind;
    // Product, version and build are the parts that reappear in the preference keys the tests set,
    // such as SuppressCrash_demo_2.0_7. Changing one here means changing those keys too.
    entry.fields = {{"prod", "demo"},
                    {"ver", "2.0"},
                    {"build", "7"},
                    {"pid", "4242"},
                    {"email", "from-slot@example.com"},
                    {"comments", ""}};
    // Defaults for a host that allows the dialog for termination reports and does not limit it to
    // once. With dialogOptions at 3, the Answers test expects both the comment and the email
    // field.
    Json base = {{"appName", "demo"},        {"appVersion", "2.0"},
                 {"productVersion", "2.0"},  {"productBuild", "7"},
                 {"title", "Demo"},          {"message", "It crashed."},
                 {"dialogOptions", 3},       {"email", "from-slot@example.com"},
                 {"dialogForSignals", true}, {"showOnlyOnce", false}};
    // Keys given by the caller replace the defaults and the rest stay: {"showOnlyOnce", true}
    // changes that one value and leaves dialogForSignals true. A key without a default, such as
    // uploadAddress, is added.
    base.update(host);
    entry.host = base;
    const auto queued = delivery::enqueue(entry, delivery::nowSeconds());
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed enqueue is
    // recorded here and the empty path is returned below.
    EXPECT_TRUE(queued && queued->added);
    return queued ? queued->path : "";
  }
  // An entry that cannot be read becomes a null value; looking up "state" in it gives null again,
  // so the comparison in the test fails instead of throwing.
  Json entryAt(const std::string& path) { return delivery::readEntry(path).value_or(Json()); }
  // The result stays optional so that an absent value differs from 0: an empty optional equals no
  // expected number.
  std::optional<int64_t> preference(const std::string& key) {
    return delivery::integerPreference(delivery::readPreferences(), key);
  }
  // Overwrites a value that is already there, which the tests rely on when they set a key to 1 and
  // later back to 0.
  void setPreference(const std::string& key, int value) {
    delivery::changePreferences([&](platform::plist::Dictionary& list) {
      list.insert_or_assign(key, platform::plist::Value(value));
      return true;
    });
  }

  DeliveryScenario d;
  crashreporter::FlowOptions options;
  DialogResult answer;
  std::vector<DialogRequest> asked;
  // Numbers the report files, demo_1.crash, demo_2.crash and so on, so that a later report in the
  // same test does not overwrite an earlier one.
  int serial = 1;
};

// One row of the answer table: what the dialog returns, then what must be true of the entry, the
// preference and the collector. The name becomes part of the test's name, so it must be unique and
// hold nothing but letters, digits and underscores.
struct AnswerCase {
  const char* name;
  DialogAnswer answer;
  bool remember;
  EntryOutcome outcome;
  const char* state;
  std::optional<int64_t> preferenceAfter;  // always_never_send
  size_t uploads;
};

class Answers : public Flow, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, DecideTheEntryAndWhatIsRemembered) {
  const AnswerCase& c = GetParam();
  // With the preference at 0 there is no standing decision, so the flow has to ask.
  setPreference("always_never_send", 0);
  answer.answer = c.answer;
  answer.remember = c.remember;
  answer.comment = "it froze when I saved";
  // Differs from the address in the entry, so the upload shows which of the two was taken: the
  // dialog is prefilled with the entry's address, and the typed one must win.
  answer.email = "typed@example.com";
  const std::string path = queueReport();
  EXPECT_EQ(crashreporter::handleEntry(path, options), c.outcome);
  // Fatal, because the lines below index the first request.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Demo");
  EXPECT_EQ(asked[0].message, "It crashed.");
  EXPECT_TRUE(asked[0].commentField);
  EXPECT_TRUE(asked[0].emailField);
  EXPECT_EQ(asked[0].email, "from-slot@example.com");
  // Details shows the text as it is sent: the home folder already "~".
  EXPECT_NE(asked[0].details.find("Path:         ~/App.app/Contents/MacOS/demo"),
            std::string::npos);
  // The home folder must not appear anywhere in the details, not just in the Path line.
  EXPECT_EQ(asked[0].details.find(d.s.home()), std::string::npos);

  EXPECT_EQ(entryAt(path)["state"], c.state);
  EXPECT_EQ(preference("always_never_send"), c.preferenceAfter);
  const auto uploads = d.uploads();
  ASSERT_EQ(uploads.size(), c.uploads);
  // Rows without an upload have no fields to look at; their zero count was checked above.
  if (c.uploads == 1) {
    EXPECT_EQ(uploads[0].fields["comments"], "it froze when I saved");
    EXPECT_EQ(uploads[0].fields["email"], "typed@example.com");
  }
}

// Remembering turns the preference from 0 into 1 for Send and 2 for Don't Send. The NoAnswer row
// asks to remember too and still expects 0, because a dialog without an answer decides nothing and
// the entry stays pending.
INSTANTIATE_TEST_SUITE_P(Consent0, Answers,
                         ::testing::Values(AnswerCase{"SendRemembered", DialogAnswer::kSend, true,
                                                      EntryOutcome::kSent, "sent", 1, 1},
                                           AnswerCase{"SendOnce", DialogAnswer::kSend, false,
                                                      EntryOutcome::kSent, "sent", 0, 1},
                                           AnswerCase{"DontSendRemembered", DialogAnswer::kDontSend,
                                                      true, EntryOutcome::kKept, "kept", 2, 0},
                                           AnswerCase{"DontSendOnce", DialogAnswer::kDontSend,
                                                      false, EntryOutcome::kKept, "kept", 0, 0},
                                           AnswerCase{"NoAnswer", DialogAnswer::kNoAnswer, true,
                                                      EntryOutcome::kWaiting, "pending", 0, 0},
                                           AnswerCase{"NoDisplayAfterAll", DialogAnswer::kNoDisplay,
                                                      false, EntryOutcome::kWaiting, "pending", 0,
                                                      0}),
                         [](const auto& each) { return std::string(each.param.name); });

// What the user typed goes as typed, though it names the login or the home folder; what the
// machine wrote beside it is scrubbed.
TEST_F(Flow, TypedEmailAndCommentArriveAsTyped) {
  // The login is typed into both texts below; with an empty one there would be no name that
  // scrubbing could wrongly take out.
  const std::string login = delivery::currentIdentity().login;
  if (login.empty()) GTEST_SKIP() << "no login name to type";
  setPreference("always_never_send", 0);
  answer.answer = DialogAnswer::kSend;
  answer.email = login + "@example.org";
  answer.comment = "I am " + login + ", my files are in " + d.s.home() + "/docs";
  const std::string path = queueReport();
  // Adds a machine-written value with the same home folder that the comment names. The upload must
  // carry it as "~/docs/q.txt" while the comment keeps the full path, so one upload shows both
  // treatments.
  delivery::updateEntry(path, [&](Json& e) {
    e["fields"]["custom"] = {{"document", d.s.home() + "/docs/q.txt"}};
    return true;
  });
  EXPECT_EQ(crashreporter::handleEntry(path, options), EntryOutcome::kSent);
  const auto uploads = d.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fields["email"], answer.email);
  EXPECT_EQ(uploads[0].fields["comments"], answer.comment);
  EXPECT_EQ(uploads[0].fields["document"], "~/docs/q.txt");
}

// Show only once: the first report of a version asks, the later ones follow that answer.
TEST_F(Flow, ShowOnlyOnceAsksOncePerVersionAndFollowsTheAnswer) {
  // Both answers run in one fixture and for the same version, so the shown mark, the consent and
  // the recorded requests are reset at the start of each round.
  for (const auto& [given, second] :
       {std::pair{DialogAnswer::kSend, "sent"}, std::pair{DialogAnswer::kDontSend, "kept"}}) {
    setPreference("always_never_send", 0);
    setPreference("CRDialogShown_demo_2.0_7", 0);
    asked.clear();
    answer.answer = given;
    const std::string first = queueReport("termination", {{"showOnlyOnce", true}});
    crashreporter::handleEntry(first, options);
    EXPECT_EQ(preference("CRDialogShown_demo_2.0_7"), 1);
    const std::string later = queueReport("termination", {{"showOnlyOnce", true}});
    crashreporter::handleEntry(later, options);
    // Counted after the second entry: one request for two reports means the later one was decided
    // without a dialog.
    EXPECT_EQ(asked.size(), 1u) << "asked again for the same version";
    EXPECT_EQ(entryAt(later)["state"], second);
  }
}

TEST_F(Flow, NeitherSuppressedVersionsNorHostsWithoutATerminationDialogAreAsked) {
  setPreference("always_never_send", 0);
  // The key names the version that queueReport uses, so the entry must end as kept; that nothing
  // was asked is checked further down, together with the termination case.
  setPreference("SuppressCrash_demo_2.0_7", 1);
  const std::string suppressed = queueReport();
  EXPECT_EQ(crashreporter::handleEntry(suppressed, options), EntryOutcome::kKept);
  // The reports that follow are of the same version and would be suppressed as well if this stayed
  // at 1.
  setPreference("SuppressCrash_demo_2.0_7", 0);

  // Slot 18 at 0: no dialog for termination reports, so the entry waits; a fault report asks.
  const std::string termination = queueReport("termination", {{"dialogForSignals", false}});
  EXPECT_EQ(crashreporter::handleEntry(termination, options), EntryOutcome::kWaiting);
  EXPECT_EQ(entryAt(termination)["state"], "pending");
  EXPECT_TRUE(asked.empty());
  answer.answer = DialogAnswer::kSend;
  const std::string fault = queueReport("fault", {{"dialogForSignals", false}});
  EXPECT_EQ(crashreporter::handleEntry(fault, options), EntryOutcome::kSent);
  EXPECT_EQ(asked.size(), 1u);

  // No display: the entry waits, and nothing was shown.
  asked.clear();
  // Stays in force to the end of the test, so the last send, after the preference changes to 1,
  // shows that a standing consent needs no display.
  options.display = [] { return false; };
  const std::string headless = queueReport();
  EXPECT_EQ(crashreporter::handleEntry(headless, options), EntryOutcome::kWaiting);
  EXPECT_TRUE(asked.empty());
  // The choice changes: the waiting entry goes at the next run.
  setPreference("always_never_send", 1);
  EXPECT_EQ(crashreporter::handleEntry(headless, options), EntryOutcome::kSent);
}

// With nowhere to send, the entry is kept without a dialog; the address the daemon chose for
// the host goes before the crash reporter's own.
TEST_F(Flow, NoUploadAddressKeepsWithoutAskingAndTheEntrysAddressComesFirst) {
  setPreference("always_never_send", 0);
  // If a dialog were shown by mistake, this answer would allow sending, and the expected kept
  // outcome would fail.
  answer.answer = DialogAnswer::kSend;
  // An address that is present but empty counts as the host's choice: the entry is kept although
  // options.uploadAddress is still set here.
  const std::string offByHost = queueReport("termination", {{"uploadAddress", ""}});
  EXPECT_EQ(crashreporter::handleEntry(offByHost, options), EntryOutcome::kKept);
  EXPECT_EQ(entryAt(offByHost)["lastResult"], "no upload address");

  const std::string chosen = d.multipartAddress() + "/chosen";
  // Now neither side has an address, as the next entry carries none of its own; the third one
  // names its own and is sent in spite of the empty option.
  options.uploadAddress.clear();
  const std::string none = queueReport();
  EXPECT_EQ(crashreporter::handleEntry(none, options), EntryOutcome::kKept);
  EXPECT_TRUE(asked.empty());

  const std::string named = queueReport("termination", {{"uploadAddress", chosen}});
  EXPECT_EQ(crashreporter::handleEntry(named, options), EntryOutcome::kSent);
  EXPECT_EQ(asked.size(), 1u);
  const auto accepted = d.accepted();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].request["path"], "/submit/chosen");
}

// The logs the user asked for: Logvane adds them to the entry, the upload carries them.
TEST_F(Flow, IncludedLogsGoAsLogParts) {
  // A script takes the place of Logvane. It reads the entry's path from its second argument,
  // writes a log into a folder beside the entry and appends that log's path to the entry's logs.
  // It renames a finished temporary file over the entry, so a reader never meets half-written
  // JSON.
  const std::string logvane = d.s.root() + "/fake-logvane";
  Scenario::writeFile(logvane,
                      "#!/usr/bin/python3\n"
                      "import json, os, sys\n"
                      "entry = sys.argv[2]\n"
                      "log = os.path.splitext(entry)[0] + '.logs/CRLog-CRClient-4242.txt'\n"
                      "os.makedirs(os.path.dirname(log), exist_ok=True)\n"
                      "open(log, 'w').write('a line of the debug log\\n')\n"
                      "e = json.load(open(entry))\n"
                      "e['logs'].append(log)\n"
                      "json.dump(e, open(entry + '.tmp', 'w'))\n"
                      "os.rename(entry + '.tmp', entry)\n");
  // The script is started through its first line, which needs the execute bit.
  chmod(logvane.c_str(), 0755);
  options.logvane = logvane;
  setPreference("always_never_send", 0);
  answer.answer = DialogAnswer::kSend;
  answer.includeLogs = true;
  const std::string path = queueReport();
  EXPECT_EQ(crashreporter::handleEntry(path, options), EntryOutcome::kSent);
  const auto uploads = d.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(Scenario::read(uploads[0].folder + "/files/upload_file_log"),
            "a line of the debug log\n");
}

// A minidump beside the report goes with it: a file part of its own, or an envelope attachment
// Sentry takes as the event's minidump.
TEST_F(Flow, AMinidumpBesideTheReportGoesWithIt) {
  setPreference("always_never_send", 1);
  // The same dump goes out in both upload forms, as the two store their files under different
  // names at the collector.
  for (const bool envelope : {false, true}) {
    SCOPED_TRACE(envelope ? "envelope" : "multipart");
    options.uploadAddress = envelope ? d.dsnAddress() : d.multipartAddress();
    const std::string path = queueReport();
    const std::string dump = d.s.home() + "/Library/Logs/DiagnosticReports/r.dmp";
    // A header with an empty stream directory, then bytes no stream names.
    std::string header(32, '\0');
    // The length 8 is given because the literal holds zero bytes, at which a plain conversion
    // would stop.
    header.replace(0, 8, std::string("MDMP\x93\xa7\0\0", 8));
    // The directory offset points just past the 32-byte header, where the body starts. The file is
    // thus 32 + 13 = 45 bytes, the size expected below in both forms.
    header[12] = 32;
    Scenario::writeFile(dump, header + "minidump body");
    delivery::updateEntry(path, [&](Json& e) {
      e["minidump"] = dump;
      return true;
    });
    // The collector's list grows across the two rounds, so the test compares with the count before
    // this send and looks at the last upload.
    const size_t before = d.uploads().size();
    EXPECT_EQ(crashreporter::handleEntry(path, options), EntryOutcome::kSent);
    const auto uploads = d.uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    const auto& upload = uploads.back();
    if (envelope) {
      bool found = false;
      for (const auto& item : upload.request["items"]) {
        if (item["header"].value("attachment_type", "") != "event.minidump") continue;
        found = true;
        EXPECT_EQ(Scenario::read(upload.folder + "/" + item["file"].get<std::string>())->size(),
                  45u);
      }
      // Without this flag an envelope with no minidump item would pass, since the loop would have
      // checked nothing.
      EXPECT_TRUE(found);
    } else {
      EXPECT_EQ(Scenario::read(upload.folder + "/files/upload_file_minidump")->size(), 45u);
    }
  }
}

// Only entries of the queue are taken from the command line.
TEST_F(Flow, RunQueueTakesOnlyEntriesOfTheQueue) {
  setPreference("always_never_send", 1);
  const std::string path = queueReport();
  const std::string outside = d.s.root() + "/elsewhere.json";
  // The copy is a complete pending entry, so its place outside the queue is what must keep it from
  // being sent.
  Scenario::writeFile(outside, entryAt(path).dump());
  EXPECT_EQ(crashreporter::runQueue({outside, d.queue() + "/../Delivery/x.json"}, options), 0);
  // The due entry is sent all the same, by the rescan; the outside copy is untouched.
  EXPECT_EQ(entryAt(path)["state"], "sent");
  // A missing file is read as an empty object, which makes the comparison fail instead of the
  // parser throwing.
  EXPECT_EQ(Json::parse(Scenario::read(outside).value_or("{}"))["state"], "pending");
  EXPECT_EQ(d.uploads().size(), 1u);
}

}  // namespace
