// The cost of the initialisation as a host sees it, and of one setter's daemon relaunch. Each
// iteration runs the test host inside an app bundle that embeds a copy of the built framework,
// with a home folder of its own; the host times the call itself (from call to return). The
// preference server points at a closed loopback port, so the background fetch stays local.
//
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/init_host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// A bundle Bench.app around the test host, with its own home folder; removed at exit.
struct World {
  fs::path root, home, executable;
  bool ready = false;

  World() {
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const fs::path host = build / "testhosts/init_host";
    const fs::path framework = build / "ZeltoCrashReporter.framework";
    if (!fs::exists(host) || !fs::exists(framework)) return;
    std::string pattern = (fs::temp_directory_path() / "zcr-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    root = pattern;
    home = root / "home";
    const fs::path contents = root / "Bench.app/Contents";
    fs::create_directories(home);
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Frameworks");
    executable = contents / "MacOS/init_host";
    fs::copy_file(host, executable);
    fs::copy(framework, contents / "Frameworks/ZeltoCrashReporter.framework",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleExecutable</key><string>init_host</string>\n"
           "<key>CFBundleName</key><string>Bench</string>\n"
           "<key>CFBundleShortVersionString</key><string>1.0</string>\n"
           "<key>CFBundleVersion</key><string>1.0.0</string>\n</dict>\n</plist>\n";
    const fs::path info = contents / "Frameworks/ZeltoCrashReporter.framework/Versions/A/Resources/Info.plist";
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

  // Runs the host to its end; its standard output, and the wall time it took.
  std::string run(const std::vector<std::string>& commands, double& seconds) const {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> envText{"HOME=" + home.string(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                                     "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{executable.string()};
    argText.insert(argText.end(), commands.begin(), commands.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while (spawned == 0 && (got = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    if (spawned == 0) waitpid(pid, nullptr, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return text;
  }
};

const World& world() {
  static World w;
  return w;
}

// The value of the last "time:<ns>" line, in seconds; negative when there is none.
double timed(const std::string& output) {
  const auto at = output.rfind("time:");
  return at == std::string::npos ? -1 : std::atof(output.c_str() + at + 5) / 1e9;
}

void runTimed(benchmark::State& state, const std::vector<std::string>& commands, bool wholeProcess) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/init_host and the built framework");
    return;
  }
  for (auto _ : state) {
    double wall = 0;
    const double call = timed(world().run(commands, wall));
    if (call < 0) {
      state.SkipWithError("the host printed no time");
      return;
    }
    state.SetIterationTime(wholeProcess ? wall : call);
  }
}

// ZeltoCrashReporterInitialize from call to return (daemon launched, fetch queued).
void BM_Initialize(benchmark::State& state) { runTimed(state, {"time:init:0:1:0"}, false); }
// SetCRDaemonWaitTime: one slot rewrite, the old daemon asked to end and a new one launched.
void BM_SetterRelaunch(benchmark::State& state) {
  runTimed(state, {"init:0:1:0", "sleep:50", "time:wait:5"}, false);
}
// A whole host process that only initialises: load, initialise, exit.
void BM_HostProcessWithInitialize(benchmark::State& state) {
  runTimed(state, {"time:init:0:1:0"}, true);
}

BENCHMARK(BM_Initialize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SetterRelaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_HostProcessWithInitialize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
