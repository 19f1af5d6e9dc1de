// Child processes: arguments, signal state, termination, reaping and detached launches.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process/Process.h"
#include "tests/support/Scenario.h"

using platform::RunningApplication;
using platform::Task;
using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

// Hex masks of a process's blocked and ignored signals.
std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 2);
  }
  return "?";
}

// Children of this process that have ended but not been reaped, but for `except`.
int zombieChildren(pid_t except = 0) {
  int zombies = 0;
  for (const auto& name : Scenario::list("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = Scenario::read("/proc/" + name + "/stat");
    if (!stat) continue;
    const auto paren = stat->rfind(')');
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat->c_str() + paren + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid() && state == 'Z' && std::atoi(name.c_str()) != except)
      ++zombies;
  }
  return zombies;
}

}  // namespace

TEST(Task, PassesEachArgumentWhole) {
  Scenario s;
  const std::string out = s.root() + "/args.txt";
  int error = -1;
  auto task = Task::launch("/bin/sh", {"-c", "printf '[%s]\\n' \"$@\" > \"$0\"", out, "a b", "", "*"},
                           error);
  ASSERT_TRUE(task);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(task->waitUntilExit(10s));
  EXPECT_EQ(task->terminationStatus(), 0);
  EXPECT_EQ(Scenario::read(out), "[a b]\n[]\n[*]\n");
}

TEST(Task, StartsWithCleanSignalsEvenFromAThreadThatBlocksAndIgnoresThem) {
  std::shared_ptr<Task> task;
  std::thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGINT, SIG_IGN);
    int error = 0;
    task = Task::launch("/bin/sleep", {"30"}, error);
    signal(SIGINT, SIG_DFL);
  }).join();
  ASSERT_TRUE(task);
  EXPECT_EQ(statusField(task->processIdentifier(), "SigBlk"), "0000000000000000");
  // Apart from the C library's own two (32 and 33), which its spawn keeps ignored on purpose.
  const auto ignored = std::stoull(statusField(task->processIdentifier(), "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u);
  EXPECT_TRUE(task->isRunning());

  task->terminate();
  ASSERT_TRUE(task->waitUntilExit(10s));
  EXPECT_FALSE(task->isRunning());
  ASSERT_TRUE(task->terminationStatus());
  EXPECT_TRUE(WIFSIGNALED(*task->terminationStatus()));
  EXPECT_EQ(WTERMSIG(*task->terminationStatus()), SIGTERM);
  task->terminate();  // after the reaping: nothing, whoever has the id now
}

TEST(Task, ReportsTheSpawnError) {
  Scenario s;
  Scenario::writeFile(s.root() + "/not-executable", "#!/bin/sh\n");
  struct Case {
    std::string path;
    int error;
  } cases[] = {{s.root() + "/not-executable", EACCES}, {s.root() + "/missing", ENOENT}};
  for (const auto& c : cases) {
    int error = 0;
    EXPECT_FALSE(Task::launch(c.path, {}, error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  EXPECT_EQ(zombieChildren(), 0);
}

TEST(Task, ReapsItsOwnChildrenOnlyAndLeavesNoZombies) {
  // A child of the host's own, which it means to wait for itself.
  const pid_t own = fork();
  if (own == 0) {
    usleep(300 * 1000);
    _exit(7);
  }
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < 20; ++i) {
    int error = 0;
    tasks.push_back(Task::launch("/bin/sleep", {"30"}, error));
    ASSERT_TRUE(tasks.back());
  }
  for (auto& task : tasks) task->terminate();
  for (auto& task : tasks) EXPECT_TRUE(task->waitUntilExit(10s));
  tasks.clear();
  // The host's own child may have ended by now; it is the host's to reap, below.
  EXPECT_EQ(zombieChildren(own), 0);

  int status = 0;
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(RunningApplication, RunsDetachedAndAnswersThroughItsPidfd) {
  int error = -1;
  auto app = RunningApplication::launch("/bin/sleep", {"30"}, error);
  ASSERT_TRUE(app);
  EXPECT_EQ(error, 0);
  const pid_t pid = app->processIdentifier();
  // Not our child: we could not reap it even if we tried.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_FALSE(app->isTerminated());
  app->terminate();
  EXPECT_TRUE(Scenario::waitUntil([&] { return app->isTerminated(); }));
  EXPECT_EQ(zombieChildren(), 0);
}

TEST(RunningApplication, ReportsAProgramThatCannotRun) {
  Scenario s;
  Scenario::writeFile(s.root() + "/not-executable", "#!/bin/sh\n");
  int error = 0;
  EXPECT_FALSE(RunningApplication::launch(s.root() + "/not-executable", {}, error));
  EXPECT_EQ(error, EACCES);
  EXPECT_FALSE(RunningApplication::launch(s.root() + "/missing", {}, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(zombieChildren(), 0);
}

// A started program has descriptors 0 to 2 and nothing else: not the host's own that it left
// open across exec (a pipe it waits on for end of file), not the library's.
TEST(Task, StartedProgramsGetOnlyTheStandardDescriptors) {
  Scenario s;
  const int leaked = fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 40);  // no close-on-exec
  ASSERT_GE(leaked, 40);
  const std::string script = "exec > \"$0.tmp\"; ls /proc/$$/fd; mv \"$0.tmp\" \"$0\"";
  const std::string viaTask = s.root() + "/task.txt", detached = s.root() + "/detached.txt";
  int error = 0;
  auto task = Task::launch("/bin/sh", {"-c", script, viaTask}, error);
  ASSERT_TRUE(task);
  auto app = RunningApplication::launch("/bin/sh", {"-c", script, detached}, error);
  ASSERT_TRUE(app);
  for (const auto& listing : {viaTask, detached}) {
    ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(listing); })) << listing;
    EXPECT_EQ(Scenario::read(listing), "0\n1\n2\n") << listing;
  }
  close(leaked);
}
