// The crash server (zcr-collector --data) on loopback:
//
//   BM_UploadsReceivedAndProcessed  batches of 16 uploads of a 64-thread report with its
//     minidump, posted as the crash reporter posts them (the multipart form, here uncompressed)
//     by 4 clients at once. A real minidump: the tests' minidump target held with ptrace, 64
//     threads 30 frames deep; its report is the dump unwound by zcr-symbolicate's library, and
//     the target's own debug file is in the server's store, so processing names every frame of
//     it. Counters: received/s (every upload answered 200) and processed/s (every crash named
//     and grouped).
//   BM_PageTimeToFirstByte  the groups page (and /api/groups) with 10,000 crashes in 100 groups
//     stored: the time from the request's first byte sent to the answer's first byte received.
//
// Needs the build's tests (ZCR_BUILD_TESTS): build/tests/minidump_target.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/MinidumpTarget.h"
#include "tools/symbolicate/DebugFiles.h"
#include "tools/symbolicate/Minidump.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Goes up two levels from the running program, so build/bench/<program> gives build; the server's
// path is built from it, whatever the current folder.
fs::path buildFolder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// A file that is missing or cannot be opened reads as an empty string; the Server constructor
// leans on this while it waits for the port file.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The server over `data`, ended with the object.
struct Server {
  pid_t pid = -1;
  int port = 0;
  explicit Server(const fs::path& data) {
    // The port file lies beside the data folder, not in it. An old one is removed first: a second
    // server over the same data would otherwise be taken as ready at once, with the port of the
    // one before.
    const fs::path portFile = data.string() + ".port";
    fs::remove(portFile);
    const std::string program = (buildFolder() / "collector/zcr-collector").string();
    pid = fork();
    if (pid == 0) {
      // The server's output is dropped so that it does not mix with the benchmark's figures.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // Port 0 lets the kernel choose a free port, which the parent can learn only from the port
      // file.
      execl(program.c_str(), program.c_str(), "--data", data.c_str(), "--listen", "127.0.0.1:0",
            "--port-file", portFile.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers that
      // the child shares as copies with the benchmark.
      _exit(127);
    }
    // Polls about every millisecond for at least 20 s in all. If the file stays empty, atoi turns
    // the empty text into port 0 and the first request fails.
    for (int i = 0; i < 20000 && readAll(portFile).empty(); ++i) usleep(1000);
    port = std::atoi(readAll(portFile).c_str());
  }
  // Waits for the process to be gone, not just signalled, so that code after the object's scope,
  // such as seed(), finds the database without a running server.
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // Makes a new client per call, so each uploading thread has a connection of its own.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }
  // Adds up the crash counts of all groups. A failed request counts as 0, so the loops that poll
  // this just ask again.
  size_t processed() const {
    auto c = client();
    const auto res = c.Get("/api/groups");
    size_t total = 0;
    if (res && res->status == 200) {
      for (const auto& g : Json::parse(res->body)) total += g["count"].get<size_t>();
    }
    return total;
  }
};

// The 64-thread minidump and its report, made once.
struct Crash {
  std::string minidump, report;
  std::string error;
};
// Made at the first call and kept for the whole run. Callers check `error` before using the rest:
// it is empty only when every step worked.
const Crash& crash64() {
  static const Crash made = [] {
    Crash c;
    zcrtest::MinidumpTarget target(ZCR_MINIDUMP_TARGET, 64, 0, {}, 30);
    // The target is held before input() is taken, so its threads and stacks stand still while the
    // dump is written.
    target.stop(true);
    char path[] = "/tmp/collector-bench-XXXXXX";
    const int fd = mkstemp(path);
    const minidump::ProcessInput input = target.input();
    std::vector<uint8_t> scratch(minidump::scratchSize(input.threadCount, input.moduleCount));
    if (fd < 0 || !minidump::writeMinidump(fd, input, scratch.data(), scratch.size())) {
      c.error = "the minidump was not written";
    }
    if (fd >= 0) close(fd);
    c.minidump = readAll(path);
    unlink(path);
    std::string problem;
    const auto dump = symbolicate::readMinidump(c.minidump, problem);
    if (!dump) {
      c.error = "the minidump cannot be read: " + problem;
      return c;
    }
    symbolicate::DebugFinder finder({}, "/usr/lib/debug");
    c.report = symbolicate::reportOf(*dump, symbolicate::unwindFiles(*dump, finder));
    return c;
  }();
  return made;
}

// Builds the multipart body by hand. `number` becomes a report id of 32 hex digits, so 16 ends in
// "10" after 30 zeros, and bodies of one crash have the same size whatever the number.
std::string formBody(const Crash& c, size_t number, bool withMinidump = true) {
  char id[40];
  std::snprintf(id, sizeof id, "%032zx", number);
  // The callers repeat this boundary in their Content-Type, so it must be changed in both places.
  // It must not occur in a part's value, since the values go in unescaped.
  const std::string boundary = "zcrBenchBoundary";
  std::string body;
  auto part = [&](const std::string& name, const std::string& value, const char* file = nullptr) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (file != nullptr) body += std::string("; filename=\"") + file + "\"";
    // The empty line ends the part's headers. The line break after the value belongs to the next
    // boundary, so a binary minidump arrives without extra bytes.
    body += "\r\n\r\n" + value + "\r\n";
  };
  part("prod", "minidump_target");
  part("ver", "1.0");
  part("report_id", id);
  part("upload_file_report", c.report, "target.crash");
  if (withMinidump) part("upload_file_minidump", c.minidump, "target.dmp");
  return body + "--" + boundary + "--\r\n";
}

