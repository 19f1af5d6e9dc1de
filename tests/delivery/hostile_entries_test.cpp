// Entries that once stopped all delivery or sent what they should not, run through the crash
// reporter's program against the collector: a frame line of 65,536 characters, fields nested
// 30,000 deep, a run that ends inside an entry, and entries edited to name files outside the
// report folders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "delivery/Queue.h"
#include "tests/support/DeliveryScenario.h"

using namespace zcrtest;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kReport =
    "Process:      demo [4242]\n"
    "Exception Type:      EXC_CRASH (SIGTERM)\n"
    "Signal Number:      15\n"
    "\n"
    "Thread 0 Crashed:\n"
    "0   demo                                0x000055d0c0a01139 main + 16\n"
    "\n";

class HostileEntries : public ::testing::Test {
 protected:
  HostileEntries() {
    d.s.enterInProcess();
    setenv("HOME", d.s.home().c_str(), 1);
    d.setPreference("always_never_send", platform::plist::Value(1));
  }

  std::string reports() const { return d.s.home() + "/Library/Logs/DiagnosticReports"; }
  std::string crashReporter() const {
    return d.s.frameworkA() + "/Zelto Crash Reporter.app/Contents/MacOS/Zelto Crash Reporter";
  }
  // A report in the queue, older than the ones queued after it.
  std::string queue(const std::string& text) {
    const std::string path = reports() + "/demo_" + std::to_string(serial) + ".crash";
    Scenario::writeFile(path, text);
    delivery::NewEntry entry;
    entry.report = path;
    entry.kind = "termination";
    entry.fields = {{"prod", "demo"}, {"pid", "4242"}};
    entry.host = {{"appName", "demo"}};
    const auto queued = delivery::enqueue(entry, delivery::nowSeconds());
    EXPECT_TRUE(queued && queued->added);
    const int64_t created = delivery::nowSeconds() - 100 + serial++;
    delivery::updateEntry(queued->path, [&](Json& e) {
      e["created"] = created;
      return true;
    });
    return queued->path;
  }
  Json entryAt(const std::string& path) const {
    return Json::parse(Scenario::read(path).value_or("null"), nullptr, false);
  }
  std::string markOf(const std::string& entry) const {
    return d.queue() + "/." + entry.substr(entry.rfind('/') + 1) + ".attempt";
  }
  // The accepted uploads by the report id they carry.
  std::map<std::string, DeliveryScenario::Upload> sent() const {
    std::map<std::string, DeliveryScenario::Upload> byId;
    for (auto& upload : d.accepted()) byId[upload.fields.value("report_id", "")] = upload;
    return byId;
  }

  DeliveryScenario d;
  int serial = 1;
};

TEST_F(HostileEntries, ALongFrameLineOrDeepNestingStopsNothingBehindIt) {
  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  std::string line = "0   demo                                0x000055d0c0a01139 _Z";
  line += std::string(65536 - line.size() - 5, 'a') + " + 16";
  ASSERT_EQ(line.size(), 65536u);
  std::string longText = kReport;
  longText.insert(longText.find("0   demo"), line + "\n");
  const std::string longLine = queue(longText);
  const std::string deep = queue(kReport);
  // Nesting written as text: the test's own JSON writer would recurse as deep.
  const std::string deepText = Scenario::read(deep).value_or("{");
  Scenario::writeFile(deep, "{\"deep\":" + std::string(30000, '[') + std::string(30000, ']') + "," +
                                deepText.substr(deepText.find('{') + 1));
  const std::string plain = queue(kReport);

  const Outcome run = d.s.runProgram(crashReporter(), {"--due"}, {}, 60s);
  EXPECT_TRUE(run.exited && run.status == 0) << "signal " << run.signal << run.err;
  const auto uploads = sent();
  ASSERT_EQ(uploads.size(), 2u);
  const auto& first = uploads.at(entryAt(longLine)["id"].get<std::string>());
  EXPECT_NE(Scenario::read(first.folder + "/files/upload_file_report")->find(line),
            std::string::npos);
  EXPECT_TRUE(uploads.count(entryAt(plain)["id"].get<std::string>()));
  const Json setAside = entryAt(deep);
  EXPECT_EQ(setAside["state"], "failed");
  EXPECT_NE(setAside.value("lastResult", "").find("nests deeper"), std::string::npos);
}

