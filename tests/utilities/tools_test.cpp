// The tool classes: the sampler's command runner and sample file, and the address symbolizer,
// in this process and in a host that uses the framework's shared object (also as an ordinary
// user when the tests run as root).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "tests/support/Scenario.h"
#include "utilities/source/AddressToString.h"
#include "utilities/source/SpinDumpGenerator.h"

using namespace std::chrono_literals;
using zcrtest::Scenario;

// Functions for the symbolizer to name: one of external linkage, one local.
extern "C" __attribute__((noinline, used)) int zcrAddressProbe(int x) { return x * 3 + 1; }

namespace {

__attribute__((noinline, used)) int localAddressProbe(int x) { return x * 5 + 2; }

struct User {
  uid_t uid;
  gid_t gid;
};

// An unprivileged account to run a host as, when the tests themselves run as root.
std::optional<User> unprivilegedUser() {
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0 || access("/usr/bin/setpriv", X_OK) != 0) return {};
  return User{entry->pw_uid, entry->pw_gid};
}

// Opens the scenario to `user`: it may enter the root and write in the home and working folders.
void handOver(const Scenario& scenario, const User& user) {
  ASSERT_EQ(chmod(scenario.root().c_str(), 0755), 0);
  for (const auto& folder : {scenario.home(), scenario.work()}) {
    ASSERT_EQ(chown(folder.c_str(), user.uid, user.gid), 0);
  }
}

std::vector<std::string> asUser(const User& user, const Scenario& scenario,
                                const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--reuid=" + std::to_string(user.uid),
                                  "--regid=" + std::to_string(user.gid), "--clear-groups", "--",
                                  scenario.executable()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SpinDumpGenerator, RunCommandReturnsTheOutputOfAFinishedCommand) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/bin/echo", {"a  b", "c"}, "a  b c\n"},
      {"/usr/bin/printf", {"h\xc3\xa9\\n"}, "h\xc3\xa9\n"},
      {"/bin/true", {}, ""},
      {"/usr/bin/printf", {"\\377"}, std::nullopt},      // not UTF-8
      {"/usr/bin/printf", {"\\355\\240\\200"}, std::nullopt},  // a surrogate
      {"/nonexistent/tool", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.args.empty() ? "" : c.args[0]));
    SpinDumpGenerator generator;
    EXPECT_EQ(generator.runCommand(c.path, c.args), c.expected);
  }
}

TEST(SpinDumpGenerator, SecondRunCommandOnlyInterruptsTheFirst) {
  Scenario scenario;
  const std::string marker = scenario.root() + "/second-ran";

  // After a finished command: the empty string at once, and nothing new runs.
  SpinDumpGenerator finished;
  ASSERT_EQ(finished.runCommand("/bin/echo", {"one"}), "one\n");
  EXPECT_EQ(finished.runCommand("/bin/sh", {"-c", ": > \"$0\"", marker}), "");
  EXPECT_FALSE(Scenario::exists(marker));

  // While the first still runs on another thread: the second call stops it.
  SpinDumpGenerator running;
  const std::string started = scenario.root() + "/started";
  auto first = std::async(std::launch::async, [&] {
    return running.runCommand("/bin/sh", {"-c", "echo up; : > \"$0\"; exec sleep 60", started});
  });
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(started); }, 10s));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(running.runCommand("/bin/echo", {"two"}), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the first command kept running";
  EXPECT_EQ(first.get(), "up\n");
}

TEST(SpinDumpGenerator, SampleFilePath) {
  EXPECT_EQ(spinDumpSamplePath(std::string("Studio"), 4242),
            "Library/Logs/DiagnosticReports/Studio_4242.sample");
  EXPECT_EQ(spinDumpSamplePath(std::nullopt, 4242),
            "Library/Logs/DiagnosticReports/(null)_4242.sample");
}

TEST(SpinDumpGenerator, GenerateDumpWritesASampleOfThisProcessInTheBackground) {
  ASSERT_EQ(access(kSpinDumpTool, X_OK), 0) << kSpinDumpTool << " is missing (package elfutils)";
  Scenario scenario;
  scenario.enterInProcess();
  sApplicationName = "Studio";
  const std::string pid = std::to_string(getpid());
  const std::string path =
      scenario.work() + "/Library/Logs/DiagnosticReports/Studio_" + pid + ".sample";
  // Called from a helper thread once this thread has left thread creation behind: the sampler
  // cannot unwind a thread caught on the parent's return path of clone3, which a thread on a
  // loaded machine can still sit on when the sample is taken.
  std::atomic<bool> created{false};
  std::thread caller([&] {
    while (!created) std::this_thread::yield();
    SpinDumpGenerator generator;
    generator.generateDump();  // the object goes away before the sample is taken
  });
  created = true;
  caller.join();
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(path); }, 60s));
  const std::string sample = Scenario::read(path).value_or("");
  EXPECT_TRUE(contains(sample, "TID " + pid + ":")) << sample;
  EXPECT_TRUE(contains(sample, "TestBody")) << sample;
}