void BM_UploadsReceivedAndProcessed(benchmark::State& state) {
  const Crash& c = crash64();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const fs::path folder = fs::temp_directory_path() / ("collector-bench-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  Server server(folder / "data");
  {
    auto client = server.client();
    // The test target itself is uploaded as the debug file before the first crash, so that its
    // names are there when the first report is processed.
    const auto res = client.Post("/api/debug-files", readAll(ZCR_MINIDUMP_TARGET),
                                 "application/octet-stream");
    if (!res || res->status != 200) return state.SkipWithError("the debug file was not taken");
  }
  constexpr size_t kBatch = 16, kClients = 4;
  // Runs on over all iterations, so ids are 1 to 16 in the first batch and 17 to 32 in the second,
  // and none is sent to this server twice.
  size_t sent = 0;
  double receiving = 0, processing = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> bodies;
    for (size_t i = 0; i < kBatch; ++i) bodies.push_back(formBody(c, ++sent));
    // The count before the batch is the base for the wait below, which ends when 16 more crashes
    // are in groups.
    const size_t before = server.processed();
    state.ResumeTiming();
    const auto start = Clock::now();
    // `next` hands out the bodies: each index goes to one client, and a client stops at its first
    // index past the end. With 16 bodies and 4 clients it ends at 20.
    std::atomic<size_t> next{0}, refused{0};
    std::vector<std::thread> clients;
    for (size_t k = 0; k < kClients; ++k) {
      clients.emplace_back([&] {
        auto client = server.client();
        for (size_t i; (i = next++) < bodies.size();) {
          const auto res = client.Post("/submit", bodies[i],
                                       "multipart/form-data; boundary=zcrBenchBoundary");
          if (!res || res->status != 200) ++refused;
        }
      });
    }
    // The threads use `bodies`, `next` and `refused` by reference, so they must be joined before
    // these go out of scope; the join also marks the moment when the last upload was answered.
    for (auto& t : clients) t.join();
    const auto received = Clock::now();
    while (server.processed() < before + kBatch) usleep(2000);
    const auto done = Clock::now();
    if (refused > 0) return state.SkipWithError("an upload was refused");
    // Both spans begin at `start`, so processing includes receiving, and processed/s cannot exceed
    // received/s.
    receiving += std::chrono::duration<double>(received - start).count();
    processing += std::chrono::duration<double>(done - start).count();
  }
  state.counters["received/s"] = static_cast<double>(sent) / receiving;
  state.counters["processed/s"] = static_cast<double>(sent) / processing;
  state.counters["upload_bytes"] = static_cast<double>(formBody(c, 0).size());
  state.counters["threads"] = 64;
  fs::remove_all(folder);
}
// Real time is needed because the work is done in the server process and the client threads, which
// the main thread's CPU time leaves out.
BENCHMARK(BM_UploadsReceivedAndProcessed)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A report of 8 threads 12 frames deep, as a page's crashes are.
std::string smallReport() {
  std::string text =
      "Process:      app [100]\nPath:      /opt/App.app/Contents/MacOS/app\nVersion:      1.0\n"
      "Exception Type:      EXC_BAD_ACCESS (SIGSEGV)\nCrashed Thread:      0\n\n";
  char line[200];
  for (int t = 0; t < 8; ++t) {
    text += t == 0 ? "Thread 0 Crashed:      \n" : "Thread " + std::to_string(t) + ":      \n";
    for (int f = 0; f < 12; ++f) {
      // Frames lie 64 bytes apart, from 0x561e6e253a10 for frame 0 to 0x561e6e253cd0 for frame 11,
      // all inside the one image listed at the end.
      std::snprintf(line, sizeof line, "%-4d%-35s 0x%016lx %s%d + %d\n", f, "app",
                    0x561e6e253a10ul + 64ul * static_cast<unsigned long>(f), "function", f, 16);
      text += line;
    }
    text += "\n\n";
  }
  return text +
         "Binary Images:\n0x561E6E250000    - 0x561e6e25ffff   com.example.app (1.0-1.0)   "
         "<6CFEFCCF-C0AC-98B7-DF2D-16A51A251904>   /opt/App.app/Contents/MacOS/app\n";
}

