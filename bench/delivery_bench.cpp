// Delivery, measured end to end on loopback with the project's collector: the time from the
// host's end (SIGTERM sent) to the collector's 200 for its report, the upload's size on the wire
// (gzip) and decoded, the daemon's memory and processor time while it watches an idle host, and
// the crash reporter's peak memory for one send and its memory and processor time while it
// waits between tries. Each bench runs in a Bench.app of its own (BenchApp) with "always send".
// Beside them, the gzip of a 256-thread host's report and minidump as the upload compresses them,
// against zlib's level 9 over the same bytes.
//
// Needs the build's tests (test hosts) and the collector (build/collector/zcr-collector).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "bench/BenchApp.h"
#include "delivery/Payload.h"
#include "platform/storage/Plist.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Follows the link to the running program and goes up two levels, so the bench must lie in a
// direct subfolder of the build folder: <build>/bench/x gives <build>.
fs::path buildFolder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// The collector serving `store` with `answers`; stopped when destroyed.
struct Collector {
  pid_t pid = -1;
  int port = 0;
  Collector(const fs::path& store, const std::string& answers, int retryAfter = -1) {
    // The port file lies beside the store, not in it, so uploadsIn never counts it.
    const fs::path portFile = store.string() + ".port";
    // A port file left by an earlier collector would end the wait below at once and give its old
    // port.
    fs::remove(portFile);
    const std::string program = (buildFolder() / "collector/zcr-collector").string();
    pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string ra = std::to_string(retryAfter);
      execl(program.c_str(), program.c_str(), "--store", store.c_str(), "--port-file",
            portFile.c_str(), "--answers", answers.c_str(), "--retry-after", ra.c_str(),
            static_cast<char*>(nullptr));
      // _exit, not exit: the child is a copy of the bench and must not flush its buffered output
      // or run its exit handlers.
      _exit(127);
    }
    // Waits about 2 s at the least for the port file. The port is known only after this, so url()
    // is of use only once the constructor has returned.
    for (int i = 0; i < 2000 && !fs::exists(portFile); ++i) usleep(1000);
    port = std::atoi(bench::readAll(portFile).c_str());
  }
  ~Collector() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/submit"; }
};

// Changes one key of the app's own Info.plist and writes the whole plist back, the other keys
// kept. A plist that can't be read is left alone. Call it again for each new Collector, before the
// crash reporter is to send, since the port is part of the address.
void setUploadAddress(const bench::BenchApp& app, const std::string& url) {
  const fs::path info = app.root /
                        "Bench.app/Contents/Frameworks/ZeltoCrashReporter.framework/"
                        "Versions/A/Resources/Info.plist";
  auto plist = platform::plist::readFile(info);
  if (!plist || !plist->dictionary()) return;
  plist->dictionary()->insert_or_assign("crashReportUploadURI", platform::plist::Value(url));
  std::ofstream(info, std::ios::trunc) << platform::plist::toXml(*plist);
}

// A missing or unreadable preferences file counts as an empty dictionary, so the key is set in a
// fresh home too. The stream makes no folders: Library/Preferences must exist by now.
void alwaysSend(const bench::BenchApp& app) {
  const fs::path path = app.home / "Library/Preferences/com.zelto.crashreporter.plist";
  auto plist = platform::plist::readFile(path).value_or(
      platform::plist::Value(platform::plist::Dictionary{}));
  if (!plist.dictionary()) return;
  plist.dictionary()->insert_or_assign("always_never_send", platform::plist::Value(1));
  std::ofstream(path, std::ios::trunc) << platform::plist::toXml(plist);
}

// Counts names that don't begin with a dot. A store that doesn't exist yet gives 0, because the
// iterator made with an error code is then simply at its end.
size_t uploadsIn(const fs::path& store) {
  size_t n = 0;
  std::error_code ignored;
  for (const auto& item : fs::directory_iterator(store, ignored)) {
    if (item.path().filename().string()[0] != '.') ++n;
  }
  return n;
}

// The daemon of host `host`, from its journal (its first start).
pid_t daemonOf(const bench::BenchApp& app, pid_t host) {
  // The journal's name holds the host's pid, so hosts started one after the other in the same home
  // are told apart.
  const fs::path journal =
      app.home / ("Library/Logs/Zelto/ZeltoCRDaemon-" + std::to_string(host) + ".log");
  // Reads the whole journal again on each try, 1 ms apart, for 5 s at the least, then gives -1.
  for (int i = 0; i < 5000; ++i) {
    std::istringstream lines(bench::readAll(journal));
    for (std::string line; std::getline(lines, line);) {
      // With exceptions off, a line that is only half written parses to a discarded value.
      // is_object() turns it down, and a later try reads it whole.
      const Json event = Json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "bus")
        return event["daemonPid"].get<pid_t>();
    }
    usleep(1000);
  }
  return -1;
}

