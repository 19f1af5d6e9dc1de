// Logvane: the scrubbing rule on its own, then the application in a fresh home gathering the logs
// of one crashed process into its delivery entry.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/Scrub.h"
#include "logvane/Gather.h"
#include "tests/support/Scenario.h"

namespace zcrtest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A queue with one entry, a debug log folder and the Logvane application of the framework copy.
class LogvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = s.zeltoLogs() + "/Delivery";
    fs::create_directories(queue);
    fs::create_directories(s.debugLogFolder());
    entryPath = queue + "/" + id + ".json";
    entry = {{"id", id},
             {"report", s.home() + "/Library/Logs/DiagnosticReports/TestApp_2026.crash"},
             {"minidump", nullptr},
             {"images", nullptr},
             {"logs", json::array()},
             {"fields", {{"pid", std::to_string(pid)}, {"prod", "TestApp"}}},
             {"host", {{"title", "TestApp"}}},
             {"state", "pending"},
             {"attempts", 0},
             {"nextAttempt", 0},
             {"serverId", nullptr}};
    Scenario::writeFile(entryPath, entry.dump(2));
    login = delivery::currentIdentity().login;
  }

  std::string logvaneApp() const { return s.frameworkA() + "/Logvane.app/Contents/MacOS/Logvane"; }
  Outcome run(const std::string& path) {
    return s.runProgram(logvaneApp(), {"--entry", path}, {}, 20s);
  }
  json readEntry() const { return json::parse(*Scenario::read(entryPath)); }
  std::string log(const std::string& name) const { return s.debugLogFolder() + "/" + name; }
  std::string copy(const std::string& name) const { return queue + "/" + id + ".logs/" + name; }

  Scenario s;
  const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const long pid = 4242;
  std::string queue, entryPath, login;
  json entry;
};

