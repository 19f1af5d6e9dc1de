// A host in a scenario with the project's collector on 127.0.0.1 as the framework's upload
// address: it crashes, and the test reads what the collector received and the queue's entries.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/storage/FileLock.h"
#include "platform/storage/Plist.h"
#include "tests/support/HostRun.h"
#include "tests/support/HttpServer.h"
#include "tests/support/Scenario.h"

namespace zcrtest {

// The delivery delays run this many times faster in tests.
constexpr const char* kTimeScale = "100";

class DeliveryScenario {
 public:
  explicit DeliveryScenario(const std::string& host = "signal_host") : s(host) {
    setPreferenceServer(s, HttpServer::unusedUrl());
    s.setEnv("ZCR_DELIVERY_TIME_SCALE", kTimeScale);
    s.setEnv("DISPLAY", "");
    s.setEnv("WAYLAND_DISPLAY", "");
  }
  ~DeliveryScenario() {
    stopCollector();
    if (reserved_ >= 0) ::close(reserved_);
  }

  std::string collectorProgram() const {
    return std::string(ZCR_TEST_BINARY_DIR) + "/collector/zcr-collector";
  }
  std::string store() const { return s.root() + "/collected"; }

  // Starts the collector (port 0: any free one, remembered for restarts) and points the
  // framework copy at `path` on it ("" for the multipart form; a DSN form for envelopes).
  void startCollector(const std::string& answers = "200", int retryAfter = -1, int port = 0,
                      const std::string& location = "") {
    const std::string portFile = s.root() + "/collector.port";
    ::unlink(portFile.c_str());
    std::vector<std::string> args = {
        "--store",   store(), "--port-file", portFile,
        "--answers", answers, "--port",      std::to_string(port ? port : port_)};
    if (retryAfter >= 0) {
      args.push_back("--retry-after");
      args.push_back(std::to_string(retryAfter));
    }
    if (!location.empty()) {
      args.push_back("--location");
      args.push_back(location);
    }
    if (reserved_ >= 0) {
      ::close(reserved_);
      reserved_ = -1;
    }
    collector_ = s.startProgram(collectorProgram(), args);
    ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(portFile); }))
        << "the collector did not start";
    port_ = std::stoi(Scenario::read(portFile).value_or("0"));
  }
  void stopCollector() {
    if (collector_ > 0) {
      s.signal(collector_, SIGTERM);
      s.wait(collector_);
      collector_ = -1;
    }
  }
  // A port for the collector that nothing listens on until startCollector(…, port()): bound
  // here without listening (connections are refused, and no other test's server takes it)
  // until the collector starts on it.
  int reservePort() {
    reserved_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(reserved_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(reserved_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    return port_;
  }
  int port() const { return port_; }

  void setUploadAddress(const std::string& address) {
    const std::string info = s.frameworkA() + "/Resources/Info.plist";
    auto plist = platform::plist::readFile(info);
    ASSERT_TRUE(plist && plist->dictionary());
    plist->dictionary()->insert_or_assign("crashReportUploadURI", platform::plist::Value(address));
    Scenario::writeFile(info, platform::plist::toXml(*plist));
  }
  std::string multipartAddress() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/submit";
  }
  std::string dsnAddress() const {
    return "http://publickey@127.0.0.1:" + std::to_string(port_) + "/42";
  }

  std::string preferencesPath() const {
    return s.home() + "/Library/Preferences/com.zelto.crashreporter.plist";
  }
  platform::plist::Dictionary preferences() const {
    auto plist = platform::plist::readFile(preferencesPath());
    return plist && plist->dictionary() ? *plist->dictionary() : platform::plist::Dictionary{};
  }
  // Under the list's lock, as every writer of the system changes it, so that neither this
  // change nor a daemon's or crash reporter's at the same moment is lost.
  void setPreference(const std::string& key, platform::plist::Value value) {
    std::error_code error;
    std::filesystem::create_directories(s.home() + "/Library/Preferences", error);
    const platform::FileLock lock(preferencesPath() + ".lock");
    auto list = preferences();
    list.insert_or_assign(key, std::move(value));
    Scenario::writeFile(preferencesPath(), platform::plist::toXml(platform::plist::Value(list)));
  }

  std::string queue() const { return s.zeltoLogs() + "/Delivery"; }
  std::vector<nlohmann::json> entries() const {
    std::vector<nlohmann::json> found;
    for (const auto& name : Scenario::list(queue())) {
      if (name[0] == '.' || name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
      auto entry =
          nlohmann::json::parse(Scenario::read(queue() + "/" + name).value_or(""), nullptr, false);
      if (entry.is_object()) found.push_back(entry);
    }
    return found;
  }
  // What a failed wait shows: each entry's state, and the daemons' and crash reporters' logs.
  std::string diagnosis() const {
    std::string text = "entries:\n";
    for (auto e : entries()) {
      e.erase("fields");
      text += "  " + e.dump() + "\n";
    }
    for (const auto& name : Scenario::list(s.zeltoLogs())) {
      if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
      text += name + ":\n" + Scenario::read(s.zeltoLogs() + "/" + name).value_or("") + "\n";
    }
    return text;
  }
  // Waits until every entry (at least `count`) has left "pending".
  bool awaitSettled(size_t count, std::chrono::milliseconds timeout = 30s) const {
    return Scenario::waitUntil(
        [&] {
          const auto all = entries();
          if (all.size() < count) return false;
          for (const auto& e : all) {
            if (e.value("state", "") == "pending") return false;
          }
          return true;
        },
        timeout);
  }

  struct Upload {
    std::string folder;
    nlohmann::json request;
    nlohmann::json fields;
  };
  std::vector<Upload> uploads() const {
    std::vector<Upload> found;
    for (const auto& name : Scenario::list(store())) {
      if (name[0] == '.') continue;
      Upload upload;
      upload.folder = store() + "/" + name;
      upload.request = nlohmann::json::parse(
          Scenario::read(upload.folder + "/request.json").value_or(""), nullptr, false);
      upload.fields = nlohmann::json::parse(
          Scenario::read(upload.folder + "/fields.json").value_or("{}"), nullptr, false);
      found.push_back(upload);
    }
    std::sort(found.begin(), found.end(), [](const Upload& a, const Upload& b) {
      return std::stoi(platform_last(a.folder)) < std::stoi(platform_last(b.folder));
    });
    return found;
  }
  static std::string platform_last(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
  }

  // The uploads the collector answered with 200.
  std::vector<Upload> accepted() const {
    std::vector<Upload> found;
    for (auto& u : uploads()) {
      if (u.request.value("status", 0) == 200) found.push_back(u);
    }
    return found;
  }

  // The processes of the scenario still running, but the collector.
  bool onlyCollectorLeft() const {
    for (pid_t pid : s.processesFromHere()) {
      if (pid != collector_) return false;
    }
    return true;
  }

  // Starts the host (a signal host: watching SIGTERM; a fault host: crashing on "go"), waits
  // until its daemon runs, sets the send preference after the initialisation's seeding, and
  // returns its pid; crash() then ends it.
  pid_t startHost(bool fault, int consent) {
    pid_t host;
    ::unlink((s.work() + "/ready").c_str());
    ::unlink((s.work() + "/go").c_str());
    if (!fault) {
      host = s.start({"init", "enable:1:2", "ready", "pause"});
    } else {
      const char* options = std::getenv("ASAN_OPTIONS");
      host = s.start({"init", "ready", "await:go", "crash:null"},
                     {{"ASAN_OPTIONS", std::string(options ? options : "") +
                                           ":handle_segv=0:handle_sigbus=0:handle_abort=0"}});
    }
    EXPECT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 20s));
    EXPECT_TRUE(Scenario::waitUntil([&] { return !s.journal(host).empty(); }));
    setPreference("always_never_send", platform::plist::Value(consent));
    return host;
  }
  void crash(pid_t host, bool fault) {
    if (fault) {
      Scenario::writeFile(s.work() + "/go", "");
    } else {
      s.signal(host, SIGTERM);
    }
  }
  // The arguments and pid of the host's first daemon, from its journal.
  std::pair<std::vector<std::string>, pid_t> daemonOf(pid_t host) const {
    for (const auto& event : s.journal(host)) {
      if (event.value("event", "") == "start") {
        return {event["arguments"].get<std::vector<std::string>>(),
                event["daemonPid"].get<pid_t>()};
      }
    }
    return {{}, -1};
  }

  Scenario s;

 private:
  pid_t collector_ = -1;
  int port_ = 0;
  int reserved_ = -1;
};

}  // namespace zcrtest
