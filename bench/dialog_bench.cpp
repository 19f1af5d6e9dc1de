// The consent dialog as the crash reporter shows it: the time from starting a process that opens
// it to its first painted frame on the server, the process's memory with the window open, and
// the processor time it takes while it waits for an answer. One private Xvfb for the run (no
// window manager); each iteration runs the tests' dialog driver in a fresh home folder.
//
// Needs the build's tests (ZCR_BUILD_TESTS): build/tests/crashreporter/dialog_driver.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/crashreporter/XServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

zcrtest::XServer& server() {
  static zcrtest::XServer x;
  return x;
}

struct Shown {
  pid_t pid = -1;
  double seconds = 0;  // start to the first frame
};

// Starts the driver for a dialog with every field and waits for its first frame.
Shown show(const fs::path& home) {
  fs::create_directories(home);
  const std::string request = (home / "request.json").string();
  const std::string described = (home / "window.json").string();
  fs::remove(described);
  std::ofstream(request) << R"({"title":"Bench","message":"Bench quit unexpectedly.",)"
                         << R"("commentField":true,"emailField":true,"email":"a@example.com",)"
                         << R"("details":"Process: Bench [1]\n","offerLogs":true})";
  Shown shown;
  const auto begin = std::chrono::steady_clock::now();
  shown.pid = fork();
  if (shown.pid == 0) {
    setenv("DISPLAY", server().display().c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");
    execl(ZCR_DIALOG_DRIVER, ZCR_DIALOG_DRIVER, request.c_str(), "--describe", described.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = begin + 20s;
  while (!fs::exists(described) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200us);
  }
  shown.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return shown;
}

void end(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A field of /proc/<pid>/status in kB.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// User and system time of the process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

fs::path freshHome(const char* name) {
  return fs::temp_directory_path() / ("zcr-dialog-bench-" + std::to_string(getpid())) / name;
}

void BM_DialogToFirstFrame(benchmark::State& state) {
  if (server().display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  // The first run of a fresh home builds the user's font cache there; later ones find it.
  long rss = 0, settled = 0, peak = 0, cold = -1;
  for (auto _ : state) {
    Shown shown = show(freshHome("frame"));
    state.SetIterationTime(shown.seconds);
    rss = statusKb(shown.pid, "VmRSS");
    state.PauseTiming();
    // What it settles at once the window is up.
    std::this_thread::sleep_for(1s);
    settled = statusKb(shown.pid, "VmRSS");
    if (cold < 0) cold = settled;
    peak = statusKb(shown.pid, "VmHWM");
    end(shown.pid);
    state.ResumeTiming();
  }
  state.counters["rss_kB"] = static_cast<double>(rss);
  state.counters["rss_after_1s_kB"] = static_cast<double>(settled);
  state.counters["rss_first_run_kB"] = static_cast<double>(cold);
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}
BENCHMARK(BM_DialogToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Processor time while the window waits: the first seconds (the text cursor blinks, GTK's
// blinking stops after 10 s) and the time after that.
void BM_DialogWaiting(benchmark::State& state) {
  if (server().display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  double blinking = 0, still = 0;
  for (auto _ : state) {
    Shown shown = show(freshHome("waiting"));
    const double atShown = cpuSeconds(shown.pid);
    std::this_thread::sleep_for(5s);
    const double atFive = cpuSeconds(shown.pid);
    std::this_thread::sleep_for(7s);
    const double atTwelve = cpuSeconds(shown.pid);
    std::this_thread::sleep_for(5s);
    const double atSeventeen = cpuSeconds(shown.pid);
    blinking = (atFive - atShown) / 5 * 100;
    still = (atSeventeen - atTwelve) / 5 * 100;
    end(shown.pid);
  }
  state.counters["cpu_percent_first_5s"] = blinking;
  state.counters["cpu_percent_after_12s"] = still;
}
BENCHMARK(BM_DialogWaiting)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(fs::temp_directory_path() / ("zcr-dialog-bench-" + std::to_string(getpid())),
                 ignored);
  return 0;
}