// A crash or a kill inside an entry cannot record itself: its mark does, and the second such
// run sets the entry aside. A SIGTERM (a logout) is no fault of the entry and counts nothing.
TEST_F(HostileEntries, AnEntryTwoRunsEndedInsideIsSetAsideAndTheNextGoes) {
  // A server that takes connections and never answers: the run stays inside the upload.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  d.setUploadAddress("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/submit");
  const std::string stuck = queue(kReport);
  const std::string next = queue(kReport);
  std::vector<int> connections;

  for (const int ending : {SIGTERM, SIGKILL, SIGKILL}) {
    SCOPED_TRACE(ending);
    const pid_t run = d.s.startProgram(crashReporter(), {"--due"});
    ASSERT_TRUE(Scenario::waitUntil([&] {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) connections.push_back(connection);
      return connection >= 0;
    }));
    EXPECT_TRUE(Scenario::exists(markOf(stuck)));
    d.s.signal(run, ending);
    d.s.wait(run);
    EXPECT_EQ(Scenario::exists(markOf(stuck)), ending == SIGKILL);
    EXPECT_EQ(entryAt(stuck)["state"], "pending");
  }
  for (const int connection : connections) ::close(connection);
  ::close(listener);

  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  const Outcome run = d.s.runProgram(crashReporter(), {"--due"}, {}, 60s);
  EXPECT_TRUE(run.exited && run.status == 0) << run.err;
  const Json setAside = entryAt(stuck);
  EXPECT_EQ(setAside["state"], "failed");
  EXPECT_EQ(setAside["interruptedRuns"], 2);
  EXPECT_NE(setAside.value("lastResult", "").find("ended 2 times"), std::string::npos);
  EXPECT_FALSE(Scenario::exists(markOf(stuck)));
  EXPECT_EQ(entryAt(next)["state"], "sent");
  EXPECT_EQ(sent().size(), 1u);
}

// Whatever an edited entry names outside the report folders and the queue goes nowhere: a
// report there fails the entry, a minidump or log there is left out of what is sent.
TEST_F(HostileEntries, FilesOutsideTheReportFoldersSendNothingOfThem) {
  d.startCollector();
  d.setUploadAddress(d.multipartAddress());
  const std::string secret = d.s.root() + "/secret.txt";
  Scenario::writeFile(secret, "TOP-SECRET-BYTES\n");
  fs::create_directories(reports());
  fs::create_symlink(secret, reports() + "/link.crash");
  fs::create_symlink(d.s.root(), reports() + "/folder-link");
  fs::create_directories(d.queue() + "/x.logs");
  fs::create_symlink(secret, d.queue() + "/x.logs/CRLog-demo-4242.txt");
  const std::string viaDots = reports() + "/../../../../secret.txt";
  ASSERT_TRUE(Scenario::exists(viaDots));

  const struct {
    const char* field;
    std::string path;
  } cases[] = {
      {"report", secret},
      {"report", "/proc/self/environ"},
      {"report", reports() + "/link.crash"},
      {"report", reports() + "/folder-link/secret.txt"},
      {"report", viaDots},
      {"minidump", secret},
      {"minidump", "/proc/self/environ"},
      {"logs", d.queue() + "/x.logs/CRLog-demo-4242.txt"},
      {"logs", viaDots},
  };
  std::vector<std::string> entries;
  for (const auto& c : cases) {
    entries.push_back(queue(kReport));
    delivery::updateEntry(entries.back(), [&](Json& e) {
      e[c.field] = c.field == std::string("logs") ? Json::array({c.path}) : Json(c.path);
      return true;
    });
  }
  const Outcome run = d.s.runProgram(crashReporter(), {"--due"},
                                     {{"ZCR_TEST_ENVIRON_MARKER", "ENVIRON-SECRET"}}, 60s);
  EXPECT_TRUE(run.exited && run.status == 0) << run.err;
  const auto uploads = sent();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].field) + " " + cases[i].path);
    const Json entry = entryAt(entries[i]);
    const bool report = cases[i].field == std::string("report");
    EXPECT_EQ(entry["state"], report ? "failed" : "sent");
    EXPECT_EQ(uploads.count(entry["id"].get<std::string>()), report ? 0u : 1u);
  }
  for (const auto& item : fs::recursive_directory_iterator(d.store())) {
    if (!item.is_regular_file()) continue;
    const std::string bytes = Scenario::read(item.path().string()).value_or("");
    EXPECT_EQ(bytes.find("TOP-SECRET"), std::string::npos) << item.path();
    EXPECT_EQ(bytes.find("ENVIRON-SECRET"), std::string::npos) << item.path();
  }
}

}  // namespace
