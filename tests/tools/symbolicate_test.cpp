// zcr-symbolicate over real reports: a test host built with debug information and stripped in its
// bundle, ended by SIGTERM (the library's report) and by a fault (CrashHandler's report), named
// back from its debug file in a folder and from a debuginfod server on 127.0.0.1, frame by frame
// as eu-addr2line names the same address on the unstripped file; the installed (stripped)
// framework's own frames from its installed debug files; missing and mismatched debug files,
// reports cut short and files of other layouts; and the public parser of the layout over the
// tool's output.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/HostRun.h"
#include "tests/support/HttpServer.h"
#include "tests/support/MinidumpTarget.h"
#include "tests/support/Scenario.h"
#include "tools/symbolicate/DebugFiles.h"

namespace fs = std::filesystem;
using zcrtest::Environment;
using zcrtest::Outcome;
using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

const std::string kUnstrippedHost = std::string(ZCR_TEST_HOST_DIR) + "/fault_host";

Outcome mustRun(Scenario& s, const std::string& program, const std::vector<std::string>& args) {
  const Outcome outcome = s.runProgram(program, args, {}, 60s);
  EXPECT_TRUE(outcome.exited && outcome.status == 0)
      << program << " failed: " << outcome.out << outcome.err;
  return outcome;
}

std::string buildIdOf(const std::string& path) {
  const auto facts = symbolicate::readElfFacts(path);
  return facts ? facts->buildId : std::string();
}

// The debug file of `binary` in `root`'s .build-id layout; its path.
std::string splitDebugFile(Scenario& s, const std::string& binary, const std::string& root) {
  const std::string id = buildIdOf(binary);
  EXPECT_FALSE(id.empty()) << binary << " has no build id";
  const std::string folder = root + "/.build-id/" + id.substr(0, 2);
  fs::create_directories(folder);
  const std::string debug = folder + "/" + id.substr(2) + ".debug";
  mustRun(s, "/usr/bin/objcopy", {"--only-keep-debug", binary, debug});
  return debug;
}

