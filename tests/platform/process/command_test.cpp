// The child-process runner: output capture, the held start for tracing tools, signal state, and
// interrupts that never outlive the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/process/Command.h"

namespace {

std::string runHeld(const std::string& path, const std::vector<std::string>& args, bool held,
                    pid_t* pid = nullptr) {
  platform::Command command;
  EXPECT_TRUE(command.launch(path, args, held));
  if (pid) *pid = command.pid();
  std::string out = command.readToEnd();
  command.waitForExit();
  return out;
}

TEST(Command, PassesArgumentsVerbatimWithAndWithoutTheHold) {
  const std::vector<std::string> args = {"[%s]", "a b", "$HOME", "\"'`;", "-c", ""};
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "direct");
    EXPECT_EQ(runHeld("/usr/bin/printf", args, held), "[a b][$HOME][\"'`;][-c][]");
  }
}

TEST(Command, HeldChildRunsTheToolUnderTheNamedPid) {
  // The pid named as tracer must be the tool's own, not that of a process in between.
  pid_t pid = -1;
  const std::string out = runHeld("/bin/sh", {"-c", "echo $$"}, true, &pid);
  EXPECT_EQ(out, std::to_string(pid) + "\n");
}

TEST(Command, ChildStartsWithNoBlockedOrIgnoredSignals) {
  signal(SIGPIPE, SIG_IGN);
  std::string out;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    out = runHeld("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, false);
  }).join();
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked, 0u);
  // Signals 32 and 33 belong to the C library itself, which leaves them ignored in a spawned child.
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << out;
}

TEST(Command, FailuresAndEndedChildren) {
  platform::Command missing;
  EXPECT_FALSE(missing.launch("/nonexistent/tool", {}));
  EXPECT_FALSE(missing.interrupt());
  EXPECT_EQ(missing.readToEnd(), "");
  platform::Command missingHeld;
  EXPECT_FALSE(missingHeld.launch("/nonexistent/tool", {}, true));

  platform::Command done;
  ASSERT_TRUE(done.launch("/bin/sh", {"-c", "exit 3"}));
  EXPECT_FALSE(done.launch("/bin/true", {})) << "a command starts once";
  const int status = done.waitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_FALSE(done.interrupt()) << "a reaped child's pid may belong to another process";
}

TEST(Command, InterruptStopsARunningChild) {
  platform::Command command;
  ASSERT_TRUE(command.launch("/bin/sleep", {"60"}));
  EXPECT_TRUE(command.interrupt());
  const int status = command.waitForExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

}  // namespace

namespace {

// A started tool has descriptors 0 to 2 (its output pipe at 1) and, when held, its socket at 3
// only until it starts; nothing of the host's that was left open across exec.
TEST(Command, TheToolGetsOnlyTheStandardDescriptors) {
  const int leaked = fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 40);  // no close-on-exec
  ASSERT_GE(leaked, 40);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "direct");
    EXPECT_EQ(runHeld("/bin/sh", {"-c", "ls /proc/$$/fd"}, held), "0\n1\n2\n");
  }
  close(leaked);
}

}  // namespace
