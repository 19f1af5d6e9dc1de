// Crashed hosts' reports through the daemon and the crash reporter into the crash server on
// loopback: grouped by where they crashed whichever route they took, kept through a restart,
// named once a stripped host's debug file arrives, and shown by a real browser (Debian's
// chromium, headless; screenshots in the build's tests/collector/screenshots/).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/collector/CrashServer.h"
#include "tests/support/DeliveryScenario.h"
#include "tests/support/Shell.h"
#include "tests/support/TemporaryFolder.h"

using namespace zcrtest;
using Json = nlohmann::json;

namespace {

// The fault host's faulting function, as its debug information names it.
const std::string kFaulting = "(anonymous namespace)::crashByNullDereference";

std::string formAddress(const CrashServer& server) { return server.url() + "/submit"; }
std::string dsnAddress(const CrashServer& server) {
  return "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
}

// A host's crash, sent to `address` with "always send".
struct Crashing {
  Crashing(const std::string& host, const std::string& address) : fault(host == "fault_host"), d(host) {
    d.setUploadAddress(address);
  }
  void go() {
    pid = d.startHost(fault, 1);
    d.crash(pid, fault);
  }
  void settle() {
    d.s.wait(pid, 60s);
    ASSERT_TRUE(d.awaitSettled(1));
    ASSERT_EQ(d.entries()[0].value("state", ""), "sent") << d.entries()[0].dump(2);
  }
  bool fault;
  DeliveryScenario d;
  pid_t pid = -1;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Text as a serialised DOM spells it.
std::string escapeForPage(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  }
  return out;
}

// chromium headless on `url`: the DOM it built, and screenshots at a desktop's and a phone's
// width saved as <name>-1280.png and <name>-390.png.
std::string browse(const std::string& url, const std::string& name, const std::string& profile) {
  std::filesystem::create_directories(ZCR_SERVER_SCREENSHOTS);
  std::string command = "timeout 90 chromium --headless --disable-gpu --no-first-run "
                        "--disable-background-networking --disable-component-update "
                        "--disable-sync --hide-scrollbars";
  if (::geteuid() == 0) command += " --no-sandbox";
  auto run = [&](const std::string& what, const std::string& options) {
    const std::string folder = profile + "/" + what;
    std::filesystem::create_directories(folder);
    return shellOutput(command + " --user-data-dir=" + quoted(folder) + " " + options + " " +
                       quoted(url) + " 2>/dev/null");
  };
  const std::string shots = std::string(ZCR_SERVER_SCREENSHOTS) + "/" + name;
  run("wide", "--window-size=1280,900 --screenshot=" + quoted(shots + "-1280.png"));
  run("narrow", "--window-size=390,844 --screenshot=" + quoted(shots + "-390.png"));
  EXPECT_TRUE(std::filesystem::exists(shots + "-1280.png")) << url;
  EXPECT_TRUE(std::filesystem::exists(shots + "-390.png")) << url;
  return run("dom", "--dump-dom");
}

}  // namespace

