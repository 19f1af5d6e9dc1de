// The time from a watched SIGTERM's delivery to the host's end, as the sender sees it: the
// signal is sent once the host is ready and the clock stops when the host has been reaped.
// In between the library stops every thread, calls the callbacks, writes the report (one
// section per thread), restores the action and raises the signal again. The same host with
// the signal unwatched gives the floor (the default action alone).
//
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/signal_host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string closedLoopbackUrl() {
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

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A bundle Bench.app around the signal host, with its own home and working folder.
struct World {
  fs::path root, home, work, executable;
  bool ready = false;

  World() {
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const fs::path host = build / "testhosts/signal_host";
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
    executable = contents / "MacOS/signal_host";
    fs::copy_file(host, executable);
    fs::copy(framework, contents / "Frameworks/ZeltoCrashReporter.framework",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleExecutable</key><string>signal_host</string>\n"
           "<key>CFBundleName</key><string>Bench</string>\n"
           "<key>CFBundleShortVersionString</key><string>1.0</string>\n"
           "<key>CFBundleVersion</key><string>1.0.0</string>\n</dict>\n</plist>\n";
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
  ~World() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  // Starts the host; -1 when it cannot start or never gets ready.
  pid_t start(const std::vector<std::string>& commands) const {
    std::error_code ignored;
    fs::remove(work / "ready", ignored);
    fs::remove_all(home / "Library/Logs/DiagnosticReports", ignored);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
    if (spawned != 0) return -1;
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

const World& world() {
  static World w;
  return w;
}

// state.range(0): worker threads (half busy, half blocked); state.range(1): 1 when SIGTERM is
// watched.
void BM_SigtermToEnd(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/signal_host and the built framework");
    return;
  }
  const std::string options = state.range(1) ? "2" : "0";
  const std::vector<std::string> commands{"init", "enable-bare:1:" + options,
                                          "threads:" + std::to_string(state.range(0)), "ready",
                                          "spin"};
  for (auto _ : state) {
    const pid_t pid = world().start(commands);
    if (pid < 0) {
      state.SkipWithError("the host never got ready");
      return;
    }
    const auto begin = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
      state.SkipWithError("the host did not end by SIGTERM");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

BENCHMARK(BM_SigtermToEnd)
    ->ArgNames({"threads", "watched"})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({8, 0})
    ->Args({64, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