// The function name as eu-addr2line prints a DIE's name: no scope, no parameters.
std::string plainName(std::string name) {
  if (name.size() > 6 && name.compare(name.size() - 6, 6, " const") == 0)
    name.resize(name.size() - 6);
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
      if (depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  const size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

struct Named {
  std::string function;  // "??" when unknown
  std::string file;      // "" when no line is known
  int line = 0;
};

// eu-addr2line -f -i -C at a file-relative address: the innermost inlined call first.
std::vector<Named> addr2line(Scenario& s, const std::string& file, uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  const Outcome outcome = mustRun(s, "/usr/bin/eu-addr2line", {"-f", "-i", "-C", "-e", file, text});
  std::vector<Named> calls;
  std::istringstream in(outcome.out);
  for (std::string function, where; std::getline(in, function) && std::getline(in, where);) {
    // An inlined call reads "NAME inlined at FILE:LINE:COLUMN in OUTER".
    Named named{function.substr(0, function.find(" inlined at ")), "", 0};
    // "/path/file.cpp:LINE" or "/path/file.cpp:LINE:COLUMN"; "??:0" when unknown.
    std::vector<std::string> parts;
    for (std::istringstream split(where); std::getline(split, parts.emplace_back(), ':');) {
    }
    parts.pop_back();
    if (parts.size() >= 2 && parts[0] != "??") {
      const bool column = parts.size() >= 3;
      named.line = std::stoi(parts[parts.size() - (column ? 2 : 1)]);
      named.file = fs::path(parts[0]).filename().string();
      if (named.line == 0) named.file.clear();
    }
    calls.push_back(named);
  }
  return calls;
}

uint64_t hexValue(const std::string& text) { return std::stoull(text, nullptr, 16); }

// The tool's frames and eu-addr2line's answers agree for every frame in `imagePath`; the number
// of such frames is returned.
size_t expectFramesAsAddr2line(Scenario& s, const nlohmann::json& result,
                               const std::string& imagePath, const std::string& unstripped) {
  uint64_t base = 0;
  for (const auto& image : result["images"]) {
    if (image["path"] == imagePath) base = hexValue(image["base"].get<std::string>());
  }
  EXPECT_NE(base, 0u) << "no image " << imagePath << " in " << result["images"].dump();
  size_t checked = 0;
  for (const auto& thread : result["threads"]) {
    for (const auto& frame : thread["frames"]) {
      if (frame["imagePath"] != imagePath) continue;
      ++checked;
      const uint64_t address = hexValue(frame["address"].get<std::string>());
      // The first frame is where the thread stood; the others are return addresses, named by
      // their call instruction.
      const uint64_t lookup = frame["number"] == 0 ? address : address - 1;
      // The file's own addresses: its ELF header (the first segment, address 0) is at `base`.
      const auto expected = addr2line(s, unstripped, lookup - base);
      SCOPED_TRACE(thread["heading"].get<std::string>() + " frame " + frame.dump());
      EXPECT_FALSE(expected.empty());
      EXPECT_TRUE(frame["resolved"].get<bool>());
      std::vector<Named> got;
      for (const auto& call : frame["inlined"]) {
        got.push_back({call["function"].is_string() ? call["function"].get<std::string>() : "",
                       call["file"].is_string() ? call["file"].get<std::string>() : "",
                       call["line"].is_number() ? call["line"].get<int>() : 0});
      }
      got.push_back({frame["function"].is_string() ? frame["function"].get<std::string>() : "",
                     frame["file"].is_string() ? frame["file"].get<std::string>() : "",
                     frame["line"].is_number() ? frame["line"].get<int>() : 0});
      EXPECT_EQ(got.size(), expected.size()) << "calls at the address differ";
      for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        if (expected[i].function != "??") {
          EXPECT_EQ(plainName(got[i].function), plainName(expected[i].function)) << "call " << i;
        }
        EXPECT_EQ(got[i].file, expected[i].file) << "call " << i;
        EXPECT_EQ(got[i].line, expected[i].line) << "call " << i;
      }
    }
  }
  return checked;
}

// A port on 127.0.0.1 that nothing listens on right now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class Symbolication : public ::testing::Test {
 protected:
  Symbolication() : s("fault_host") {
    zcrtest::setPreferenceServer(s, zcrtest::HttpServer::unusedUrl());
  }

  std::string tool() const { return s.frameworkA() + "/zcr-symbolicate"; }
  std::string debugDir() const { return s.root() + "/debug"; }

  // The bundle's host loses its debug information and symbol table, which go into debugDir().
  void stripHost() {
    hostDebugFile = splitDebugFile(s, kUnstrippedHost, debugDir());
    mustRun(s, "/usr/bin/objcopy", {"--strip-debug", "--strip-unneeded", s.executable()});
    ASSERT_FALSE(symbolicate::readElfFacts(s.executable())->hasDebugInfo);
    ASSERT_EQ(buildIdOf(s.executable()), buildIdOf(kUnstrippedHost));
  }

  // A SIGTERM report of the host with a few threads waiting in its own code.
  std::string terminationReport(int threads = 3) {
    const pid_t host = s.start(
        {"init", "enable", "threads:" + std::to_string(threads), "settle", "ready", "pause"});
    EXPECT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 30s));
    EXPECT_TRUE(s.signal(host, SIGTERM));
    const Outcome outcome = s.wait(host, 60s);
    EXPECT_EQ(outcome.signal, SIGTERM) << outcome.out << outcome.err;
    const std::string folder = s.home() + "/Library/Logs/DiagnosticReports";
    // The library's image record and minidump beside the report are set aside: each case
    // writes the record it needs (writeImageRecord), or none.
    std::vector<std::string> names;
    for (const auto& name : Scenario::list(folder)) {
      if (name.ends_with(".images.json") || name.ends_with(".dmp")) {
        fs::remove(folder + "/" + name);
      } else {
        names.push_back(name);
      }
    }
    EXPECT_EQ(names.size(), 1u) << zcrtest::joined(names);
    return names.empty() ? std::string() : folder + "/" + names[0];
  }

  // CrashHandler's report of a null dereference on the host's main thread.
  std::string faultReport() {
    const pid_t host =
        s.start({"init", "threads:2", "settle", "crash:null"}, {{"ASAN_OPTIONS", "handle_segv=0"}});
    const Outcome outcome = s.wait(host, 60s);
    EXPECT_EQ(outcome.signal, SIGSEGV) << outcome.out << outcome.err;
    const std::string folder =
        s.zeltoLogs() + "/CrashPadDumps/fault_host/1.0.0/1.0/" + std::to_string(host);
    // The host is let go before its report is written; the report is in place once it is no
    // longer announced as in progress.
    EXPECT_TRUE(Scenario::waitUntil([&] { return !Scenario::exists(folder + "/.in-progress"); }));
    std::vector<std::string> reports;
    for (const auto& name : Scenario::list(folder)) {
      if (name[0] != '.' && (name.ends_with(".ips") || name.ends_with(".crash"))) {
        reports.push_back(folder + "/" + name);
      }
    }
    EXPECT_EQ(reports.size(), 1u) << zcrtest::joined(Scenario::list(folder));
    return reports.empty() ? std::string() : reports[0];
  }

  // The image record beside a report: the one the capture wrote, or else one made here from the
  // report's image lines and the files' build ids (for images whose file is still there).
  void writeImageRecord(const std::string& report) {
    const std::string record = report.substr(0, report.rfind('.')) + ".images.json";
    if (Scenario::exists(record)) return;  // the capture wrote one
    nlohmann::json images = nlohmann::json::array();
    bool inImages = false;
    for (const auto& line : Scenario::lines(report)) {
      if (line == "Binary Images:") {
        inImages = true;
        continue;
      }
      if (!inImages || line.rfind("0x", 0) != 0) continue;
      const std::string path = line.substr(line.rfind("   ") + 3);
      const std::string start = line.substr(2, line.find(' ') - 2);
      std::string base = "0x" + start;
      for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      images.push_back({{"name", fs::path(path).filename().string()},
                        {"path", path},
                        {"base", base},
                        {"size", 0},
                        {"buildId", buildIdOf(path)}});
    }
    Scenario::writeFile(record, nlohmann::json{{"images", images}}.dump());
  }

  Outcome symbolicate(const std::vector<std::string>& args, const Environment& env = {}) {
    return s.runProgram(tool(), args, env, 60s);
  }

  nlohmann::json json(const Outcome& outcome) {
    const auto parsed = nlohmann::json::parse(outcome.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << outcome.out << outcome.err;
    return parsed;
  }

  Scenario s;
  std::string hostDebugFile;
};