TEST(CrashServerEndToEnd, FaultsInOneFunctionGroupTogetherOverBothRoutesAndSurviveARestart) {
  TemporaryFolder folder("crash-server-e2e");
  CrashServer server(folder.path());
  server.start();
  // Two faults in the same function, one as a form and one as an envelope, and a hold-out's
  // SIGTERM.
  Crashing form("fault_host", formAddress(server));
  Crashing envelope("fault_host", dsnAddress(server));
  Crashing holdOut("signal_host", formAddress(server));
  for (Crashing* c : {&form, &envelope, &holdOut}) c->go();
  for (Crashing* c : {&form, &envelope, &holdOut}) c->settle();
  ASSERT_TRUE(server.awaitProcessed(3)) << server.getJson("/api/groups").dump(2);

  const Json groups = server.getJson("/api/groups");
  ASSERT_EQ(groups.size(), 2u) << groups.dump(2);
  EXPECT_EQ(groups[0]["count"], 2);
  EXPECT_EQ(groups[1]["count"], 1);
  const std::string faultSignature = groups[0]["signature"];
  EXPECT_EQ(faultSignature.rfind(kFaulting + " | ", 0), 0u) << faultSignature;
  EXPECT_EQ(groups[0]["versions"], Json::array({"1.0.0"})) << groups[0].dump();

  std::set<std::string> routes;
  Json faultCrash;
  for (const auto& c : server.getJson("/api/crashes?group=" + groups[0]["id"].dump())) {
    faultCrash = server.getJson("/api/crashes/" + c["id"].dump());
    routes.insert(faultCrash["protocol"].get<std::string>());
    ASSERT_FALSE(faultCrash["frames"].empty()) << faultCrash.dump(2);
    EXPECT_EQ(faultCrash["frames"][0]["function"], kFaulting + "()");
    EXPECT_EQ(faultCrash["frames"][0]["file"], "fault_host.cpp");
    EXPECT_GT(faultCrash["frames"][0]["line"].get<int>(), 0);
  }
  EXPECT_EQ(routes, (std::set<std::string>{"form", "envelope"}));

  server.stop();
  server.start();
  EXPECT_EQ(server.getJson("/api/groups"), groups);

  // The browser sees the groups, and a crash's frames named with file and line.
  const std::string list = browse(server.url() + "/", "groups", folder.path() + "/chromium");
  EXPECT_NE(list.find(escapeForPage(faultSignature)), std::string::npos) << list;
  EXPECT_NE(list.find(groups[1]["signature"].get<std::string>().substr(0, 12)), std::string::npos)
      << list;
  const std::string page = browse(server.url() + "/crashes/" + faultCrash["id"].dump(), "crash",
                                  folder.path() + "/chromium");
  EXPECT_NE(page.find(kFaulting + "()"), std::string::npos) << page;
  EXPECT_NE(page.find("fault_host.cpp:" + faultCrash["frames"][0]["line"].dump()),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<details>"), std::string::npos) << "the other threads are not folded";
}

TEST(CrashServerEndToEnd, AStrippedHostsCrashIsNamedOnceItsDebugFileArrives) {
  TemporaryFolder folder("crash-server-e2e");
  CrashServer server(folder.path());
  server.start();
  Crashing stripped("fault_host", formAddress(server));
  // The debug file lies where neither CrashHandler nor the server looks for it by itself.
  const std::string exe = stripped.d.s.executable();
  const std::string debug = folder.path() + "/fault_host.debug";
  ASSERT_EQ(shellOutput("objcopy --only-keep-debug " + quoted(exe) + " " + quoted(debug) +
                        " && strip --strip-all " + quoted(exe) + " && echo ok"),
            "ok\n");
  stripped.go();
  stripped.settle();
  ASSERT_TRUE(server.awaitProcessed(1));
  const Json groups = server.getJson("/api/groups");
  ASSERT_EQ(groups.size(), 1u);
  const Json crashes = server.getJson("/api/crashes?group=" + groups[0]["id"].dump());
  ASSERT_EQ(crashes.size(), 1u);
  const std::string crash = "/api/crashes/" + crashes[0]["id"].dump();
  const Json before = server.getJson(crash);
  ASSERT_FALSE(before["frames"].empty());
  EXPECT_NE(before["frames"][0]["function"], kFaulting + "()") << before.dump(2);
  EXPECT_TRUE(before["frames"][0]["file"].is_null()) << before.dump(2);

  auto client = server.client();
  const auto answer = client.Post("/api/debug-files", CrashServer::read(debug),
                                  "application/octet-stream");
  ASSERT_TRUE(answer && answer->status == 200);
  EXPECT_EQ(Json::parse(answer->body)["crashesNamedAgain"], 1);
  Json after;
  EXPECT_TRUE(CrashServer::waitFor(
      [&] {
        after = server.getJson(crash);
        return after["frames"].size() > 0 && after["frames"][0]["file"] == "fault_host.cpp";
      },
      std::chrono::seconds(20)))
      << after.dump(2);
  EXPECT_EQ(after["frames"][0]["function"], kFaulting + "()");
  EXPECT_GT(after["frames"][0]["line"].get<int>(), 0);
  const Json renamed = server.getJson("/api/groups");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]["signature"].get<std::string>().rfind(kFaulting + " | ", 0), 0u)
      << renamed.dump();
}
