// Two applications that share a home folder, each process 2 of its own PID namespace (as every
// sandboxed application is), ended together: each report reaches its own application's server
// with its own custom data and fields.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <set>

#include "tests/support/DeliveryScenario.h"

using namespace zcrtest;
using Json = nlohmann::json;

namespace {

// Runs the host as process 2 of a new PID namespace, under a shell that is its process 1: the
// shell writes the namespace's link into "ns", sends the host SIGTERM once "end" exists, and
// keeps the namespace (the daemon, the crash reporter) alive until "release" exists.
constexpr const char* kNamespaceShell =
    "\"$0\" \"$@\" &\n"
    "readlink /proc/self/ns/pid > ns\n"
    "while [ ! -e end ]; do sleep 0.02; done\n"
    "kill -TERM $!\n"
    "wait $!\n"
    "while [ ! -e release ]; do sleep 0.05; done\n";

bool namespacesWork() {
  return std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
}

struct Application {
  DeliveryScenario d{"signal_host"};
  pid_t shell = -1;
  std::string ns;  // the namespace's inode number

  // Whether this application's daemon listens: a journal of a process 2 (whatever its name)
  // holds its start, with this application's crash reporter and signal handling on, and then
  // its "bus" event.
  bool daemonListens(const std::string& home) const {
    const std::string logs = home + "/Library/Logs/Zelto";
    for (const auto& name : Scenario::list(logs)) {
      if (name.rfind("ZeltoCRDaemon-2", 0) != 0) continue;
      std::set<int> ours;
      for (const auto& line : Scenario::lines(logs + "/" + name)) {
        const Json event = Json::parse(line, nullptr, false);
        if (!event.is_object()) continue;
        const int daemon = event.value("daemonPid", -1);
        // The daemon the enable call relaunched: the last argument is "1".
        if (event.value("event", "") == "start" && event["arguments"].size() == 30 &&
            event["arguments"][4].get<std::string>().rfind(d.s.root(), 0) == 0 &&
            event["arguments"][29] == "1") {
          ours.insert(daemon);
        }
        if (event.value("event", "") == "bus" && ours.count(daemon)) return true;
      }
    }
    return false;
  }
};

class Namespaces : public ::testing::Test {
 protected:
  Namespaces() : home(a.d.s.home()) {
    auto info = b.d.s.defaultInfo();
    info["CFBundleIdentifier"] = "com.example.other";
    info["CFBundleVersion"] = "2.0.0";
    b.d.s.writeInfo(info);
    b.d.s.setEnv("HOME", home);
  }

  // Starts A and B, each as process 2 of a namespace of its own with these commands after
  // "init enable:1:2 data:app:<A|B>", and waits until both daemons listen.
  void start(const std::vector<std::string>& forA, const std::vector<std::string>& forB) {
    for (auto* app : {&a, &b}) {
      app->d.startCollector();
      app->d.setUploadAddress(app->d.multipartAddress());
      std::vector<std::string> args = {"--pid", "--fork", "--mount-proc", "sh", "-c",
                                       kNamespaceShell, app->d.s.executable(), "init",
                                       "enable:1:2", std::string("data:app:") + name(app)};
      for (const auto& command : app == &a ? forA : forB) args.push_back(command);
      app->shell = app->d.s.startProgram("/usr/bin/unshare", args);
    }
    for (auto* app : {&a, &b}) {
      const std::string work = app->d.s.work();
      ASSERT_TRUE(Scenario::waitUntil(
          [&] { return Scenario::read(work + "/ready").value_or("").rfind("2:", 0) == 0; }, 20s));
      std::string link;
      ASSERT_TRUE(Scenario::waitUntil([&] {
        link = Scenario::read(work + "/ns").value_or("");
        return link.find(']') != std::string::npos;
      }));
      ASSERT_EQ(link.rfind("pid:[", 0), 0u) << link;
      app->ns = link.substr(5, link.find(']') - 5);
      ASSERT_TRUE(Scenario::waitUntil([&] { return app->daemonListens(home); }, 20s));
    }
    ASSERT_NE(a.ns, b.ns);
    a.d.setPreference("always_never_send", platform::plist::Value(1));
  }
  // Ends both hosts together by SIGTERM from their namespaces' first processes.
  void endBoth() {
    Scenario::writeFile(a.d.s.work() + "/end", "");
    Scenario::writeFile(b.d.s.work() + "/end", "");
  }
  void release() {
    for (auto* app : {&a, &b}) {
      Scenario::writeFile(app->d.s.work() + "/release", "");
      app->d.s.wait(app->shell, 30s);
    }
  }
  const char* name(const Application* app) const { return app == &a ? "A" : "B"; }

  Application a, b;
  std::string home;
};

TEST_F(Namespaces, TwoApplicationsAsProcessTwoOfTheirOwnNamespacesEachReachTheirOwnServer) {
  if (!namespacesWork()) GTEST_SKIP() << "no PID namespaces for this user";
  ASSERT_NO_FATAL_FAILURE(start({"ready", "pause"}, {"ready", "pause"}));
  endBoth();
  ASSERT_TRUE(a.d.awaitSettled(2, 40s));
  release();

  for (auto* app : {&a, &b}) {
    const bool isA = app == &a;
    SCOPED_TRACE(name(app));
    const auto uploads = app->d.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const Json& fields = uploads[0].fields;
    EXPECT_EQ(fields["pid"], "2");
    EXPECT_EQ(fields["ver"], isA ? "1.0.0" : "2.0.0");
    EXPECT_EQ(fields.value("app", ""), name(app)) << fields.dump(2);
  }
  // Each report is named for its namespace, its custom data too.
  for (auto* app : {&a, &b}) {
    EXPECT_TRUE(Scenario::exists(home + "/Library/Logs/Zelto/data_2-ns" + app->ns + ".txt"));
  }
  EXPECT_FALSE(Scenario::exists(home + "/Library/Logs/Zelto/data_2.txt"));
}

TEST_F(Namespaces, OneNamespacesNormalExitNoticeIsNotAnothersProcessTwo) {
  if (!namespacesWork()) GTEST_SKIP() << "no PID namespaces for this user";
  b.d.s.setEnv("DBUS_SESSION_BUS_ADDRESS", a.d.s.startSessionBus());
  // A says it exits normally; B, of the same pid in its own namespace, then ends by SIGTERM.
  ASSERT_NO_FATAL_FAILURE(start({"ready", "await:notify", "notify", "pause"}, {"ready", "pause"}));
  Scenario::writeFile(a.d.s.work() + "/notify", "");
  // Both daemons have seen the notice.
  ASSERT_TRUE(Scenario::waitUntil([&] {
    int notices = 0;
    for (const auto& name : Scenario::list(home + "/Library/Logs/Zelto")) {
      if (name.rfind("ZeltoCRDaemon-2", 0) != 0) continue;
      for (const auto& line : Scenario::lines(home + "/Library/Logs/Zelto/" + name)) {
        if (line.find("\"event\":\"notice\"") != std::string::npos) ++notices;
      }
    }
    return notices >= 2;
  }));
  endBoth();
  ASSERT_TRUE(a.d.awaitSettled(1, 40s));
  release();
  EXPECT_TRUE(a.d.uploads().empty());
  const auto uploads = b.d.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fields.value("app", ""), "B");
}

}  // namespace