// --- The host's own frames, named as eu-addr2line names them -----------------------------------

TEST_F(Symbolication, HostFramesOfBothReportKindsFromAFolderAreNamedAsAddr2lineNamesThem) {
  ASSERT_NO_FATAL_FAILURE(stripHost());
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault report" : "termination report");
    const std::string report = fault ? faultReport() : terminationReport();
    ASSERT_FALSE(report.empty());
    const Outcome outcome = symbolicate({"--json", "--debug-dir", debugDir(), report});
    ASSERT_TRUE(outcome.exited) << outcome.err;
    const nlohmann::json result = json(outcome);
    // Host frames: main, the waiting workers, and for the fault the crashing function.
    EXPECT_GE(expectFramesAsAddr2line(s, result, s.executable(), kUnstrippedHost), 4u);
    EXPECT_EQ(outcome.err.find(buildIdOf(kUnstrippedHost).substr(0, 32)), std::string::npos)
        << "the host's build id is named missing: " << outcome.err;
    for (const auto& image : result["images"]) {
      if (image["path"] == s.executable()) {
        EXPECT_EQ(image["debugFile"], hostDebugFile);
      }
    }
    if (fault) {
      const auto& top = result["threads"][0]["frames"][0];
      EXPECT_NE(top["function"].get<std::string>().find("crashByNullDereference"),
                std::string::npos)
          << top.dump();
    }
    // The text form says the same in the report's own lines.
    const Outcome text = symbolicate({"--debug-dir", debugDir(), report});
    EXPECT_NE(text.out.find("main + "), std::string::npos);
    EXPECT_NE(text.out.find(" (fault_host.cpp:"), std::string::npos) << text.out;
    EXPECT_EQ(text.status, outcome.status);
  }
}

