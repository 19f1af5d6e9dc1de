// A bundle Bench.app around one of the build's test hosts, with its own home and working folder
// and a framework copy whose preference server is a closed loopback port (no fetch leaves the
// machine); removed at exit. Needs the build's test hosts (ZCR_BUILD_TESTS).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

inline std::string closedLoopbackUrl() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

inline std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The median, which a loaded machine's stray slow runs move least; 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Keeps every core busy while it lives.
struct Hog {
  explicit Hog(bool on) {
    if (!on) return;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads.emplace_back([this] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Hog() {
    stop = true;
    for (auto& thread : threads) thread.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

struct BenchApp {
  fs::path root, home, work, executable;
  std::string name;
  bool ready = false;

  explicit BenchApp(const std::string& hostName) {
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const fs::path host = build / "testhosts" / hostName;
    const fs::path framework = build / "ZeltoCrashReporter.framework";
    if (!fs::exists(host) || !fs::exists(framework)) return;
    std::string pattern = (fs::temp_directory_path() / "zcr-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    root = pattern;
    home = root / "home";
    work = root / "work";
    const fs::path contents = root / "Bench.app/Contents";
    fs::create_directories(home);
    fs::create_directories(work);
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Frameworks");
    executable = contents / "MacOS" / hostName;
    fs::copy_file(host, executable);
    fs::copy(framework, contents / "Frameworks/ZeltoCrashReporter.framework",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    name = hostName;
    writeHostInfo();
    const fs::path info =
        contents / "Frameworks/ZeltoCrashReporter.framework/Versions/A/Resources/Info.plist";
    std::string text = readAll(info);
    const auto key = text.find("<key>preferenceServerURI</key>");
    const auto open = text.find("<string>", key);
    const auto close = text.find("</string>", open);
    if (key == std::string::npos || close == std::string::npos) return;
    text.replace(open + 8, close - open - 8, closedLoopbackUrl());
    std::ofstream(info, std::ios::trunc) << text;
    ready = true;
  }
  // The host's Info.plist: its names and versions, then `extraXml` (keys and values).
  void writeHostInfo(const std::string& extraXml = {}) const {
    std::ofstream(root / "Bench.app/Contents/Info.plist", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleExecutable</key><string>" << name << "</string>\n"
           "<key>CFBundleName</key><string>Bench</string>\n"
           "<key>CFBundleShortVersionString</key><string>1.0</string>\n"
           "<key>CFBundleVersion</key><string>1.0.0</string>\n" << extraXml
        << "</dict>\n</plist>\n";
  }

  ~BenchApp() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  // Starts the host with the given commands in the working folder, its own $HOME and an
  // unreachable session bus. Standard output goes to `stdoutFd` (its read end `closeInChild` is
  // closed in the child), or with stderr to /dev/null when -1. Returns the pid, or -1.
  pid_t spawn(const std::vector<std::string>& commands, int stdoutFd = -1,
              int closeInChild = -1) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
      if (closeInChild >= 0) posix_spawn_file_actions_addclose(&actions, closeInChild);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    std::vector<std::string> envText{
        "HOME=" + home.string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{executable.string()};
    argText.insert(argText.end(), commands.begin(), commands.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }

  // Removes the folder `emptied` (relative to the home folder, where the host leaves what a test
  // reads), starts the host and waits (at most 20 s) until it has made the file "ready" in the
  // working folder; -1 when it cannot start or never gets ready (then it is killed).
  pid_t spawnReady(const std::vector<std::string>& commands, const fs::path& emptied) const {
    std::error_code ignored;
    fs::remove_all(home / emptied, ignored);
    fs::remove(work / "ready", ignored);
    const pid_t pid = spawn(commands);
    if (pid < 0) return -1;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !fs::exists(work / "ready");) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pid;
  }
};

}  // namespace bench
