// The crash server (zcr-collector --data) as a test runs it: started on a free loopback port
// over a data folder, ended by SIGTERM (or killed), started again on the same folder; an HTTP
// client for it, and waits on what it has processed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zcrtest {

class CrashServer {
 public:
  // `folder`: where DIR (folder/data) and the server's output live.
  // `recording`: the recording server (--store folder/store) instead.
  explicit CrashServer(std::string folder, std::vector<std::string> extra = {},
                       bool recording = false)
      : folder_(std::move(folder)), extra_(std::move(extra)), recording_(recording) {
    std::filesystem::create_directories(folder_);
  }
  ~CrashServer() { stop(); }
  CrashServer(const CrashServer&) = delete;
  CrashServer& operator=(const CrashServer&) = delete;

  static std::string program() {
    return std::string(ZCR_TEST_BINARY_DIR) + "/collector/zcr-collector";
  }
  std::string data() const { return folder_ + (recording_ ? "/store" : "/data"); }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return read(folder_ + "/server-output.txt"); }

  // Starts it (on the port it had before, when it ran before) and waits for its first line.
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const std::string portFile = folder_ + "/server.port";
    ::unlink(portFile.c_str());
    std::vector<std::string> args = {program(), "--port-file", portFile};
    const std::vector<std::string> place =
        recording_ ? std::vector<std::string>{"--store", data(), "--port", std::to_string(port_)}
                   : std::vector<std::string>{"--data", data(), "--listen",
                                              "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), place.begin(), place.end());
    args.insert(args.end(), extra_.begin(), extra_.end());
    const std::string out = folder_ + "/server-output.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(waitFor([&] { return !read(portFile).empty(); }, std::chrono::seconds(20)))
        << "the server did not start:\n" << output();
    port_ = std::stoi(read(portFile));
  }
  // SIGTERM (or SIGKILL, a crash of the server) and its end.
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "the server did not end on signal " << sig;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    return c;
  }
  nlohmann::json getJson(const std::string& path) const {
    auto c = client();
    const auto res = c.Get(path.c_str());
    if (!res || res->status != 200) return nlohmann::json();
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  // Waits until every crash received has been processed and there are at least `crashes`.
  bool awaitProcessed(size_t crashes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return waitFor(
        [&] {
          size_t total = 0;
          const auto groups = getJson("/api/groups");
          if (!groups.is_array()) return false;
          for (const auto& g : groups) total += g["count"].get<size_t>();
          return total >= crashes;
        },
        timeout);
  }

  static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string folder_;
  std::vector<std::string> extra_;
  bool recording_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zcrtest