TEST_F(Symbolication, OnlyThroughADebuginfodServerTheHostFramesAreNamedTheSame) {
  ASSERT_NO_FATAL_FAILURE(stripHost());
  // The server scans a folder of debug files; the tool gets nothing else of the host.
  const std::string served = s.root() + "/served";
  fs::create_directories(served);
  fs::copy_file(hostDebugFile, served + "/fault_host.debug");
  fs::remove_all(debugDir());
  const int port = freePort();
  ASSERT_GT(port, 0);
  const pid_t server = s.startProgram("/usr/bin/debuginfod",
                                      {"-F", served, "-p", std::to_string(port), "-d",
                                       s.root() + "/debuginfod.sqlite", "-t", "1", "-g", "0"});
  struct Stop {
    Scenario& s;
    pid_t pid;
    ~Stop() {
      s.signal(pid, SIGTERM);
      s.wait(pid, 20s);
    }
  } stop{s, server};
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string id = buildIdOf(kUnstrippedHost);
  // Its scan is done once the host's debug file is served.
  ASSERT_TRUE(Scenario::waitUntil(
      [&] {
        const Outcome got = s.runProgram(
            "/usr/bin/curl", {"-sf", "-o", "/dev/null", url + "/buildid/" + id + "/debuginfo"}, {},
            10s);
        return got.exited && got.status == 0;
      },
      60s));

  const Environment env{{"DEBUGINFOD_URLS", url},
                        {"DEBUGINFOD_CACHE_PATH", s.root() + "/debuginfod-cache"}};
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault report" : "termination report");
    const std::string report = fault ? faultReport() : terminationReport();
    ASSERT_FALSE(report.empty());
    // Without the whole build id (no image record and no minidump; CrashHandler's own are taken
    // away) a server cannot be asked.
    fs::remove(report.substr(0, report.rfind('.')) + ".images.json");
    fs::remove(report.substr(0, report.rfind('.')) + ".dmp");
    const Outcome prefixOnly = symbolicate({"--json", report}, env);
    EXPECT_EQ(prefixOnly.status, 2);
    EXPECT_NE(prefixOnly.err.find("no debug file with the build id " + id.substr(0, 32) +
                                  " (first 16 bytes) for " + s.executable()),
              std::string::npos)
        << prefixOnly.err;

    writeImageRecord(report);
    const Outcome outcome = symbolicate({"--json", report}, env);
    const nlohmann::json result = json(outcome);
    EXPECT_GE(expectFramesAsAddr2line(s, result, s.executable(), kUnstrippedHost), 4u);
    for (const auto& image : result["images"]) {
      if (image["path"] == s.executable()) {
        EXPECT_EQ(image["state"], "resolved");
        EXPECT_TRUE(image["wholeBuildId"].get<bool>());
        // Fetched into the client's cache.
        EXPECT_EQ(image["debugFile"].get<std::string>().rfind(s.root() + "/debuginfod-cache/", 0),
                  0u)
            << image.dump();
      }
    }
  }
}

// --- A minidump: its threads unwound from the stacks it holds, then named ------------------------

