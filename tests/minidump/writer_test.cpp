// The minidump writer against the readers that take its files: Breakpad's minidump_stackwalk and
// minidump_dump (from the npm package "minidump", which the test fixture installs into the build)
// and LLDB 14, on a process held with ptrace as CrashHandler holds a crashed host; and its own
// records read back where only they show a fault (bounds, text, failing output).
#include "minidump/Writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/MinidumpReaders.h"
#include "tests/support/MinidumpTarget.h"
#include "tests/support/Shell.h"
#include "tests/support/TemporaryFolder.h"

extern "C" const char __ehdr_start;
int gWritable = 1;  // in the test program's data

namespace {

namespace fs = std::filesystem;

const std::string kTarget = ZCR_MINIDUMP_TARGET;
const std::string kTools = zcrtest::kMinidumpTools;
using zcrtest::buildIdOf;
using zcrtest::Dump;
using zcrtest::symbolsFolder;
using zcrtest::walkedThreads;

class MinidumpWriter : public ::testing::Test {
 protected:
  zcrtest::TemporaryFolder folder_{"minidump"};
  std::string dumpPath_ = folder_.path() + "/target.dmp";
};

TEST_F(MinidumpWriter, BreakpadReadsThreadsFaultModulesAndLines) {
  zcrtest::MinidumpTarget target(kTarget, 8);
  target.stop(true);
  ASSERT_TRUE(target.writeTo(dumpPath_));

  const std::string walk =
      zcrtest::shellOutput(kTools + "/minidump_stackwalk '" + dumpPath_ + "' '" +
                           symbolsFolder(folder_.path(), target.modulePaths()) + "' 2>&1");
  SCOPED_TRACE(walk);
  EXPECT_NE(walk.find("Operating system: Linux"), std::string::npos);
  EXPECT_NE(walk.find("CPU: amd64"), std::string::npos);
  EXPECT_NE(walk.find("Crash reason:  SIGSEGV"), std::string::npos);
  EXPECT_NE(walk.find("Crash address: 0x10"), std::string::npos);
  // Every thread, the crashed one with the faulting function at its source line.
  const auto threads = walkedThreads(walk);
  EXPECT_EQ(threads.size(), target.threads().size());
  const auto crashed = threads.find("crashed");
  ASSERT_NE(crashed, threads.end());
  ASSERT_GE(crashed->second.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(crashed->second[0], std::regex("minidump_target!faultingFunction "
                                                      "\\[minidump_target\\.cpp : [0-9]+ .*")))
      << crashed->second[0];
  EXPECT_EQ(crashed->second[1].rfind("minidump_target!faultingThread [", 0), 0u);
  // The parked threads unwind through their frames from the stacks the dump holds.
  size_t parked = 0;
  for (const auto& [name, frames] : threads) {
    if (frames.size() >= 8 && frames[1].rfind("minidump_target!parkHere [", 0) == 0 &&
        frames[7].rfind("minidump_target!parkedThread [", 0) == 0)
      ++parked;
  }
  EXPECT_EQ(parked, 8u);

  // Every module with its whole build id, as readelf shows it.
  const auto ids = zcrtest::codeIdentifiers(dumpPath_);
  ASSERT_EQ(ids.size(), target.modulePaths().size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& path = target.modulePaths()[i];
    ASSERT_FALSE(buildIdOf(path).empty()) << path;
    EXPECT_EQ(ids[i], buildIdOf(path)) << path;
  }
  const std::string raw = zcrtest::shellOutput(kTools + "/minidump_dump '" + dumpPath_ + "' 2>&1");
  EXPECT_NE(raw.find("MD_LINUX_MAPS"), std::string::npos);
}

TEST_F(MinidumpWriter, LldbReadsThreadsFramesAndBuildIds) {
  zcrtest::MinidumpTarget target(kTarget, 8);
  target.stop(true);
  ASSERT_TRUE(target.writeTo(dumpPath_));
  const std::string lldb = zcrtest::shellOutput(
      "timeout 90 lldb-14 --batch --no-lldbinit -o 'target create --core \"" + dumpPath_ + "\" \"" +
      kTarget + "\"' -o 'thread list' -o 'bt' -o 'image list' 2>&1");
  SCOPED_TRACE(lldb);
  static const std::regex kThread("\n[ *] thread #[0-9]+: tid = ([0-9]+)");
  std::set<uint32_t> tids;
  for (std::sregex_iterator it(lldb.begin(), lldb.end(), kThread), end; it != end; ++it)
    tids.insert(static_cast<uint32_t>(std::stoul((*it)[1].str())));
  std::set<uint32_t> expected;
  for (const auto& thread : target.threads()) expected.insert(thread.tid);
  EXPECT_EQ(tids, expected);
  static const std::regex kFault("frame #0: 0x[0-9a-f]+ minidump_target`[^\n]*faultingFunction");
  EXPECT_TRUE(std::regex_search(lldb, kFault));
  EXPECT_NE(lldb.find("faultingThread"), std::string::npos);
  std::string upper = lldb;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& path : target.modulePaths()) {
    std::string id = buildIdOf(path);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // LLDB shows the id in groups; compare its digits.
    const std::string image = path.substr(path.rfind('/') + 1);
    static const std::regex kImage("\\[ *[0-9]+\\] ([0-9A-F-]+) [^\n]*");
    bool found = false;
    for (std::sregex_iterator it(upper.begin(), upper.end(), kImage), end; it != end; ++it) {
      std::string digits = (*it)[1].str();
      digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
      found = found || digits == id;
    }
    EXPECT_TRUE(found) << path << " " << id;
  }
}

}  // namespace

