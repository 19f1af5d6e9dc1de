// zcr-symbolicate over a report of a host with 64 worker threads (ended by SIGTERM), from the
// tool's start to its end: warm (the debug files, the images and the tool in the page cache) and
// cold (each run first evicts them with POSIX_FADV_DONTNEED, so libdwfl reads every debug file
// from the disk again). The host is stripped and its debug file put in a folder the tool is given,
// as for a release build; the framework's and the C library's debug files are where the build and
// the system keep them.
//
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/fault_host.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bench/BenchApp.h"

namespace fs = std::filesystem;

namespace {

// Runs a program to its end with its standard output into `output` (or /dev/null); its status.
int runProgram(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

struct World {
  bench::BenchApp app{"fault_host"};
  std::string tool, report, debugDir;
  std::vector<std::string> files;  // what a cold run reads from the disk
  size_t frames = 0;
  bool ready = false;

  World() {
    if (!app.ready) return;
    const fs::path frameworkA =
        app.root / "Bench.app/Contents/Frameworks/ZeltoCrashReporter.framework/Versions/A";
    tool = (frameworkA / "zcr-symbolicate").string();
    // The host as a release build ships it, its debug file in a folder of its own.
    debugDir = (app.root / "debug").string();
    fs::create_directories(debugDir);
    const std::string debugFile = debugDir + "/fault_host.debug";
    if (runProgram({"/usr/bin/objcopy", "--only-keep-debug", app.executable.string(), debugFile}) !=
            0 ||
        runProgram({"/usr/bin/objcopy", "--strip-debug", "--strip-unneeded",
                    app.executable.string()}) != 0) {
      return;
    }
    const pid_t host = app.spawnReady({"init", "enable", "threads:64", "settle", "ready", "pause"},
                                      "Library/Logs/DiagnosticReports");
    if (host < 0) return;
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    const fs::path reports = app.home / "Library/Logs/DiagnosticReports";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(reports, error)) report = entry.path().string();
    if (report.empty()) return;
    // The files a run reads: the tool and its libraries, every image and debug file it opens.
    const std::string listing = (app.root / "listing.json").string();
    runProgram({tool, "--json", "--debug-dir", debugDir, report}, listing);
    const std::string json = bench::readAll(listing);
    std::set<std::string> paths{tool, debugFile};
    const std::regex path("\"(?:debugFile|path)\": \"([^\"]+)\"");
    for (std::sregex_iterator at(json.begin(), json.end(), path), end; at != end; ++at) {
      paths.insert((*at)[1]);
    }
    for (const char* library :
         {"/lib/x86_64-linux-gnu/libdw.so.1", "/lib/x86_64-linux-gnu/libelf.so.1",
          "/lib/x86_64-linux-gnu/libdebuginfod.so.1"}) {
      paths.insert(library);
    }
    files.assign(paths.begin(), paths.end());
    const std::regex frame("\"number\": ");
    frames = std::distance(std::sregex_iterator(json.begin(), json.end(), frame),
                           std::sregex_iterator());
    ready = true;
  }

  void evict() const {
    for (const auto& file : files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
};

const World& world() {
  static const World instance;
  return instance;
}

// state.range(0): 1 for a cold page cache before each run.
void BM_Symbolicate64Threads(benchmark::State& state) {
  const World& w = world();
  if (!w.ready) {
    state.SkipWithError("needs build/testhosts/fault_host and the built framework");
    return;
  }
  const bool cold = state.range(0) != 0;
  for (auto _ : state) {
    if (cold) w.evict();
    const auto start = std::chrono::steady_clock::now();
    const int status = runProgram({w.tool, "--debug-dir", w.debugDir, w.report});
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 1) {
      state.SkipWithError("zcr-symbolicate failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["frames"] = static_cast<double>(w.frames);
}
BENCHMARK(BM_Symbolicate64Threads)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
