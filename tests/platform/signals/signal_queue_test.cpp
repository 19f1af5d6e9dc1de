#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/signals/SignalQueue.h"

using namespace std::chrono_literals;
using platform::SignalQueueAction;

namespace {

void posting(int signal) { platform::postSignal(signal); }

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

TEST(SignalQueue, ABoundedWaitEndsEmptyOrWithThePost) {
  const int queue = platform::createSignalQueue();
  ASSERT_GE(queue, 0);
  install(SIGUSR1, posting, 0);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGUSR1, SignalQueueAction::Add}), 0);
  EXPECT_EQ(platform::waitForSignal(queue, 20), 0);
  raise(SIGUSR1);
  EXPECT_EQ(platform::waitForSignal(queue, 5000), SIGUSR1);
  EXPECT_EQ(platform::waitForSignal(queue, 0), 0);
  EXPECT_EQ(platform::waitForSignal(-1, 20), -1);
}

TEST(SignalQueue, TheWaitOutlastsInterruptions) {
  const int queue = platform::createSignalQueue();
  ASSERT_GE(queue, 0);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGTERM, SignalQueueAction::Add}), 0);
  install(SIGUSR1, [](int) {}, 0);  // no SA_RESTART: the read fails with EINTR
  install(SIGTERM, posting, 0);

  std::atomic<int> received{0};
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
  EXPECT_EQ(platform::readProcessName(getpid(), small, sizeof small), 3u);
  EXPECT_EQ(std::string(small), own.substr(0, 3));

  EXPECT_EQ(platform::readProcessName(0, name, sizeof name), 0u);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(platform::readProcessName(0x3fffffff, name, sizeof name), 0u);
  EXPECT_STREQ(name, "");
}

namespace {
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
  when.it_value.tv_nsec = 1000000;
  ASSERT_EQ(timer_settime(timer, 0, &when, nullptr), 0);
  for (int i = 0; i < 300 && gSender.load() == -1; ++i) std::this_thread::sleep_for(10ms);
  timer_delete(timer);
  EXPECT_EQ(gSender.load(), 0);
  EXPECT_EQ(platform::signalSender(nullptr), 0);
}

namespace {

// The write end of the queue whose read end is `queue`: the other descriptor of the same pipe.
int writeEndOf(int queue) {
  struct stat readEnd {};
  if (fstat(queue, &readEnd) != 0) return -1;
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st {};
    if (fd != queue && fstat(fd, &st) == 0 && st.st_ino == readEnd.st_ino &&
        st.st_dev == readEnd.st_dev && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
      return fd;
  }
  return -1;
}

// Whether the queue holds a readable byte within `ms`.
bool readable(int queue, int ms) {
  pollfd watch{queue, POLLIN, 0};
  return poll(&watch, 1, ms) == 1;
}

}  // namespace

// Bytes that reach the pipe from elsewhere (a write to a descriptor number the queue happens to
// reuse) are never taken for a signal, however they fall against the posts around them.
TEST(SignalQueue, BytesFromElsewhereNeverReadAsASignal) {
  const int queue = platform::createSignalQueue();
  ASSERT_GE(queue, 0);
  const int writer = writeEndOf(queue);
  ASSERT_GE(writer, 0);
  install(SIGUSR1, posting, 0);
  install(SIGHUP, posting, 0);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGUSR1, SignalQueueAction::Add}), 0);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGHUP, SignalQueueAction::Add}), 0);

  const int number = SIGHUP;
  const std::string strays[] = {
      "a line of the host's own output\n",
      std::string(reinterpret_cast<const char*>(&number), sizeof number),  // a bare number
      std::string(3, '\xff'),  // the start of what could be a post
  };
  for (const std::string& stray : strays) {
    ASSERT_EQ(write(writer, stray.data(), stray.size()), static_cast<ssize_t>(stray.size()));
  }
  raise(SIGUSR1);
  ASSERT_EQ(write(writer, strays[0].data(), 5), 5);
  EXPECT_EQ(platform::waitForSignal(queue), SIGUSR1);
  raise(SIGUSR1);
  EXPECT_EQ(platform::waitForSignal(queue), SIGUSR1);

  // A post of a signal registered no longer is dropped, as a delete record drops it.
  raise(SIGHUP);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGHUP, SignalQueueAction::Delete}), 0);
  raise(SIGUSR1);
  EXPECT_EQ(platform::waitForSignal(queue), SIGUSR1);
  EXPECT_FALSE(readable(queue, 0));
}

// A child forked from the process shares the pipe; what it posts must not reach the parent.
TEST(SignalQueue, AForkedChildNeverPostsIntoItsParentsQueue) {
  const int queue = platform::createSignalQueue();
  ASSERT_GE(queue, 0);
  install(SIGUSR1, posting, 0);
  ASSERT_EQ(platform::applySignalQueueChange(queue, {SIGUSR1, SignalQueueAction::Add}), 0);
  const pid_t child = fork();
  if (child == 0) {
    raise(SIGUSR1);
    platform::postSignal(SIGUSR1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(readable(queue, 100));
  raise(SIGUSR1);
  EXPECT_EQ(platform::waitForSignal(queue), SIGUSR1);
}

// The queue's descriptors stay clear of 0 to 2 even when those are free.
TEST(SignalQueue, NeverTakesTheStandardDescriptors) {
  const pid_t child = fork();
  if (child == 0) {
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    const int queue = platform::createSignalQueue();
    _exit(queue > 2 && writeEndOf(queue) > 2 && (fcntl(queue, F_GETFD) & FD_CLOEXEC) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
