// Reports from a crashed host to the collector on loopback: the daemon queues them, the crash
// reporter sends them with the user's consent, through the server's refusals, once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/DeliveryScenario.h"

using namespace zcrtest;
using Json = nlohmann::json;

namespace {

// Picks the host program and how it ends: signal_host is expected to report signal 15, fault_host
// signal 11.
enum class Kind { kTermination, kFault };
// What the collector does with successive requests. With kRefusedThenUp nothing listens at first,
// so those attempts fail before any request can be counted.
enum class Server { k200, k503Then200, kRefusedThenUp, k413, k413Then200, k400 };

// One row of the table in cases(). Consent 1 sends without asking, 2 never sends, and 0 would ask,
// which leaves the entry pending when there is no display.
struct Case {
  const char* name;
  Kind kind;
  int consent;  // always_never_send
  Server server;
  bool envelope;
  size_t uploads;          // requests the collector saw
  const char* finalState;  // of the one entry
};

// GoogleTest finds this function by the parameter's type and prints the row's name in failures
// instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Answers are listed in the order of the requests: "503,200" refuses the first and accepts the
// second. A single "413" has to serve for two requests, as the 413Twice rows expect both to be
// refused.
std::string answersFor(Server server) {
  switch (server) {
    case Server::k503Then200:
      return "503,200";
    case Server::k413:
      return "413";
    case Server::k413Then200:
      return "413,200";
    case Server::k400:
      return "400";
    default:
      return "200";
  }
}

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, TheServerGetsTheReportOnceAndTheEntryEndsInItsState) {
  const Case& c = GetParam();
  DeliveryScenario d(c.kind == Kind::kTermination ? "signal_host" : "fault_host");
  int port = 0;
  if (c.server == Server::kRefusedThenUp) {
    // The address must be known before the host starts although nobody listens yet; the collector
    // later opens on this same port.
    port = d.reservePort();
  } else {
    d.startCollector(answersFor(c.server), c.server == Server::k503Then200 ? 1 : -1);
    port = d.port();
  }
  d.setUploadAddress(c.envelope ? d.dsnAddress() : d.multipartAddress());

  const bool fault = c.kind == Kind::kFault;
  const pid_t host = d.startHost(fault, c.consent);
  d.crash(host, fault);
  const Outcome ended = d.s.wait(host, 60s);
  EXPECT_FALSE(ended.exited) << ended.out << ended.err;
  // The entry appears some time after the host has died, so the test polls; it stops here on a
  // timeout because the next line indexes the first entry.
  ASSERT_TRUE(Scenario::waitUntil([&] { return d.entries().size() == 1; }, 40s))
      << "no entry for the report";
  Json entry = d.entries()[0];
  EXPECT_EQ(entry["kind"], c.kind == Kind::kTermination ? "termination" : "fault");
  EXPECT_EQ(entry["fields"]["pid"], std::to_string(host));
  EXPECT_EQ(entry["fields"]["report_id"], entry["id"]);

  if (c.server == Server::kRefusedThenUp) {
    // The crash reporter tries for its run (scaled down), then leaves the entry for later.
    ASSERT_TRUE(Scenario::waitUntil(
        [&] { return !d.entries().empty() && d.entries()[0].value("attempts", 0) == 1; }, 30s));
    EXPECT_EQ(d.entries()[0]["state"], "pending");
    d.startCollector("200", -1, port);
    // The next daemon start, for another host, sends what is due.
    const int64_t next = d.entries()[0]["nextAttempt"].get<int64_t>();
    while (std::time(nullptr) < next) usleep(100000);
    // The loop above has waited for the entry's nextAttempt, since a daemon started earlier would
    // find nothing due. This host does not crash itself; it is there to have a daemon started.
    const pid_t other = d.s.start({"init", "ready", "pause"});
    ASSERT_TRUE(d.awaitSettled(1, 30s));
    // Ends the second host so that its daemon ends too; otherwise the check for leftover processes
    // at the end would fail.
    d.s.signal(other, SIGKILL);
    d.s.wait(other);
  }
  // The conversion to std::string makes this compare the text; two const char pointers would be
  // compared by address.
  if (std::string(c.finalState) != "pending") {
    ASSERT_TRUE(d.awaitSettled(1, 40s)) << d.entries()[0].dump(2);
  } else {
    // Nothing may arrive while the entry waits for consent; the crash reporter has ended.
    ASSERT_TRUE(Scenario::waitUntil([&] { return d.s.processesFromHere().empty(); }, 20s));
  }
  // Read again, because the copy taken above predates the sending and still has the old state.
  entry = d.entries()[0];
  EXPECT_EQ(entry["state"], c.finalState) << entry.dump(2);
  const auto uploads = d.uploads();
  // Counts the refused requests as well: a 503 followed by a 200 gives two uploads but one
  // accepted, and 413 twice gives two uploads and none accepted.
  ASSERT_EQ(uploads.size(), c.uploads) << entry.dump(2);
  const auto accepted = d.accepted();
  if (std::string(c.finalState) == "sent") {
    ASSERT_EQ(accepted.size(), 1u);
    const auto& upload = accepted[0];
    const std::string reportText = Scenario::read(entry["report"]).value_or("?");
    std::string expected = reportText;
    // Builds the text the server should have from the local report. Each pass replaces one
    // occurrence of the home folder by a single character, so the text shrinks and the loop ends.
    for (size_t at; (at = expected.find(d.s.home())) != std::string::npos;) {
      expected.replace(at, d.s.home().size(), "~");
    }
    // The minidump beside the report is named by the entry and goes with it, byte for byte.
    ASSERT_TRUE(entry["minidump"].is_string()) << entry.dump(2);
    const std::string minidumpPath = entry["minidump"];
    EXPECT_EQ(minidumpPath, entry["report"].get<std::string>().substr(
                                0, entry["report"].get<std::string>().rfind('.')) +
                                ".dmp");
    const auto minidump = Scenario::read(minidumpPath);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests that the file begins with the four letters.
    ASSERT_TRUE(minidump && minidump->rfind("MDMP", 0) == 0);
    // This branch skips the minidump check alone; the report file is still required further down
    // for this row.
    if (c.server == Server::k413Then200) {
      // Sent again without attachments after the server found it too large.
    } else if (c.envelope) {
      bool foundMinidump = false;
      for (const auto& item : upload.request["items"]) {
        if (item["header"].value("attachment_type", "") != "event.minidump") continue;
        foundMinidump = true;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
        EXPECT_TRUE(Scenario::read(upload.folder + "/" + item["file"].get<std::string>()) ==
                    minidump);
      }
      EXPECT_TRUE(foundMinidump);
    } else {
      EXPECT_TRUE(Scenario::read(upload.folder + "/files/upload_file_minidump") == minidump);
    }
    if (c.envelope) {
      EXPECT_EQ(upload.request["path"], "/api/42/envelope/");
      EXPECT_NE(upload.request["headers"].value("x-sentry-auth", "").find("sentry_key=publickey"),
                std::string::npos);
      // The file's own name, the host's part of it "<host>".
      std::string name = entry["report"].get<std::string>();
      name = name.substr(name.rfind('/') + 1);
      const std::string pidPart = "_" + std::to_string(host) + "_";
      // Replaces what lies between the last "_pid_" and the last dot. For demo_1_4242_box.crash,
      // "_4242_" starts at 6 and the dot is at 15, so 15 - 6 - 6 = 3 characters from position 12
      // are replaced, giving demo_1_4242_<host>.crash.
      name.replace(name.rfind(pidPart) + pidPart.size(),
                   name.rfind('.') - name.rfind(pidPart) - pidPart.size(), "<host>");
      bool foundReport = false;
      for (const auto& item : upload.request["items"]) {
        if (item["header"]["type"] == "attachment" && item["header"]["filename"] == name) {
          EXPECT_EQ(Scenario::read(upload.folder + "/" + item["file"].get<std::string>()),
                    expected);
          foundReport = true;
        }
      }
      EXPECT_TRUE(foundReport);
      std::string id = entry["id"];
      // The envelope's server id is the entry's id without dashes and in lower case, so AB-12
      // becomes ab12; the multipart collector answers with "bp-" and the id unchanged.
      id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
      std::transform(id.begin(), id.end(), id.begin(), ::tolower);
      EXPECT_EQ(entry["serverId"], id);
    } else {
      EXPECT_EQ(upload.request["headers"].value("content-encoding", ""), "gzip");
      EXPECT_EQ(upload.fields["prod"], c.kind == Kind::kTermination ? "signal_host" : "fault_host");
      EXPECT_EQ(upload.fields["pid"], std::to_string(host));
      EXPECT_EQ(upload.fields["signal"], c.kind == Kind::kTermination ? "15" : "11");
      EXPECT_EQ(upload.fields["report_id"], entry["id"]);
      EXPECT_NE(upload.fields.value("exception_type", "")
                    .find(c.kind == Kind::kTermination ? "EXC_CRASH (SIGTERM)" : "EXC_BAD_ACCESS"),
                std::string::npos);
      const bool withReport = Scenario::exists(upload.folder + "/files/upload_file_report");
      EXPECT_TRUE(withReport);
      EXPECT_EQ(Scenario::read(upload.folder + "/files/upload_file_report"), expected);
      EXPECT_EQ(entry["serverId"], "bp-" + entry["id"].get<std::string>());
    }
  } else {
    // Failed, kept and pending entries all come here: whatever reached the collector, it must not
    // have accepted any of it.
    EXPECT_TRUE(accepted.empty());
  }
  // No daemon or crash reporter stays behind.
  EXPECT_TRUE(Scenario::waitUntil([&] { return d.s.processesFromHere().empty(); }, 20s));
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (Kind kind : {Kind::kTermination, Kind::kFault}) {
    const bool t = kind == Kind::kTermination;
    // Takes the kind from the loop around it, so a row gives just what varies. Names carry the
    // kind as a prefix because they must be unique over the whole suite.
    auto add = [&](const char* name, int consent, Server server, bool envelope, size_t uploads,
                   const char* state) {
      all.push_back(Case{name, kind, consent, server, envelope, uploads, state});
    };
    if (t) {
      add("Termination_AlwaysSend_200", 1, Server::k200, false, 1, "sent");
      add("Termination_AlwaysSend_Envelope_200", 1, Server::k200, true, 1, "sent");
      add("Termination_AlwaysSend_503ThenOk", 1, Server::k503Then200, false, 2, "sent");
      add("Termination_AlwaysSend_RefusedThenUpAtNextStart", 1, Server::kRefusedThenUp, false, 1,
          "sent");
      // A 413 is followed by one smaller attempt, hence two uploads before the entry fails; a 400
      // is final after the first.
      add("Termination_AlwaysSend_413Twice", 1, Server::k413, false, 2, "failed");
      add("Termination_AlwaysSend_413ThenOk", 1, Server::k413Then200, false, 2, "sent");
      add("Termination_AlwaysSend_400", 1, Server::k400, false, 1, "failed");
      add("Termination_NeverSend", 2, Server::k200, false, 0, "kept");
      add("Termination_AskWithoutDisplay", 0, Server::k200, false, 0, "pending");
    } else {
      add("Fault_AlwaysSend_200", 1, Server::k200, false, 1, "sent");
      add("Fault_AlwaysSend_Envelope_200", 1, Server::k200, true, 1, "sent");
      add("Fault_AlwaysSend_503ThenOk", 1, Server::k503Then200, false, 2, "sent");
      add("Fault_AlwaysSend_RefusedThenUpAtNextStart", 1, Server::kRefusedThenUp, false, 1, "sent");
      // Unlike its termination counterpart this row uses an envelope, so the retry after a 413 is
      // covered in both upload forms.
      add("Fault_AlwaysSend_413Twice", 1, Server::k413, true, 2, "failed");
      add("Fault_AlwaysSend_400", 1, Server::k400, false, 1, "failed");
      add("Fault_NeverSend", 2, Server::k200, false, 0, "kept");
      add("Fault_AskWithoutDisplay", 0, Server::k200, false, 0, "pending");
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(cases()),
                         [](const auto& each) { return std::string(each.param.name); });

// A host that loaded a library from the home folder has that path in its minidump's module list
// (UTF-16), maps and loader record: what goes out has it taken out, at the file's own size.
TEST(EndToEndPrivacy, TheUploadedMinidumpHoldsNoHomePath) {
  DeliveryScenario d("fault_host");
  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  const std::string library = d.s.home() + "/lib/libz.so.1";
  std::filesystem::create_directories(d.s.home() + "/lib");
  std::filesystem::copy_file(std::filesystem::canonical("/lib/x86_64-linux-gnu/libz.so.1"),
                             library);
  // Preloading makes the host map the copy, so a path under the home folder gets into its module
  // list.
  d.s.setEnv("LD_PRELOAD", library);
  // A sanitizer runtime must come first among the preloaded libraries unless told otherwise.
  const char* options = std::getenv("ASAN_OPTIONS");
  // Appends to options that are already set instead of replacing them; setenv copies the string,
  // so the temporary may go afterwards.
  setenv("ASAN_OPTIONS",
         (std::string(options ? options : "") + ":verify_asan_link_order=0").c_str(), 1);
  const pid_t host = d.startHost(true, 1);
  d.crash(host, true);
  d.s.wait(host, 60s);
  ASSERT_TRUE(d.awaitSettled(1, 40s));
  const Json entry = d.entries()[0];
  ASSERT_EQ(entry["state"], "sent") << entry.dump(2);
  // Puts a zero byte after each character, which is little-endian UTF-16 for ASCII text: "/a"
  // becomes four bytes. A home path with other characters would not be matched by this.
  auto utf16 = [](const std::string& text) {
    std::string out;
    for (const char c : text) out += std::string{c, '\0'};
    return out;
  };
  const std::string local = Scenario::read(entry["minidump"].get<std::string>()).value_or("");
  // The local dump must hold the path in both encodings first, or its absence from the uploaded
  // one would prove nothing.
  ASSERT_NE(local.find(d.s.home()), std::string::npos) << "the host's minidump names no home";
  ASSERT_NE(local.find(utf16(d.s.home())), std::string::npos);
  const auto accepted = d.accepted();
  ASSERT_EQ(accepted.size(), 1u);
  const std::string sent =
      Scenario::read(accepted[0].folder + "/files/upload_file_minidump").value_or("");
  // A minidump refers to its parts by file offset, so the path has to be overwritten in place; a
  // shorter file would mean shifted data.
  EXPECT_EQ(sent.size(), local.size());
  EXPECT_EQ(sent.find(d.s.home()), std::string::npos);
  EXPECT_EQ(sent.find(utf16(d.s.home())), std::string::npos);
  EXPECT_NE(sent.find(utf16("~")), std::string::npos);
}

}  // namespace