TEST_F(LogvaneTest, CopiesTheCrashedProcessLogsScrubbed) {
  const std::string mine = "CRLog-CRClient-4242.txt";
  const std::string daemon = "CRLog-CRDaemon-4242.txt";
  Scenario::writeFile(log(mine), "[INFO] | VALUE:Home " + s.home() + "/Library/x | user " + login +
                                     " guid_" + login + "\n");
  Scenario::writeFile(log(daemon), "[INFO] | VALUE:daemon line\n");
  // Other processes' logs, one whose pid only ends in ours.
  Scenario::writeFile(log("CRLog-CRClient-14242.txt"), "other\n");
  Scenario::writeFile(log("CRLog-CRClient-4243.txt"), "other\n");
  Scenario::writeFile(log("CRLog--4242.txt"), "no name\n");
  Scenario::writeFile(log("generatecrlogornot.txt"), "");
  // A link to a file elsewhere, a FIFO (a plain open would block for ever) and a folder are no
  // logs of ours.
  Scenario::writeFile(s.work() + "/secret.txt", "secret\n");
  fs::create_symlink(s.work() + "/secret.txt", log("CRLog-Link-4242.txt"));
  ASSERT_EQ(mkfifo(log("CRLog-Fifo-4242.txt").c_str(), 0600), 0);
  fs::create_directories(log("CRLog-Folder-4242.txt"));

  Outcome o = run(entryPath);
  ASSERT_TRUE(o.exited && o.status == 0) << o.err;

  json after = readEntry();
  EXPECT_EQ(after["logs"], json::array({copy(mine), copy(daemon)}));
  // Nothing else of the entry changed.
  after.erase("logs");
  json before = entry;
  before.erase("logs");
  EXPECT_EQ(after, before);

  EXPECT_EQ(Scenario::read(copy(mine)),
            "[INFO] | VALUE:Home ~/Library/x | user <user> guid_<user>\n");
  EXPECT_EQ(Scenario::read(copy(daemon)), "[INFO] | VALUE:daemon line\n");
  EXPECT_EQ(Scenario::list(queue + "/" + id + ".logs"), (std::vector<std::string>{mine, daemon}));
  // The copies are the user's alone, and no temporary file is left in the queue.
  EXPECT_EQ(fs::status(queue + "/" + id + ".logs").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(copy(mine)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& name : Scenario::list(queue)) {
    EXPECT_TRUE(name == ".lock" || name[0] != '.') << name;
  }
  // The originals stay as they were.
  EXPECT_NE(Scenario::read(log(mine))->find(s.home()), std::string::npos);

  // A second run adds nothing twice.
  ASSERT_EQ(run(entryPath).status, 0);
  EXPECT_EQ(readEntry()["logs"].size(), 2u);
}

TEST_F(LogvaneTest, NoLogsIsNoError) {
  Scenario::writeFile(log("CRLog-CRClient-999.txt"), "other\n");
  Outcome o = run(entryPath);
  EXPECT_TRUE(o.exited && o.status == 0) << o.err;
  EXPECT_EQ(readEntry(), entry);
  EXPECT_FALSE(Scenario::exists(queue + "/" + id + ".logs"));

  fs::remove_all(s.debugLogFolder());
  EXPECT_EQ(run(entryPath).status, 0);
  EXPECT_EQ(readEntry(), entry);
}

TEST_F(LogvaneTest, LongLogKeepsItsEndFromALineStart) {
  std::string text;
  for (int i = 0; text.size() < logvane::kMaxLogBytes + 100000; ++i) {
    text += "[INFO] | VALUE:line " + std::to_string(i) + "\n";
  }
  text += "[ERROR] | VALUE:the last line\n";
  Scenario::writeFile(log("CRLog-CRClient-4242.txt"), text);
  ASSERT_EQ(run(entryPath).status, 0);
  const std::string copied = *Scenario::read(copy("CRLog-CRClient-4242.txt"));
  EXPECT_LE(copied.size(), logvane::kMaxLogBytes);
  EXPECT_GT(copied.size(), logvane::kMaxLogBytes - 100);
  EXPECT_EQ(copied.rfind("[INFO] | VALUE:line ", 0), 0u);
  EXPECT_TRUE(copied.ends_with("[ERROR] | VALUE:the last line\n"));
}

// The entry is read and rewritten under the queue's lock: a change made by the lock's holder
// meanwhile survives.
TEST_F(LogvaneTest, UpdatesTheEntryUnderTheQueueLock) {
  Scenario::writeFile(log("CRLog-CRClient-4242.txt"), "line\n");
  int lock = open((queue + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  pid_t logvane = s.startProgram(logvaneApp(), {"--entry", entryPath});
  // It copies the logs, then waits for the lock.
  EXPECT_TRUE(
      Scenario::waitUntil([&] { return Scenario::exists(copy("CRLog-CRClient-4242.txt")); }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readEntry()["logs"], json::array());
  json changed = entry;
  changed["state"] = "sent";
  changed["serverId"] = "abc";
  Scenario::writeFile(entryPath, changed.dump());
  flock(lock, LOCK_UN);
  close(lock);

  Outcome o = s.wait(logvane, 20s);
  ASSERT_TRUE(o.exited && o.status == 0) << o.err;
  json after = readEntry();
  EXPECT_EQ(after["state"], "sent");
  EXPECT_EQ(after["serverId"], "abc");
  EXPECT_EQ(after["logs"], json::array({copy("CRLog-CRClient-4242.txt")}));
}

struct BadEntry {
  const char* name;
  std::string content;  // the entry file's text
};

TEST_F(LogvaneTest, RefusesWhatIsNoUsableEntry) {
  Scenario::writeFile(log("CRLog-CRClient-4242.txt"), "line\n");
  auto with = [&](const char* key, json value) {
    json e = entry;
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = value;
    }
    return e.dump();
  };
  const std::vector<BadEntry> cases = {
      {"not JSON", "{\"id\": "},
      {"an array", "[1, 2]"},
      {"no pid", with("fields", json::object())},
      {"pid zero", with("fields", {{"pid", "0"}})},
      {"pid not decimal", with("fields", {{"pid", "42x"}})},
      // The id names a folder in the queue; it must not lead elsewhere.
      {"id climbing out", with("id", "../../../outside")},
      {"id hidden", with("id", ".hidden")},
      {"id with slash", with("id", "a/b")}};
  for (const auto& c : cases) {
    Scenario::writeFile(entryPath, c.content);
    Outcome o = run(entryPath);
    EXPECT_TRUE(o.exited && o.status == 1) << c.name << ": " << o.err;
    EXPECT_NE(o.err, "") << c.name;
    EXPECT_EQ(Scenario::read(entryPath), c.content) << c.name;
  }
  EXPECT_FALSE(Scenario::exists(s.zeltoLogs() + "/outside.logs"));
  EXPECT_FALSE(Scenario::exists(s.root() + "/outside.logs"));

  EXPECT_EQ(run(queue + "/missing.json").status, 1);
  EXPECT_EQ(s.runProgram(logvaneApp(), {}, {}, 20s).status, 2);
  // An entry that is a link is not followed.
  fs::create_symlink(s.work() + "/elsewhere.json", queue + "/linked.json");
  Scenario::writeFile(s.work() + "/elsewhere.json", entry.dump());
  EXPECT_EQ(run(queue + "/linked.json").status, 1);
}

TEST_F(LogvaneTest, CopiesFolderThatIsALinkIsNotFollowed) {
  Scenario::writeFile(log("CRLog-CRClient-4242.txt"), "line\n");
  fs::create_directories(s.work() + "/elsewhere");
  fs::create_directory_symlink(s.work() + "/elsewhere", queue + "/" + id + ".logs");
  Outcome o = run(entryPath);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(Scenario::list(s.work() + "/elsewhere").empty());
  EXPECT_EQ(readEntry(), entry);
}

}  // namespace
}  // namespace zcrtest