// The memory figures are of the moment, but cpuSeconds counts from the process's start, so a rate
// needs two readings. What isn't found stays 0.
struct ProcessUse {
  long rssKiB = 0, peakKiB = 0;
  double cpuSeconds = 0;
};
ProcessUse useOf(pid_t pid) {
  ProcessUse use;
  std::istringstream status(bench::readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // 6 is the length of "VmRSS:" and of "VmHWM:". atol skips the blanks and stops at the unit:
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) use.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) use.peakKiB = std::atol(line.c_str() + 6);
  }
  const std::string stat = bench::readAll("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in parentheses, which may itself hold blanks and
  // parentheses. Only the last ')' surely ends it; two characters on is field 3.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // i is the field's number as proc(5) counts them, from 3 because pid and name are cut off; 14
    // is utime and 15 stime.
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) {
        stime = std::stoul(field);
        break;
      }
    }
    // Both are in clock ticks: at 100 ticks a second, 7 + 3 ticks are 0.1 s.
    use.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return use;
}

// Each iteration starts a host, ends it with SIGTERM and polls the store until it holds one upload
// more than before. The collector, the app and its home last for the whole run, so uploads pile up
// and are told apart by their count.
void BM_HostEndToCollector200(benchmark::State& state) {
  bench::BenchApp app("signal_host");
  if (!app.ready) return state.SkipWithError("no test host");
  const fs::path store = app.root / "collected";
  Collector collector(store, "200");
  setUploadAddress(app, collector.url());
  Json last;
  double reaped = 0, queued = 0;
  for (auto _ : state) {
    bool sawEntry = false;
    const pid_t host =
        app.spawnReady({"init", "enable:1:2", "ready", "pause"}, "Library/Logs/Zelto/Delivery");
    if (host < 0) return state.SkipWithError("the host did not start");
    alwaysSend(app);
    // Called for its wait, not its result: SIGTERM should come only once the daemon has written
    // its "bus" line. After a timeout the iteration goes on all the same.
    daemonOf(app, host);
    // Must be counted before the signal, or a quick upload would be taken for an old one and the
    // loop below would run to its limit.
    const size_t before = uploadsIn(store);
    const auto begin = Clock::now();
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    reaped += std::chrono::duration<double>(Clock::now() - begin).count();
    const fs::path queue = app.home / "Library/Logs/Zelto/Delivery";
    while (uploadsIn(store) == before) {
      // Only the first sight of an entry is added. The queue is looked at between polls of the
      // store, so this time is as fine as the 200 µs sleep allows.
      if (!sawEntry) {
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(queue, ignored)) {
          if (item.path().extension() == ".json" && item.path().filename().string()[0] != '.') {
            queued += std::chrono::duration<double>(Clock::now() - begin).count();
            sawEntry = true;
          }
        }
      }
      if (Clock::now() - begin > std::chrono::seconds(30)) return state.SkipWithError("no upload");
      usleep(200);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    // Relies on the collector numbering its folders from 1: with 2 uploads there before, the new
    // one is in "3".
    last = Json::parse(bench::readAll(store / std::to_string(before + 1) / "request.json"), nullptr,
                       false);
  }
  // Of the whole: the host reaped, and its report in the queue.
  state.counters["reaped_ms"] = reaped * 1000 / static_cast<double>(state.iterations());
  // Both figures are means counted from the signal, so queued_ms includes reaped_ms; don't add
  // them up.
  state.counters["queued_ms"] = queued * 1000 / static_cast<double>(state.iterations());
  if (last.is_object()) {
    state.counters["wire_bytes"] = last.value("receivedBytes", 0);
    state.counters["decoded_bytes"] = last.value("decodedBytes", 0);
  }
}
// With manual time only SetIterationTime counts, which leaves the start of the host and the wait
// for its daemon out of the result.
BENCHMARK(BM_HostEndToCollector200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DaemonWatchingAnIdleHost(benchmark::State& state) {
  bench::BenchApp app("signal_host");
  if (!app.ready) return state.SkipWithError("no test host");
  const pid_t host = app.spawnReady({"init", "ready", "pause"}, "Library/Logs/Zelto");
  const pid_t daemon = daemonOf(app, host);
  if (daemon < 0) return state.SkipWithError("no daemon");
  // Lets the work of starting settle, so that the first reading is of an idle daemon.
  usleep(300000);
  ProcessUse first, now;
  // The time of this loop is just its sleep; the counters are the result, and they keep the last
  // iteration's readings.
  for (auto _ : state) {
    first = useOf(daemon);
    usleep(1000000);
    now = useOf(daemon);
  }
  state.counters["rss_KiB"] = static_cast<double>(now.rssKiB);
  state.counters["peak_KiB"] = static_cast<double>(now.peakKiB);
  // The readings are 1 s apart, so the difference is already per second: 0.02 s to 0.03 s gives 10
  // ms.
  state.counters["cpu_ms_per_s"] = (now.cpuSeconds - first.cpuSeconds) * 1000;
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
}
BENCHMARK(BM_DaemonWatchingAnIdleHost)->Unit(benchmark::kMillisecond)->Iterations(3);

// A pending entry: the host crashes while the server answers 503 with a Retry-After beyond the
// run's cap, so the crash reporter leaves it for a later run.
std::optional<fs::path> pendingEntry(bench::BenchApp& app) {
  // The refusing collector stops when this returns, and the app still has its address. The caller
  // must start another and call setUploadAddress before the entry is tried again.
  const fs::path store = app.root / "refused";
  Collector refusing(store, "503", 100000);
  setUploadAddress(app, refusing.url());
  const pid_t host =
      app.spawnReady({"init", "enable:1:2", "ready", "pause"}, "Library/Logs/Zelto/Delivery");
  alwaysSend(app);
  daemonOf(app, host);
  kill(host, SIGTERM);
  waitpid(host, nullptr, 0);
  for (int i = 0; i < 20000; ++i) {
    std::error_code ignored;
    for (const auto& item :
         fs::directory_iterator(app.home / "Library/Logs/Zelto/Delivery", ignored)) {
      const std::string name = item.path().filename();
      if (name[0] == '.' || item.path().extension() != ".json") continue;
      const Json entry = Json::parse(bench::readAll(item.path()), nullptr, false);
      // An entry can be in the queue before its first try. Only a counted attempt shows that a try
      // was made and that the entry can be used.
      if (entry.is_object() && entry.value("attempts", 0) >= 1) return item.path();
    }
    usleep(1000);
  }
  return std::nullopt;
}

pid_t startCrashReporter(const bench::BenchApp& app) {
  const std::string program =
      (app.root /
       "Bench.app/Contents/Frameworks/ZeltoCrashReporter.framework/"
       "Versions/A/Zelto Crash Reporter.app/Contents/MacOS/Zelto Crash Reporter")
          .string();
  const pid_t pid = fork();
  if (pid == 0) {
    // Set in the child only, so the bench's own environment stays as it is. HOME leads the crash
    // reporter to this app's queue, and without a display it can open no window.
    setenv("HOME", app.home.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("ZCR_DELIVERY_TIME_SCALE");
    execl(program.c_str(), program.c_str(), "--due", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Puts the entry back to its state before any try and keeps its other fields. Unlike the reads
// above, this parse throws on bad JSON, so call it only while no crash reporter is writing the
// entry.
void makeDue(const fs::path& entry) {
  Json e = Json::parse(bench::readAll(entry));
  e["state"] = "pending";
  e["nextAttempt"] = 0;
  e["attempts"] = 0;
  std::ofstream(entry, std::ios::trunc) << e.dump();
}

void BM_CrashReporterSendingOneReport(benchmark::State& state) {
  bench::BenchApp app("signal_host");
  if (!app.ready) return state.SkipWithError("no test host");
  const auto entry = pendingEntry(app);
  if (!entry) return state.SkipWithError("no pending entry");
  Collector collector(app.root / "collected", "200");
  setUploadAddress(app, collector.url());
  long peak = 0;
  for (auto _ : state) {
    // The same entry is sent in every iteration, so its file must still be in the queue after a
    // send.
    makeDue(*entry);
    // Removed so that each run starts without what the one before may have left there.
    fs::remove(app.home / "Library/Logs/Zelto/Delivery/.rate");
    const auto begin = Clock::now();
    const pid_t pid = startCrashReporter(app);
    int status = 0;
    rusage use{};
    // wait4 gives the use of this one child. RUSAGE_CHILDREN would give the largest of all
    // children reaped so far, the hosts and collectors among them. On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &use);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    peak = std::max(peak, use.ru_maxrss);
  }
  state.counters["peak_KiB"] = static_cast<double>(peak);
}
BENCHMARK(BM_CrashReporterSendingOneReport)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_CrashReporterWaitingBetweenTries(benchmark::State& state) {
  bench::BenchApp app("signal_host");
  if (!app.ready) return state.SkipWithError("no test host");
  const auto entry = pendingEntry(app);
  if (!entry) return state.SkipWithError("no pending entry");
  // 503 with Retry-After 30 s: within the cap, so the crash reporter waits in its run.
  Collector collector(app.root / "busy", "503", 30);
  setUploadAddress(app, collector.url());
  makeDue(*entry);
  const pid_t pid = startCrashReporter(app);
  // Time for the first try to be refused, so that the readings below fall in the wait.
  usleep(500000);
  ProcessUse first, now;
  for (auto _ : state) {
    first = useOf(pid);
    // The 30 s of the Retry-After must outlast the 0.5 s above and this sleep, or a second try
    // would be measured as waiting.
    usleep(2000000);
    now = useOf(pid);
  }
  state.counters["rss_KiB"] = static_cast<double>(now.rssKiB);
  // Divided by the 2 s between the readings; change both together.
  state.counters["cpu_ms_per_s"] = (now.cpuSeconds - first.cpuSeconds) * 1000 / 2;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_CrashReporterWaitingBetweenTries)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {

// The report and minidump a SIGTERM leaves of a host with 256 threads 30 frames deep.
std::string uploadOf256Threads() {
  const bench::BenchApp app("signal_host");
  if (!app.ready) return {};
  const pid_t pid =
      app.spawnReady({"init", "enable-bare:1:2", "deep:256", "sleep:50", "ready", "spin"},
                     "Library/Logs/DiagnosticReports");
  if (pid < 0) return {};
  kill(pid, SIGTERM);
  // The folder is read as soon as the host is reaped, so its report and minidump must be written
  // by then.
  waitpid(pid, nullptr, 0);
  std::string bytes;
  // The order of the files is not fixed and may differ between runs; both compressors still get
  // the same bytes.
  for (const auto& entry : fs::directory_iterator(app.home / "Library/Logs/DiagnosticReports")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".crash") || name.ends_with(".ips") || name.ends_with(".dmp"))
      bytes += bench::readAll(entry.path());
  }
  return bytes;
}

// zlib's gzip at `level`, for the comparison.
size_t gzipAtLevel(const std::string& bytes, int level) {
  z_stream stream{};
  // 15 is the largest window, 32 KiB; adding 16 asks zlib for a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  // deflateBound is the most that this input can need, so one call with Z_FINISH can end the
  // stream and no loop is needed.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  // avail_in is an unsigned int, so the input must be smaller than 4 GiB.
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  const size_t size = stream.total_out;
  deflateEnd(&stream);
  return done ? size : 0;
}

// The upload's gzip (delivery::gzip) and zlib's level 9 over the same bytes, alternately:
// medians of each's time, and their sizes.
void BM_GzipOf256ThreadUpload(benchmark::State& state) {
  // Static, so the host is run once even if the library calls this function again, and outside the
  // timed loop.
  static const std::string bytes = uploadOf256Threads();
  if (bytes.empty()) {
    state.SkipWithError("no report of the 256-thread host");
    return;
  }
  std::vector<double> used, nine;
  size_t usedSize = 0, nineSize = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    const auto compressed = delivery::gzip(bytes);
    used.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    begin = Clock::now();
    nineSize = gzipAtLevel(bytes, 9);
    nine.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    usedSize = compressed ? compressed->size() : 0;
    // Only the upload's own gzip is the benchmark's time; level 9 shows up in the counters alone.
    state.SetIterationTime(used.back());
  }
  // KB is 1000 bytes here, while the memory counters above are in KiB.
  state.counters["input_KB"] = static_cast<double>(bytes.size()) / 1000;
  state.counters["gzip_ms"] = bench::median(used) * 1e3;
  state.counters["gzip_KB"] = static_cast<double>(usedSize) / 1000;
  state.counters["level9_ms"] = bench::median(nine) * 1e3;
  state.counters["level9_KB"] = static_cast<double>(nineSize) / 1000;
}
BENCHMARK(BM_GzipOf256ThreadUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
