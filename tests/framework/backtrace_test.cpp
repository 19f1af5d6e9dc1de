/*
 * Checks the text of single stack frames, and the thread sections of a crash report, against what
 * dladdr and c++filt say of the same addresses. The FrameText tests format addresses directly and
 * need no report. The Section tests park helper threads in a known state, suspend them, have
 * zeltoCrashReporter_write_backtrace add them to a report, then read the file back. A helper's
 * constructor waits until its thread is in place, and a suspended thread must be resumed before
 * the helper's destructor joins it, or the join would not return.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "ZeltoCrashReporterFramework/Backtrace.h"
#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/CrashReport.h"
#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"
#include "platform/images/Symbols.h"
#include "platform/storage/Files.h"
#include "platform/threads/Stack.h"
#include "platform/threads/Threads.h"
#include "tests/support/EarlyHome.h"
#include "tests/support/LoadedSegments.h"
#include "tests/support/Shell.h"

using namespace std::chrono_literals;

namespace {

// Leaves formatFrame's last argument at its default, so the address itself is looked up and not
// the byte before it.
std::string frameText(int number, const void* address) {
  char line[1024];
  platform::formatFrame(line, sizeof line, number, address);
  return line;
}

// The command's output without its final newlines.
std::string run(const std::string& command) {
  std::string out = zcrtest::shellOutput(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Waits (at most 10 s) until thread `id` of this process sleeps in the kernel: the threads below
// run straight into their blocking call, so a sleeping one is inside it.
void awaitSleeping(uint32_t id) {
  const std::string path = "/proc/self/task/" + std::to_string(id) + "/stat";
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    // A file that cannot be read gives empty text, which counts as not yet asleep and is tried
    // again until the deadline.
    const std::string stat = platform::readFile(path).value_or("");
    // The thread name stands in parentheses and may itself hold a ')', so the last one is taken:
    // in "7 (a) b) S 1" the state is the S after the second.
    const auto name = stat.rfind(')');
    if (name != std::string::npos && stat.compare(name, 3, ") S") == 0) return;
  }
  // Records a failure but does not stop the caller, so the test still goes on with a thread that
  // may not be blocked.
  ADD_FAILURE() << "thread " << id << " never blocked";
}

// A thread waiting in std::condition_variable::wait until released.
struct Waiting {
  std::mutex mutex;
  std::condition_variable condition;
  bool released = false;
  std::atomic<uint32_t> id{0};
  // Declared last because the thread starts during member initialization and uses every member
  // above it.
  std::thread thread{[this] {
    std::unique_lock lock(mutex);
    // Published with the mutex already held, so a sleep seen after this is the condition's wait
    // and not the lock.
    id = platform::currentThreadId();
    condition.wait(lock, [this] { return released; });
  }};
  Waiting() {
    while (id == 0) std::this_thread::yield();
    awaitSleeping(id);
  }
  ~Waiting() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex so that it cannot fall between the waiter's check and its sleep, which
      // would lose the notification.
      released = true;
    }
    condition.notify_all();
    thread.join();
  }
};

// A thread blocked in std::thread::join, a function of the C++ library with a mangled name.
struct Joining {
  std::atomic<bool> release{false};
  std::thread inner{[this] {
    while (!release) std::this_thread::sleep_for(1ms);
  }};
  std::atomic<uint32_t> id{0};
  // Must follow the inner thread, which it joins. An id of 0 means that it has not started yet.
  std::thread outer{[this] {
    id = platform::currentThreadId();
    inner.join();
  }};
  Joining() {
    while (id == 0) std::this_thread::yield();
    awaitSleeping(id);
  }
  ~Joining() {
    release = true;
    // Only the outer thread is joined here. It has joined the inner one by then, so neither is
    // still joinable when destroyed, which would end the process.
    outer.join();
  }
};

// A thread spinning in code that lies in no loaded image.
struct Anonymous {
  std::atomic<uint8_t> gate[2] = {};  // [0]: released, [1]: the spinning code has been entered
  std::atomic<uint32_t> id{0};
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::thread thread;
  Anonymous() {
    // The machine code reaches the second flag as the byte at offset 1, so the two atomics must be
    // plain adjacent bytes.
    static_assert(sizeof gate == 2);
    // movb $1, 1(%rdi); loop: cmpb $0, (%rdi); je loop; ret
    const unsigned char code[] = {0xC6, 0x47, 0x01, 0x01, 0x80, 0x3F, 0x00, 0x74, 0xFB, 0xC3};
    // The bytes are x86-64 and take the gate's address in rdi. The jump's 0xFB is -5, counted from
    // the end of the je at offset 9, so it lands on offset 4, the cmpb.
    std::memcpy(page, code, sizeof code);
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
    // Started here and not in a member initializer, because the page must be filled and executable
    // first.
    thread = std::thread([this] {
      id = platform::currentThreadId();
      reinterpret_cast<void (*)(std::atomic<uint8_t>*)>(page)(gate);
    });
    // Once the flag is up the thread runs nothing but the loop until released.
    while (gate[1] == 0) std::this_thread::yield();
  }
  ~Anonymous() {
    gate[0] = 1;
    thread.join();
    // Only after the join, since the thread runs from this page until it returns.
    munmap(page, 4096);
  }
};

class Section : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
    platform::prepareStackCapture();
    dispatchThread = platform::currentThreadId();
    // Named after the running test, so that the tests do not read each other's reports.
    report = zcrtest::earlyHome() + "/report-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    signal_report.report_path = report;
    beginReportWriting();
    ASSERT_TRUE(startReportAfresh({"Process:      x"}));
  }
  // The report as published at its end.
  std::string content() {
    // A test may call this more than once; the report is ended only while there is one to end. It
    // reads the fixture's own path, even if a test has pointed signal_report elsewhere.
    if (reportFileExists()) {
      EXPECT_TRUE(endReportWriting());
    }
    return platform::readFile(report).value_or("");
  }
  std::string report;
};

// Captures the number, the image and the symbol. The image is matched lazily, up to 1 + 34 = 35
// characters, so its padding stays out of the group.
const std::regex kFrameLine(R"((\d+) +(\S.{0,34}?) +0x[0-9a-f]{16} (.+) \+ \d+)");

}  // namespace

TEST(FrameText, NamesImageSymbolAndOffset) {
  const char* libcSymbol = nullptr;
  // Three bytes into the function, so that the offset printed is not zero and the symbol's start
  // differs from the address.
  auto* inLibc = reinterpret_cast<const char*>(&getpid) + 3;
  Dl_info info{};
  ASSERT_NE(dladdr(inLibc, &info), 0);
  // Taken from dladdr and not written as "getpid", since one address can have several names.
  libcSymbol = info.dli_sname;
  char expected[256];
  std::snprintf(expected, sizeof expected, "3   %-35s 0x%016lx %s + %lu", "libc.so.6",
                reinterpret_cast<unsigned long>(inLibc), libcSymbol,
                static_cast<unsigned long>(inLibc - static_cast<const char*>(info.dli_saddr)));
  EXPECT_EQ(frameText(3, inLibc), expected);

  // In no image the symbol is "0x0" and the offset is the whole address: 0x10 is 16.
  EXPECT_EQ(frameText(12, reinterpret_cast<void*>(0x10)),
            "12  ???                                 0x0000000000000010 0x0 + 16");

  // A function of this program that has no dynamic symbol: the image stands in for the symbol.
  auto* own = reinterpret_cast<const char*>(&frameText);
  ASSERT_NE(dladdr(own, &info), 0);
  // Without a symbol the offset counts from the image's load base. This holds while prepareSymbols
  // has not run in this process; the tables it reads may name the function.
  std::snprintf(expected, sizeof expected, "0   %-35s 0x%016lx %s + %lu", "backtrace_test",
                reinterpret_cast<unsigned long>(own), "backtrace_test",
                static_cast<unsigned long>(own - static_cast<const char*>(info.dli_fbase)));
  EXPECT_EQ(frameText(0, own), expected);
}

// The frame text as dladdr would give it.
std::string frameTextByDladdr(int number, const void* address) {
  Dl_info info{};
  char line[1024];
  const auto value = reinterpret_cast<unsigned long>(address);
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    std::snprintf(line, sizeof line, "%-4d%-35s 0x%016lx %s + %lu", number, "???", value, "0x0",
                  value);
    return line;
  }
  std::string path = info.dli_fname[0] ? info.dli_fname : program_invocation_name;
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is kept. The cut to 35
  // fits the column, and the cut name also stands in for a missing symbol below.
  std::string image = path.substr(path.rfind('/') + 1).substr(0, 35);
  if (info.dli_sname != nullptr) {
    std::snprintf(line, sizeof line, "%-4d%-35s 0x%016lx %s + %lu", number, image.c_str(), value,
                  info.dli_sname, value - reinterpret_cast<unsigned long>(info.dli_saddr));
  } else {
    std::snprintf(line, sizeof line, "%-4d%-35s 0x%016lx %s + %lu", number, image.c_str(), value,
                  image.c_str(), value - reinterpret_cast<unsigned long>(info.dli_fbase));
  }
  return line;
}

// Before the symbol tables are prepared every line is dladdr's; after, every symbol dladdr names
// is still named alike, and the prepared tables name more where it names none.
TEST(FrameText, ResolvesEveryAddressAsDladdrDoes) {
  const std::vector<const char*> addresses = zcrtest::addressesInLoadedSegments(257);
  ASSERT_GT(addresses.size(), 5000u);
  // The unprepared round must come first, as nothing here undoes prepareSymbols.
  for (bool prepared : {false, true}) {
    if (prepared) platform::prepareSymbols();
    size_t named = 0;
    size_t namedBeyond = 0;
    for (const char* address : addresses) {
      const std::string expected = frameTextByDladdr(1, address);
      const std::string line = frameText(1, address);
      Dl_info info{};
      // The whole line must match, except when the tables are prepared and dladdr finds the image
      // but no symbol. Then only the first 58 characters must: 4 for the number, 35 for the image,
      // a space and 18 for the address.
      if (!prepared || dladdr(address, &info) == 0 || info.dli_sname != nullptr) {
        ASSERT_EQ(line, expected) << prepared;
        if (expected.find(" + ") != std::string::npos && platform::symbolName(address) != nullptr)
          ++named;
      } else {
        // Image column and address as dladdr's, then a symbol of the image's own table or the
        // image.
        ASSERT_EQ(line.substr(0, 58), expected.substr(0, 58));
        if (line != expected) ++namedBeyond;
      }
    }
    // The floors keep the test from passing when hardly any address was named.
    EXPECT_GT(named, 1000u) << prepared;
    if (prepared) {
      EXPECT_GT(namedBeyond, 1000u);
    }
  }
}

TEST_F(Section, CppFramesAreDemangledAndFramesNumbered) {
  Joining waiting;
  ASSERT_TRUE(platform::suspendThread(waiting.id));
  size_t logged = zcrtest::clientLogMessages().size();
  zeltoCrashReporter_write_backtrace(waiting.id, waiting.id, true, 0);
  // Resumed before the checks below, because a failed ASSERT returns at once and the helper's
  // destructor then joins the thread.
  ASSERT_TRUE(platform::resumeThread(waiting.id));

  std::string text = content();
  const std::string heading =
      "Process:      x\nCrashed Thread:      0\n\n\nThread 0 Crashed:      \n";
  ASSERT_EQ(text.rfind(heading, 0), 0u) << text;
  // Keeps the subtraction of sizes below from wrapping around on a report with no frames.
  ASSERT_GE(text.size(), heading.size() + 2);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  std::istringstream lines(text.substr(heading.size(), text.size() - heading.size() - 2));
  std::string line;
  int number = 0;
  bool sawWait = false;
  const std::string mangled = "_ZNSt6thread4joinEv";
  const std::string readable = run("c++filt " + mangled);
  // Also catches a missing c++filt, whose empty output would otherwise be compared with the
  // frames.
  ASSERT_EQ(readable, "std::thread::join()");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kFrameLine)) << line;
    // Numbers must start at 0 and have no gaps.
    EXPECT_EQ(std::stoi(m[1]), number++);
    EXPECT_EQ(line.find("_Z"), std::string::npos) << line;
    if (m[3] == readable) sawWait = true;
  }
  EXPECT_GE(number, 3);
  EXPECT_TRUE(sawWait) << text;
  auto log = zcrtest::clientLogSince(logged);
  EXPECT_NE(std::find(log.begin(), log.end(), "[INFO] Demangling:  original: " + mangled),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "[INFO] Demangling: replacement: " + readable),
            log.end());
}

TEST_F(Section, SkippedThreadsPassTheCrashedHeadingOnAndKeepNumbers) {
  platform::ThreadId ended = 0;
  // Joined at once, so the id belongs to a thread that has ended.
  std::thread([&] { ended = platform::currentThreadId(); }).join();
  Anonymous anonymous;
  Waiting first, second;
  for (uint32_t id : {anonymous.id.load(), first.id.load(), second.id.load()}) {
    ASSERT_TRUE(platform::suspendThread(id));
  }
  size_t logged = zcrtest::clientLogMessages().size();
  zeltoCrashReporter_write_backtrace(ended, ended, true, 0);                 // cannot be captured
  zeltoCrashReporter_write_backtrace(anonymous.id, anonymous.id, false, 1);  // top frame "???"
  EXPECT_FALSE(crashedHeadingWritten);
  // The heading falls to the first thread really written, although false is passed here and true
  // was passed for the ended one. The number stays the caller's 2 and does not close the gap.
  zeltoCrashReporter_write_backtrace(first.id, first.id, false, 2);
  EXPECT_TRUE(crashedHeadingWritten);
  zeltoCrashReporter_write_backtrace(second.id, second.id, false, 3);
  for (uint32_t id : {anonymous.id.load(), first.id.load(), second.id.load()}) {
    EXPECT_TRUE(platform::resumeThread(id));
  }

  std::string text = content();
  EXPECT_EQ(
      text.rfind("Process:      x\nCrashed Thread:      2\n\n\nThread 2 Crashed:      \n0   ", 0),
      0u)
      << text;
  EXPECT_NE(text.find("\n\n\nThread 3:      \n0   "), std::string::npos) << text;
  EXPECT_EQ(text.find("Thread 1"), std::string::npos);
  EXPECT_EQ(text.find("Thread 0"), std::string::npos);
  EXPECT_EQ(text.find("???"), std::string::npos);
  auto log = zcrtest::clientLogSince(logged);
  EXPECT_NE(
      std::find(log.begin(), log.end(), "[INFO] Top stack is corrupt, it contains ??? ...Exiting!"),
      log.end());
}

TEST_F(Section, DispatchThreadItselfAndMissingReport) {
  uint32_t self = platform::currentThreadId();
  // The calling thread writes its own stack, so nothing is suspended. As the first section written
  // it gets the crashed heading despite the false.
  zeltoCrashReporter_write_backtrace(self, self, false, 1);
  EXPECT_EQ(content().rfind(
                "Process:      x\nCrashed Thread:      1\n\n\nThread 1 Crashed:      \n0   ", 0),
            0u);
  EXPECT_EQ(content().find("frameText"), std::string::npos);

  // The section above has set the flag; clearing it lets the last check show that a call without a
  // report leaves it alone.
  crashedHeadingWritten = false;
  signal_report.report_path = zcrtest::earlyHome() + "/absent.crash";
  zeltoCrashReporter_write_backtrace(self, self, true, 0);
  EXPECT_FALSE(platform::pathExists(*signal_report.report_path));
  EXPECT_FALSE(crashedHeadingWritten);
}

// A return address is named from the byte before it, as unwinders do: right after a call that
// does not return it is already the next function's first byte. The printed address, and the
// offset, are the return address's own.
TEST(FrameText, AReturnAddressIsNamedFromTheCallBeforeIt) {
  const auto start = reinterpret_cast<uintptr_t>(&getpid);
  const auto* address = reinterpret_cast<const void*>(start);
  Dl_info at{}, before{};
  ASSERT_NE(dladdr(address, &at), 0);
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(start - 1), &before), 0);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(at.dli_saddr), start) << "getpid's own first byte";
  // If both bytes belonged to the same symbol, the two ways of looking up could not be told apart.
  ASSERT_NE(before.dli_saddr, at.dli_saddr);
  const char* name = before.dli_sname != nullptr ? before.dli_sname : "libc.so.6";
  const auto base = reinterpret_cast<uintptr_t>(before.dli_sname != nullptr ? before.dli_saddr
                                                                            : before.dli_fbase);
  char expected[512];
  // The name comes from the byte before, the offset from the address itself: with the previous
  // symbol at 0x1000 and getpid at 0x1040 it is 64, not 63.
  std::snprintf(expected, sizeof expected, "1   %-35s 0x%016lx %s + %lu", "libc.so.6",
                static_cast<unsigned long>(start), name, static_cast<unsigned long>(start - base));
  char line[1024];
  // The last argument marks a return address. Building the string from the returned length checks
  // that length too.
  const size_t length = platform::formatFrame(line, sizeof line, 1, address, true);
  EXPECT_EQ(std::string(line, length), expected);
  // The first frame is the interrupted instruction itself.
  EXPECT_EQ(frameText(0, address), frameTextByDladdr(0, address));
  EXPECT_NE(frameText(0, address).find(std::string(" ") + at.dli_sname + " + 0"), std::string::npos)
      << frameText(0, address);
}