// The host parks three named threads and samples itself through the shared object.
void expectHostSample(Scenario& scenario, const std::optional<User>& user) {
  ASSERT_EQ(access(kSpinDumpTool, X_OK), 0) << kSpinDumpTool << " is missing (package elfutils)";
  const std::vector<std::string> args = {"pid", "sample"};
  const auto outcome = user ? scenario.runProgram("/usr/bin/setpriv", asUser(*user, scenario, args),
                                                  {}, 60s)
                            : scenario.run(args, {}, 60s);
  ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.out << outcome.err;
  ASSERT_EQ(outcome.out.rfind("pid:", 0), 0u) << outcome.out;
  const std::string pid = outcome.out.substr(4, outcome.out.find('\n') - 4);

  const std::string folder = scenario.work() + "/Library/Logs/DiagnosticReports";
  const auto names = Scenario::list(folder);
  ASSERT_EQ(names.size(), 1u) << "no sample in " << folder << "; the host said: " << outcome.err;
  EXPECT_TRUE(names[0].size() > pid.size() + 8 &&
              names[0].ends_with("_" + pid + ".sample")) << names[0];
  const std::string sample = Scenario::read(folder + "/" + names[0]).value_or("");
  EXPECT_GE(count(sample, "\nTID "), 3u) << sample;
  EXPECT_TRUE(contains(sample, "TID " + pid + ":")) << sample;
  for (const char* name : {"zcr_parked_alpha", "zcr_parked_beta", "zcr_parked_gamma"}) {
    EXPECT_TRUE(contains(sample, name)) << name << " missing from\n" << sample;
  }
  if (user) {
    struct stat info {};
    ASSERT_EQ(stat((folder + "/" + names[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user->uid);
  }
}

TEST(SpinDumpGenerator, HostSampleHoldsEveryThreadsStack) {
  Scenario scenario("sampler_host");
  expectHostSample(scenario, std::nullopt);
}

TEST(SpinDumpGenerator, HostSampleAsAnOrdinaryUser) {
  if (getuid() != 0) GTEST_SKIP() << "the tests already run as an ordinary user";
  const auto user = unprivilegedUser();
  if (!user) GTEST_SKIP() << "no unprivileged user (nobody) and setpriv to run a host as";
  Scenario scenario("sampler_host");
  handOver(scenario, *user);
  expectHostSample(scenario, user);
}

TEST(AddressToString, AnswersForProcessesItMayInspect) {
  EXPECT_NE(AddressToString::addressToStringWithPid(-1), nullptr);
  EXPECT_NE(AddressToString::addressToStringWithPid(getpid()), nullptr);

  // A child of our own may be inspected under every ptrace policy but the admin-only one.
  Scenario scenario;
  const pid_t child = scenario.startProgram("/bin/sleep", {"30"});
  ASSERT_GT(child, 0);
  EXPECT_NE(AddressToString::addressToStringWithPid(child), nullptr);

  // No process, or none that a pid names.
  pid_t unused = 4194303;
  while (unused > 2 && !(kill(unused, 0) == -1 && errno == ESRCH)) --unused;
  for (int pid : {0, -2, static_cast<int>(unused)}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(AddressToString::addressToStringWithPid(pid), nullptr);
  }
}

// This process through the symbol index, another (a forked copy, whose code lies at the same
// addresses) through libdwfl: both name a function from anywhere inside it, a local one too, and
// nothing where no code is.
TEST(AddressToString, NamesTheSymbolAtAnAddressOfThisProcessAndOfAnother) {
  const auto inside = [](const void* function) {
    return static_cast<const void*>(static_cast<const char*>(function) + 3);
  };
  const void* exported = inside(reinterpret_cast<const void*>(&zcrAddressProbe));
  const void* local = inside(reinterpret_cast<const void*>(&localAddressProbe));
  const int data = 0;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  for (int pid : {-1, static_cast<int>(child)}) {
    SCOPED_TRACE(pid);
    const auto symbolizer = AddressToString::addressToStringWithPid(pid);
    ASSERT_NE(symbolizer, nullptr);
    EXPECT_EQ(symbolizer->symbolForAddress(exported), "zcrAddressProbe");
    EXPECT_EQ(symbolizer->symbolForAddress(local), "_ZN12_GLOBAL__N_117localAddressProbeEi");
    EXPECT_EQ(symbolizer->symbolForAddress(nullptr), "unknown");
    EXPECT_EQ(symbolizer->symbolForAddress(&data), "unknown");  // a stack address
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(AddressToString, RefusesAProcessItMayNotInspect) {
  if (getuid() != 0) {
    struct stat init {};
    if (stat("/proc/1", &init) != 0 || init.st_uid == getuid()) {
      GTEST_SKIP() << "no process of another user to ask for";
    }
    EXPECT_EQ(AddressToString::addressToStringWithPid(1), nullptr);
    return;
  }
  const auto user = unprivilegedUser();
  if (!user) GTEST_SKIP() << "no unprivileged user (nobody) and setpriv to run a host as";
  // An ordinary user's host may not inspect this root process, but still answers for itself.
  Scenario scenario("sampler_host");
  handOver(scenario, *user);
  const auto outcome = scenario.runProgram(
      "/usr/bin/setpriv",
      asUser(*user, scenario, {"inspect:" + std::to_string(getpid()), "inspect:-1", "symbol"}));
  ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "inspect:0\ninspect:1\nsymbol:zcr_parked_alpha\n");
}

}  // namespace