TEST_F(Symbolication, AMinidumpsThreadsAreUnwoundAndNamedAsAddr2lineNamesThem) {
  // The dumped program stripped, its debug file in a folder.
  const std::string program = s.root() + "/minidump_target";
  fs::copy_file(ZCR_MINIDUMP_TARGET, program);
  const std::string debug = splitDebugFile(s, ZCR_MINIDUMP_TARGET, debugDir());
  mustRun(s, "/usr/bin/objcopy", {"--strip-debug", "--strip-unneeded", program});
  const std::string dump = s.root() + "/target.dmp";
  {
    zcrtest::MinidumpTarget target(program, 4);
    target.stop(true);
    ASSERT_TRUE(target.writeTo(dump));
  }
  const Outcome outcome = symbolicate({"--json", "--debug-dir", debugDir(), dump});
  ASSERT_TRUE(outcome.exited) << outcome.err;
  const nlohmann::json result = json(outcome);
  ASSERT_FALSE(result.is_discarded());
  // The faulting thread first, at the faulting function; the parked ones through their frames.
  ASSERT_EQ(result["threads"].size(), 6u) << result.dump();
  EXPECT_EQ(result["threads"][0]["heading"], "Thread 0 Crashed");
  const auto& top = result["threads"][0]["frames"][0];
  EXPECT_NE(top["function"].dump().find("faultingFunction"), std::string::npos) << top.dump();
  size_t parked = 0;
  for (const auto& thread : result["threads"]) {
    std::string functions;
    for (const auto& frame : thread["frames"]) functions += frame["function"].dump() + " ";
    if (functions.find("parkHere") != std::string::npos &&
        functions.find("parkedThread") != std::string::npos) {
      ++parked;
    }
  }
  EXPECT_EQ(parked, 4u) << result.dump();
  EXPECT_GE(expectFramesAsAddr2line(s, result, program, ZCR_MINIDUMP_TARGET), 30u);
  for (const auto& image : result["images"]) {
    if (image["path"] == program) {
      EXPECT_EQ(image["debugFile"], debug);
      EXPECT_TRUE(image["wholeBuildId"].get<bool>());
    }
  }
  // The text form is a report of the library's layout.
  const Outcome text = symbolicate({"--debug-dir", debugDir(), dump});
  EXPECT_EQ(text.out.rfind("Process:      minidump_target [", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("Thread 0 Crashed:      \n0   minidump_target"), std::string::npos);
  EXPECT_NE(text.out.find("\nBinary Images:\n"), std::string::npos);

  // A report with a minidump beside it (and no image record) takes the whole build ids from it.
  const Outcome unnamed = symbolicate({dump});
  Scenario::writeFile(s.root() + "/target.crash", unnamed.out);
  const nlohmann::json beside = json(symbolicate({"--json", s.root() + "/target.crash"}));
  size_t whole = 0;
  for (const auto& image : beside["images"]) whole += image["wholeBuildId"].get<bool>();
  EXPECT_EQ(whole, beside["images"].size()) << beside["images"].dump();
  EXPECT_GE(whole, 2u);

  // A minidump cut short, or with its module list gone, is refused with a message.
  const std::string bytes = Scenario::read(dump).value();
  Scenario::writeFile(s.root() + "/cut.dmp", bytes.substr(0, 40));
  const Outcome cut = symbolicate({s.root() + "/cut.dmp"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("the minidump cannot be read"), std::string::npos) << cut.err;
  EXPECT_EQ(cut.out, "");
}

// --- The installed framework: stripped, its debug files a component of their own ----------------

TEST_F(Symbolication, TheInstalledStrippedFrameworksFramesAreNamedFromItsInstalledDebugFiles) {
  const std::string prefix = s.root() + "/prefix";
  mustRun(s, "/usr/bin/cmake", {"--install", ZCR_TEST_BINARY_DIR, "--prefix", prefix});
  const std::string installed = prefix + "/lib/ZeltoCrashReporter.framework";
  const std::string library = installed + "/Versions/A/ZeltoCrashReporter";
  const std::string built = std::string(ZCR_TEST_FRAMEWORK_DIR) + "/Versions/A/ZeltoCrashReporter";
  ASSERT_FALSE(symbolicate::readElfFacts(library)->hasDebugInfo);
  EXPECT_FALSE(fs::exists(prefix + "/lib/debug")) << "the debug files are not installed by default";
  ASSERT_TRUE(fs::is_regular_file(prefix + "/bin/zcr-symbolicate"));
  EXPECT_FALSE(symbolicate::readElfFacts(prefix + "/bin/zcr-symbolicate")->hasDebugInfo);
  mustRun(s, "/usr/bin/cmake",
          {"--install", ZCR_TEST_BINARY_DIR, "--prefix", prefix, "--component", "debug"});
  const std::string id = buildIdOf(library);
  ASSERT_EQ(id, buildIdOf(built));
  const std::string debug =
      prefix + "/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  ASSERT_TRUE(symbolicate::readElfFacts(debug)->hasDebugInfo);

  // The host takes the installed framework.
  fs::remove_all(s.framework());
  mustRun(s, "/bin/cp", {"-a", installed, s.framework()});
  zcrtest::setPreferenceServer(s, zcrtest::HttpServer::unusedUrl());
  const std::string report = terminationReport();
  ASSERT_FALSE(report.empty());
  // The report names the framework by the path the loader took (through the run path).
  const std::string suffix = "/ZeltoCrashReporter.framework/Versions/A/ZeltoCrashReporter";
  std::string embedded;
  for (const auto& line : Scenario::lines(report)) {
    if (line.rfind("0x", 0) == 0 && line.ends_with(suffix)) {
      embedded = line.substr(line.rfind("   ") + 3);
    }
  }
  ASSERT_FALSE(embedded.empty());
  EXPECT_TRUE(fs::equivalent(embedded, s.frameworkA() + "/ZeltoCrashReporter"));

  const Outcome without = symbolicate({"--json", report});
  EXPECT_EQ(without.status, 2);
  // (The whole id when the capture wrote its image record, else its first 16 bytes.)
  EXPECT_NE(without.err.find("no debug file with the build id " + id.substr(0, 32)),
            std::string::npos)
      << without.err;
  EXPECT_NE(without.err.find(" for " + embedded + ": its "), std::string::npos) << without.err;

  const Outcome outcome = symbolicate({"--json", "--debug-dir", prefix + "/lib/debug", report});
  const nlohmann::json result = json(outcome);
  // The dispatch thread's frames, among others, lie in the framework.
  EXPECT_GE(expectFramesAsAddr2line(s, result, embedded, built), 3u);
  EXPECT_EQ(outcome.err.find(id.substr(0, 32)), std::string::npos) << outcome.err;
}

// --- What cannot be named is left as it was ----------------------------------------------------

TEST_F(Symbolication, MissingAndMismatchedDebugFilesLeaveTheFramesAsTheyWereAndSaySo) {
  ASSERT_NO_FATAL_FAILURE(stripHost());
  const std::string report = terminationReport();
  ASSERT_FALSE(report.empty());
  const std::string original = Scenario::read(report).value_or("");
  const std::string id = buildIdOf(kUnstrippedHost);
  const std::string hostFrames = " fault_host ";

  // Another program's debug file under the host's build id (and nothing else for the host).
  const std::string wrong = s.root() + "/wrong";
  const std::string other =
      splitDebugFile(s, std::string(ZCR_TEST_HOST_DIR) + "/plain_host", wrong);
  const std::string planted =
      wrong + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  fs::create_directories(fs::path(planted).parent_path());
  fs::rename(other, planted);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"no debug folder", {report}, {"no debug file with the build id " + id.substr(0, 32)}},
      {"an empty folder",
       {"--debug-dir", s.root() + "/nothing", report},
       {"no debug file with the build id " + id.substr(0, 32)}},
      {"a file of another build id",
       {"--debug-dir", wrong, report},
       {"not used: " + planted + " has the build id " + buildIdOf(planted) + ", not " +
            id.substr(0, 32) + " of " + s.executable(),
        "no debug file with the build id " + id.substr(0, 32)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = symbolicate(c.args);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    for (const auto& message : c.said) {
      EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
    }
    // The host's frame lines are exactly as the report had them: no line is claimed.
    std::istringstream before(original), after(outcome.out);
    std::vector<std::string> was, is;
    for (std::string line; std::getline(before, line);) {
      if (line.find(hostFrames) != std::string::npos) was.push_back(line);
    }
    for (std::string line; std::getline(after, line);) {
      if (line.find(hostFrames) != std::string::npos) is.push_back(line);
    }
    EXPECT_FALSE(was.empty());
    EXPECT_EQ(is, was);
  }

  // An image record whose whole id disagrees with the report's 16 bytes is not believed.
  writeImageRecord(report);
  std::string record = Scenario::read(report.substr(0, report.rfind('.')) + ".images.json").value();
  const size_t at = record.find(id);
  ASSERT_NE(at, std::string::npos);
  record.replace(at, 2, id[0] == 'f' ? "0f" : "f0");
  Scenario::writeFile(report.substr(0, report.rfind('.')) + ".images.json", record);
  const Outcome disbelieved = symbolicate({"--json", "--debug-dir", debugDir(), report});
  EXPECT_NE(disbelieved.err.find("which the report's " + id.substr(0, 32) + " does not begin"),
            std::string::npos)
      << disbelieved.err;
  // The report's own 16 bytes still find the right file in the folder.
  EXPECT_GE(expectFramesAsAddr2line(s, json(disbelieved), s.executable(), kUnstrippedHost), 3u);
}

TEST_F(Symbolication, ReportsCutShortOrOfAnotherLayoutGetClearMessagesAndNoClaims) {
  ASSERT_NO_FATAL_FAILURE(stripHost());
  const std::string report = terminationReport();
  ASSERT_FALSE(report.empty());
  const std::string text = Scenario::read(report).value_or("");
  const size_t images = text.find("Binary Images:\n");
  ASSERT_NE(images, std::string::npos);
  const size_t secondImage = text.find('\n', images + 15) + 1;  // after the host's own line
  const std::string folder = s.root() + "/inputs";

  struct Case {
    const char* name;
    std::string content;  // written to folder/<name>; "" with `path` set: use `path` as is
    int status;
    std::string said;
    std::string path = {};
  };
  const std::vector<Case> cases = {
      {"cut in the thread sections", text.substr(0, images / 2), 2,
       "the report ends before its Binary Images section"},
      {"cut inside an image line", text.substr(0, secondImage + 20), 2,
       "line(s) of the Binary Images section cannot be read"},
      {"empty", "", 1, "not a crash report of this library's layout: it is empty"},
      {"JSON", "{\"app_name\":\"x\",\"threads\":[]}\n", 1,
       "not a crash report of this library's layout"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10) +
           std::string(4000, '\xff'),
       1, "not a crash report of this library's layout"},
      {"header only", "Process:      x [1]\nPath:      /x\n", 1,
       "it has neither thread sections nor a Binary Images section"},
      {"minidump", std::string("MDMP\x93\xa7\0\0", 8), 1,
       "the minidump cannot be read: it ends within its header"},
      {"no such file", "", 1, ": no such file", folder + "/absent"},
      {"a folder", "", 1, ": cannot be read", folder},
  };
  fs::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path.empty() ? folder + "/" + c.name : c.path;
    if (c.path.empty()) Scenario::writeFile(path, c.content);
    const Outcome outcome = symbolicate({"--debug-dir", debugDir(), path});
    ASSERT_TRUE(outcome.exited) << "the tool crashed: signal " << outcome.signal << outcome.err;
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
    if (c.status == 1) {
      EXPECT_EQ(outcome.out, "");
    } else {
      // Only frames of images whose line is whole may be named; the host's line is whole in
      // the second case, so its frames are, and none is named in the first.
      const bool hostImageKnown = std::string(c.name) == "cut inside an image line";
      EXPECT_EQ(outcome.out.find(" (fault_host.cpp:") != std::string::npos, hostImageKnown)
          << outcome.out;
      if (!hostImageKnown) {
        EXPECT_EQ(outcome.out, c.content);
      }
    }
  }
  // A report that gained carriage returns on its way (a mail, another system) is read the same,
  // and its lines keep them.
  std::string crlf;
  for (const auto& line : Scenario::lines(report)) crlf += line + "\r\n";
  Scenario::writeFile(folder + "/crlf", crlf);
  const Outcome withReturns = symbolicate({"--debug-dir", debugDir(), folder + "/crlf"});
  EXPECT_TRUE(withReturns.exited);
  EXPECT_NE(withReturns.out.find(" (fault_host.cpp:"), std::string::npos) << withReturns.out;
  std::istringstream returned(withReturns.out);
  for (std::string line; std::getline(returned, line);) {
    EXPECT_TRUE(line.ends_with("\r")) << line;
  }

  // Usage mistakes; a --debug-dir without its folder is named as such.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"--debug-dir"},
                                                                {"--debug-dir=", report},
                                                                {"--debug-dir", "--json", report},
                                                                {"--bogus", report},
                                                                {report, report}}) {
    const Outcome outcome = symbolicate(args);
    EXPECT_EQ(outcome.status, 1) << zcrtest::joined(args);
    EXPECT_NE(outcome.err.find("usage: zcr-symbolicate"), std::string::npos) << outcome.err;
    const bool noFolder = !args.empty() && args[0].starts_with("--debug-dir");
    EXPECT_EQ(outcome.err.find("--debug-dir needs a folder") != std::string::npos, noFolder)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("unknown option") != std::string::npos,
              args.size() == 2 && args[0] == "--bogus")
        << outcome.err;
  }
}

