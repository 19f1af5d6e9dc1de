/*
 * Exercises the platform layer's signal queue, process name lookup and sender lookup with real
 * signals raised inside the test process. Signals travel from a handler through postSignal into
 * the queue, and waitForSignal takes them out again, provided the signal was registered with an
 * Add at the moment it was posted. The sender test bypasses the queue: its handler stores the
 * result in an atomic that the test polls. Handlers and registrations are process-wide and are not
 * undone at the end of a test, so each test installs the actions it relies on.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/SignalQueue.h"

using namespace std::chrono_literals;
using platform::SignalQueueAction;

namespace {

void posting(int signal) { platform::postSignal(signal); }

// The ASSERT needs a void function and leaves only this helper on failure; the calling test
// carries on.
void install(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(signal, &action, nullptr), 0);
}

}  // namespace

TEST(SignalQueue, OnlyRegisteredSignalsReachTheWaiterInOrder) {
  const int queue = platform::createSignalQueue();
  ASSERT_GE(queue, 0);
  // A second call hands back the same descriptor, so tests run in one process share the queue and
  // its registrations.
  EXPECT_EQ(platform::createSignalQueue(), queue);
  install(SIGUSR1, posting, 0);
  install(SIGALRM, posting, 0);
  install(SIGHUP, posting, 0);

  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGUSR1, SignalQueueAction::Add}), 0);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGALRM, SignalQueueAction::Add}), 0);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGALRM, SignalQueueAction::Delete}), 0);
  EXPECT_TRUE(platform::isSignalRegistered(SIGUSR1));
  EXPECT_FALSE(platform::isSignalRegistered(SIGALRM));
  EXPECT_FALSE(platform::isSignalRegistered(SIGHUP));

  // raise returns only after the handler has run, so the posting order is fixed. Had either of
  // these two been queued, it would come out ahead of SIGUSR1 and fail the first wait below.
  raise(SIGALRM);  // deleted
  raise(SIGHUP);   // never added
  raise(SIGUSR1);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGHUP, SignalQueueAction::Add}), 0);
  raise(SIGHUP);
  EXPECT_EQ(platform::waitForSignal(queue), SIGUSR1);
  EXPECT_EQ(platform::waitForSignal(queue), SIGHUP);

  // Changes to anything but the queue, or for impossible signals, are refused.
  EXPECT_EQ(platform::applySignalQueueChange(queue + 100, {SIGINT, SignalQueueAction::Add}), -1);
  EXPECT_EQ(platform::applySignalQueueChange(queue, {0, SignalQueueAction::Add}), -1);
  EXPECT_EQ(platform::applySignalQueueChange(queue, {65, SignalQueueAction::Add}), -1);
  EXPECT_EQ(platform::applySignalQueueChange(-1, {SIGINT, SignalQueueAction::Add}), -1);
  EXPECT_FALSE(platform::isSignalRegistered(SIGINT));
  EXPECT_EQ(platform::waitForSignal(-1), -1);
}

TEST(SignalQueue, TheWaitOutlastsInterruptions) {
  const int queue = platform::createSignalQueue();
  ASSERT_GE(queue, 0);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGTERM, SignalQueueAction::Add}), 0);
  install(SIGUSR1, [](int) {}, 0);  // no SA_RESTART: the read fails with EINTR
  install(SIGTERM, posting, 0);

  std::atomic<int> received{0};
  // The zero value means the thread has not stored its id yet; pthread_kill must not be given it.
  std::atomic<pthread_t> waiter{};
  std::thread thread([&] {
    waiter = pthread_self();
    received = platform::waitForSignal(queue);
  });
  while (waiter.load() == pthread_t{}) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    pthread_kill(waiter.load(), SIGUSR1);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received.load(), 0);
  // The handler interrupts the very read that its post has to satisfy, so the wait must read again
  // after EINTR.
  pthread_kill(waiter.load(), SIGTERM);  // posts from the waiting thread's own handler
  thread.join();
  EXPECT_EQ(received.load(), SIGTERM);
}

TEST(SignalQueue, ReadsProcessNamesIntoAFixedBuffer) {
  char name[256];
  std::string own = program_invocation_short_name;
  own.resize(std::min<size_t>(own.size(), 15));  // the kernel keeps 15 characters
  EXPECT_EQ(platform::readProcessName(getpid(), name, sizeof name), own.size());
  EXPECT_EQ(std::string(name), own);

  char small[4];
  // Four bytes hold three characters and the terminator.
  EXPECT_EQ(platform::readProcessName(getpid(), small, sizeof small), 3u);
  EXPECT_EQ(std::string(small), own.substr(0, 3));

  // The buffer still holds this process's name, so the empty string shows that a failed lookup
  // clears it.
  EXPECT_EQ(platform::readProcessName(0, name, sizeof name), 0u);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(platform::readProcessName(0x3fffffff, name, sizeof name), 0u);
  EXPECT_STREQ(name, "");
}

namespace {
// -1 means nothing recorded yet, which keeps it distinct from 0, the answer for a signal no
// process sent.
std::atomic<pid_t> gSender{-1};
void recordSender(int, siginfo_t* info, void*) { gSender = platform::signalSender(info); }
}  // namespace

TEST(SignalQueue, NamesTheSendingProcessOnlyForSignalsAProcessSent) {
  struct sigaction action {};
  action.sa_sigaction = recordSender;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);

  kill(getpid(), SIGALRM);
  EXPECT_EQ(gSender.load(), getpid());
  gSender = -1;
  raise(SIGALRM);  // tgkill
  EXPECT_EQ(gSender.load(), getpid());

  gSender = -1;
  alarm(1);  // the kernel's own timer
  ASSERT_TRUE([] {
    // Gives up after 300 waits of 10 ms, about 3 s, well past the one-second alarm.
    for (int i = 0; i < 300 && gSender.load() == -1; ++i) std::this_thread::sleep_for(10ms);
    return gSender.load() != -1;
  }());
  EXPECT_EQ(gSender.load(), 0);

  // A POSIX timer's record carries a timer id where a sender would be.
  gSender = -1;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  itimerspec when{};
  // One millisecond, fired once because it_interval stays zero.
  when.it_value.tv_nsec = 1000000;
  ASSERT_EQ(timer_settime(timer, 0, &when, nullptr), 0);
  for (int i = 0; i < 300 && gSender.load() == -1; ++i) std::this_thread::sleep_for(10ms);
  timer_delete(timer);
  EXPECT_EQ(gSender.load(), 0);
  EXPECT_EQ(platform::signalSender(nullptr), 0);
}
