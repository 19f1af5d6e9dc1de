// The report's time bound: a report that never finishes still lets the signal take its old
// effect, with every stopped thread running again; one that finishes in time sees no trace of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"
#include "platform/signals/Watchdog.h"
#include "platform/threads/Threads.h"
#include "tests/support/BusyThread.h"
#include "tests/support/Scenario.h"

using zcrtest::BusyThread;
using zcrtest::Outcome;
using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

struct sigaction actionOf(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return action;
}

void blockOnThisThread(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

std::atomic<int> gCalls{0};
void countCall(int) { gCalls++; }

}  // namespace

// The writer blocks the signal, as the dispatch thread does; only the resumed thread can take
// it, so the end by SIGTERM also shows the resumption.
TEST(ReportBoundDeathTest, EndsByTheSignalWhenTheWriterNeverFinishes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
        BusyThread busy;
        blockOnThisThread(SIGTERM);
        if (!platform::prepareWatchdog(ZCR_REPORT_WATCHDOG_SIGNAL) ||
            !platform::suspendThread(busy.id))
          _exit(1);
        platform::armWatchdog(SIGTERM, actionOf(SIG_DFL), 200);
        for (;;) pause();
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(ReportBound, AfterTheBoundTheOldActionIsBackAndTheThreadsRun) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  ASSERT_TRUE(platform::prepareWatchdog(ZCR_REPORT_WATCHDOG_SIGNAL));
  BusyThread busy;
  ASSERT_TRUE(platform::suspendThread(busy.id));
  signal(SIGTERM, countCall);  // stands for the library's handler, which the bound replaces
  platform::armWatchdog(SIGTERM, actionOf(SIG_IGN), 100);
  EXPECT_TRUE(busy.runsAgain());
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_FALSE(platform::resumeThread(busy.id)) << "resumed once, not suspended any more";
  EXPECT_FALSE(platform::disarmWatchdog()) << "the normal end must learn the signal went on";
  EXPECT_EQ(gCalls.load(), 0);
}

TEST(ReportBound, DisarmedInTimeItDoesNothing) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  ASSERT_TRUE(platform::prepareWatchdog(ZCR_REPORT_WATCHDOG_SIGNAL));
  EXPECT_TRUE(platform::disarmWatchdog()) << "never armed";
  BusyThread busy;
  ASSERT_TRUE(platform::suspendThread(busy.id));
  signal(SIGUSR1, countCall);
  platform::armWatchdog(SIGUSR1, actionOf(SIG_IGN), 150);
  EXPECT_TRUE(platform::disarmWatchdog());
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(busy.stalls());
  struct sigaction now {};
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, countCall);
  EXPECT_EQ(gCalls.load(), 0);
  ASSERT_TRUE(platform::resumeThread(busy.id));
  EXPECT_TRUE(busy.runsAgain());
}

// The library in a host whose pre-handler never returns, with the real bound.
TEST(ReportBound, AStalledReportStillLetsSigtermEndTheHost) {
  struct Case {
    std::vector<std::string> commands;
    bool ownHandler;  // the saved action is the host's handler, which the resumed threads run
  };
  const Case cases[] = {
      {{"init", "enable:1:2", "pre-stall", "threads:4"}, false},
      {{"own:15", "init", "enable:1:0", "default:15", "enable:1:3", "pre-stall", "threads:8"}, true},
  };
  for (const Case& c : cases) {
    Scenario s{"signal_host"};
    std::vector<std::string> commands = c.commands;
    commands.push_back("ready");
    commands.push_back("pause");
    const pid_t pid = s.start(commands);
    ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 20s));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.signal(pid, SIGTERM));
    Outcome outcome;
    std::chrono::steady_clock::duration ended{};
    if (c.ownHandler) {
      // The handler writes the file after its "running:" line.
      EXPECT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/own.txt"); }, 30s));
      ended = std::chrono::steady_clock::now() - sent;
      s.signal(pid, SIGKILL);
      outcome = s.wait(pid, 30s);
    } else {
      outcome = s.wait(pid, 30s);
      ended = std::chrono::steady_clock::now() - sent;
    }
    const std::string what = c.commands.front();
    EXPECT_FALSE(outcome.timedOut) << what;
    EXPECT_EQ(outcome.signal, c.ownHandler ? SIGKILL : SIGTERM) << what << outcome.out;
    EXPECT_NE(outcome.out.find("pre-handler:15\n"), std::string::npos) << what << outcome.out;
    EXPECT_GE(ended, 9s) << what;
    EXPECT_LT(ended, 25s) << what;
    if (c.ownHandler) {
      EXPECT_NE(outcome.out.find("own:15:"), std::string::npos) << outcome.out;
      // Of the four counting threads, all run again but the one that takes the handler.
      const bool running = outcome.out.find("running:4\n") != std::string::npos ||
                           outcome.out.find("running:3\n") != std::string::npos;
      EXPECT_TRUE(running) << outcome.out;
    }
    EXPECT_TRUE(Scenario::list(s.home() + "/Library/Logs/DiagnosticReports").empty()) << what;
  }
}