// 10,000 crashes: one processed by the server, copied in one transaction into 100 groups.
bool seed(const fs::path& data, size_t crashes, size_t groups) {
  // Needs a crash with id 1, already processed, as the pattern for the copies. Without that row
  // the insert adds nothing and still succeeds, so the caller checks the total afterwards.
  sqlite3* db = nullptr;
  if (sqlite3_open((data / "crashes.sqlite").c_str(), &db) != SQLITE_OK) return false;
  std::string sql = "BEGIN;";
  // Starts at 2 because group 1 is expected to be there from the uploaded crash.
  for (size_t g = 2; g <= groups; ++g) {
    sql += "INSERT INTO groups (id, signature) VALUES (" + std::to_string(g) +
           ", 'signature number " + std::to_string(g) + " | caller | main');";
  }
  // i runs from 2 to `crashes`, so 10,000 gives 9,999 copies beside the original. The group is 1 +
  // i % 100: i = 99 goes to group 100 and i = 100 to group 1. Report ids have formBody's form and
  // start after the uploaded crash's 1.
  sql += "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(crashes) +
         ") INSERT INTO crashes (report_id, protocol, project, product, version, build, "
         "exception_type, email, comment, fields, files, received_at, group_id, processed, "
         "signature, threads) SELECT printf('%032x', i), protocol, project, product, "
         "'1.' || (i % 7), build, exception_type, email, comment, fields, files, "
         "received_at + i * 1000, 1 + i % " + std::to_string(groups) +
         ", 1, signature, threads FROM crashes, n WHERE crashes.id = 1; COMMIT;";
  // sqlite3_exec stops at the first error, before COMMIT, and closing the database then rolls
  // everything back.
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// From the request's first byte to the answer's first byte, and the whole answer's size.
bool timeToFirstByte(int port, const std::string& path, double& seconds, size_t& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting comes before the clock starts, so the figure holds only the request and the wait
  // for its answer.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  // "Connection: close" makes the server end the connection after its answer; the read loop below
  // needs that to finish.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return false;
  }
  char buffer[1 << 16];
  ssize_t got = read(fd, buffer, sizeof buffer);
  // Taken right after the first read returns, before the rest is drained. `bytes` then counts the
  // whole answer, headers included.
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bytes = 0;
  while (got > 0) {
    bytes += static_cast<size_t>(got);
    got = read(fd, buffer, sizeof buffer);
  }
  close(fd);
  return bytes > 0;
}

void BM_PageTimeToFirstByte(benchmark::State& state, const char* path) {
  Crash c;
  c.report = smallReport();
  const fs::path folder =
      fs::temp_directory_path() / ("collector-bench-page-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  constexpr size_t kCrashes = 10000;
  {
    // This first server creates the database and processes one crash; the end of the block stops
    // it before seed() writes to the same file.
    Server server(folder / "data");
    auto client = server.client();
    const auto res =
        client.Post("/submit", formBody(c, 1, false), "multipart/form-data; boundary=zcrBenchBoundary");
    if (!res || res->status != 200) return state.SkipWithError("the first upload was refused");
    while (server.processed() < 1) usleep(2000);
  }
  if (!seed(folder / "data", kCrashes, 100)) return state.SkipWithError("not seeded");
  Server server(folder / "data");
  // Asks the new server itself, which shows that it sees the original and all copies before
  // anything is timed.
  if (server.processed() != kCrashes) return state.SkipWithError("the seed is not all there");
  size_t bytes = 0;
  for (auto _ : state) {
    double seconds = 0;
    if (!timeToFirstByte(server.port, path, seconds, bytes)) {
      return state.SkipWithError("no answer");
    }
    // Hands over only the time to the first byte; connecting and reading the rest stay out of the
    // result. This is why the registrations below use manual time.
    state.SetIterationTime(seconds);
  }
  state.counters["crashes"] = kCrashes;
  state.counters["bytes"] = static_cast<double>(bytes);
  fs::remove_all(folder);
}
BENCHMARK_CAPTURE(BM_PageTimeToFirstByte, groups_page, "/")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageTimeToFirstByte, api_groups, "/api/groups")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Group 1 holds 100 of the seeded copies, those whose i is a multiple of 100.
BENCHMARK_CAPTURE(BM_PageTimeToFirstByte, group_page, "/groups/1")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