// --- The public parser of the layout reads every frame line of the output ------------------------

TEST_F(Symbolication, ThePublicParserReadsEveryFrameLineInlinedCallsIncluded) {
  ASSERT_NO_FATAL_FAILURE(stripHost());
  const std::string report = terminationReport();
  ASSERT_FALSE(report.empty());
  // The framework's frames have inlined calls (the build tree's framework has its debug files).
  const Outcome outcome = symbolicate({"--debug-dir", debugDir(), report});
  ASSERT_TRUE(outcome.exited);
  EXPECT_NE(outcome.out.find("[inlined] "), std::string::npos) << outcome.out;
  const std::string output = s.root() + "/symbolicated.txt";
  Scenario::writeFile(output, outcome.out);

  // Every line from the first thread section to the image list that starts with a number.
  std::vector<std::string> frames;
  bool inThreads = false;
  std::istringstream in(outcome.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Thread 0", 0) == 0) inThreads = true;
    if (line == "Binary Images:") break;
    if (inThreads && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      frames.push_back(line);
    }
  }
  ASSERT_GT(frames.size(), 10u);
  const Outcome parsed = s.runProgram(
      "/usr/bin/node",
      {std::string(ZCR_TEST_SOURCE_DIR) + "/tests/tools/parse_frames.mjs",
       std::string(ZCR_NODE_MODULES) + "/@electron/symbolicate-mac/parsing.js", output},
      {}, 60s);
  ASSERT_TRUE(parsed.exited && parsed.status == 0) << parsed.out << parsed.err;
  std::vector<nlohmann::json> answers;
  std::istringstream lines(parsed.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(answers.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]);
    ASSERT_TRUE(answers[i].is_object()) << "the parser did not read the line";
    const std::string address = frames[i].substr(frames[i].find(" 0x") + 3, 16);
    EXPECT_EQ(answers[i]["address"].get<uint64_t>(), hexValue(address));
    EXPECT_NE(frames[i].find(answers[i]["libraryId"].get<std::string>()), std::string::npos);
  }
}

}  // namespace