namespace {

// The whole file and the main thread's stack hold nothing of the environment, whose strings the
// kernel put at the top of that stack.
TEST_F(MinidumpWriter, KeepsTheEnvironmentOut) {
  const std::string secret = "zcr-secret-" + std::to_string(getpid()) + "-token";
  zcrtest::MinidumpTarget target(kTarget, 2, 0, {"ZCR_MINIDUMP_SECRET=" + secret});
  target.stop(true);
  ASSERT_TRUE(target.writeTo(dumpPath_));
  const Dump dump(dumpPath_);
  EXPECT_EQ(dump.bytes().find(secret), std::string::npos);
  std::string wide;
  for (char c : secret) wide += std::string{c, '\0'};
  EXPECT_EQ(dump.bytes().find(wide), std::string::npos);
  // The main thread's stack is there all the same, up to its frames' end.
  bool mainStack = false;
  for (const auto& thread : dump.threads()) {
    if (thread.id == static_cast<uint32_t>(target.pid())) mainStack = thread.stack.memory.size > 0;
  }
  EXPECT_TRUE(mainStack);
}

// Each stack starts at its stack pointer less the red zone and ends at the first of the bound
// and the thread's control block; a thread with a deep stack keeps its innermost part.
TEST_F(MinidumpWriter, BoundsEachStack) {
  zcrtest::MinidumpTarget target(kTarget, 3, 1024);
  target.stop(false);
  ASSERT_TRUE(target.writeTo(dumpPath_));
  const Dump dump(dumpPath_);
  const auto threads = dump.threads();
  ASSERT_EQ(threads.size(), target.threads().size());
  bool sawBound = false;
  for (size_t i = 0; i < threads.size(); ++i) {
    const minidump::ThreadState& state = target.threads()[i];
    const minidump::Thread& thread = threads[i];
    SCOPED_TRACE(thread.id);
    ASSERT_EQ(thread.id, state.tid);
    EXPECT_EQ(thread.stack.start, state.context.rsp - minidump::kRedZoneBytes);
    const uint64_t end = thread.stack.start + thread.stack.memory.size;
    EXPECT_LE(end, state.context.rsp + minidump::kMaxStackBytes);
    if (state.tid != static_cast<uint32_t>(target.pid())) {
      EXPECT_LE(end, state.threadPointer);
    }
    sawBound = sawBound || end == state.context.rsp + minidump::kMaxStackBytes;
    // The bytes are the thread's own: its stack pointer's first word is what the process holds.
    uint64_t word = 0, held = 0;
    std::memcpy(&word, dump.bytes().data() + thread.stack.memory.rva + minidump::kRedZoneBytes,
                sizeof word);
    iovec local{&held, sizeof held};
    iovec remote{reinterpret_cast<void*>(state.context.rsp), sizeof held};
    ASSERT_EQ(process_vm_readv(target.pid(), &local, 1, &remote, 1, 0), 8);
    EXPECT_EQ(word, held);
  }
  EXPECT_TRUE(sawBound);  // the deep thread
  EXPECT_LT(dump.bytes().size(), 4u * minidump::kMaxStackBytes + 512 * 1024);
}

// The loader's debug record lists each module the loader holds, the main program first under its
// empty name.
TEST_F(MinidumpWriter, ListsTheLoadersLinkMap) {
  zcrtest::MinidumpTarget target(kTarget, 1);
  target.stop(false);
  ASSERT_TRUE(target.writeTo(dumpPath_));
  const Dump dump(dumpPath_);
  const minidump::Location stream = dump.stream(minidump::kLinuxDsoDebug);
  ASSERT_EQ(stream.size, sizeof(minidump::Debug));
  const auto debug = dump.at<minidump::Debug>(stream.rva);
  EXPECT_EQ(debug.version, 1u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < debug.count; ++i) {
    const auto map = dump.at<minidump::LinkMap>(debug.mapRva + i * sizeof(minidump::LinkMap));
    names.push_back(dump.text(map.nameRva));
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "");
  // The loader names a library by the path it opened, which may be a link to the mapped file.
  std::set<std::string> files;
  for (const std::string& name : names) {
    std::error_code error;
    if (!name.empty()) files.insert(fs::canonical(name, error).string());
  }
  for (const std::string& path : target.modulePaths()) {
    if (path == kTarget) continue;
    EXPECT_EQ(files.count(fs::canonical(path).string()), 1u) << path;
  }
}

// The own process dumped with no threads: names that are not UTF-8 are repaired, characters
// beyond the basic plane are kept as surrogate pairs, and a module's extent is that of its
// loaded segments.
TEST(MinidumpWriterInProcess, WritesModuleNamesAsValidText) {
  zcrtest::TemporaryFolder folder("minidump");
  const std::string path = folder.path() + "/self.dmp";
  const auto header = reinterpret_cast<uintptr_t>(&__ehdr_start);
  const struct {
    const char* given;
    const char* read;
  } kCases[] = {
      {"/opt/app/plain", "/opt/app/plain"},
      {"/opt/bad\xff\xfename", "/opt/bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
      {"/opt/cut\xE2\x82", "/opt/cut\xEF\xBF\xBD"},
      {"/opt/\xF0\x9F\x93\xA6pkg", "/opt/\xF0\x9F\x93\xA6pkg"},
  };
  std::vector<minidump::ModuleInput> modules;
  for (const auto& c : kCases) modules.push_back({header, c.given});
  minidump::ProcessInput input;
  input.pid = getpid();
  input.modules = modules.data();
  input.moduleCount = modules.size();
  std::vector<uint8_t> scratch(minidump::scratchSize(0, modules.size()));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(minidump::writeMinidump(fd, input, scratch.data(), scratch.size()));
  close(fd);
  const Dump dump(path);
  const auto names = dump.moduleNames();
  ASSERT_EQ(names.size(), std::size(kCases));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], kCases[i].read) << i;
  const minidump::Location list = dump.stream(minidump::kModuleListStream);
  const auto module = dump.at<minidump::Module>(list.rva + 4);
  EXPECT_EQ(module.base, header);
  // This test program's extent covers its own code and data.
  EXPECT_GT(module.base + module.size, reinterpret_cast<uintptr_t>(&kTarget));
  EXPECT_GT(module.base + module.size, reinterpret_cast<uintptr_t>(&gWritable));
  EXPECT_EQ(module.size % 4096, 0u);
}

// A write that fails, or scratch memory too small, is answered as a failure.
TEST(MinidumpWriterInProcess, ReportsWhatCannotBeWritten) {
  minidump::ProcessInput input;
  input.pid = getpid();
  std::vector<uint8_t> scratch(minidump::scratchSize(0, 0));
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(minidump::writeMinidump(full, input, scratch.data(), scratch.size()));
  close(full);
  zcrtest::TemporaryFolder folder("minidump");
  const std::string path = folder.path() + "/small.dmp";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_FALSE(minidump::writeMinidump(fd, input, scratch.data(), scratch.size() - 1));
  close(fd);
  EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
