// The report's bound: a POSIX timer that signals the writing thread itself, so the handler runs
// even while that thread waits for a lock. One state word decides between the handler and the
// normal end: whichever leaves "armed" first does the hand-on.
#include "platform/signals/Watchdog.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/threads/Threads.h"

namespace platform {
namespace {

enum State : int { kIdle, kArmed, kFired };

std::atomic<int> gState{kIdle};
std::atomic<int> gSignal{0};
struct sigaction gRestore {};
timer_t gTimer{};
bool gPrepared = false;
ThreadId gThreads[kMaxThreads];

// Context: signal handler.
void setTimer(long ms) {
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = (ms % 1000) * 1000000L;
  timer_settime(gTimer, 0, &when, nullptr);
}

// Context: signal handler.
void watchdogHandler(int, siginfo_t* info, void*) {
  if (info == nullptr || info->si_code != SI_TIMER) return;  // only our own timer counts
  int armed = kArmed;
  if (!gState.compare_exchange_strong(armed, kFired, std::memory_order_acq_rel)) return;
  const int savedErrno = errno;
  const int signal = gSignal.load(std::memory_order_relaxed);
  sigaction(signal, &gRestore, nullptr);
  const size_t total = listThreads(gThreads, kMaxThreads);
  const size_t count = total < kMaxThreads ? total : kMaxThreads;
  for (size_t i = 0; i < count; ++i) {
    while (resumeThread(gThreads[i])) {
    }
  }
  // To the process, not this thread: the writer blocks the signal, the resumed threads do not.
  kill(getpid(), signal);
  errno = savedErrno;
}

}  // namespace

bool prepareWatchdog(int timerSignal) {
  if (gPrepared) return true;
  struct sigaction action {};
  action.sa_sigaction = watchdogHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);
  if (sigaction(timerSignal, &action, nullptr) != 0) return false;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = timerSignal;
  event._sigev_un._tid = static_cast<pid_t>(currentThreadId());
  if (timer_create(CLOCK_MONOTONIC, &event, &gTimer) != 0) return false;
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, timerSignal);
  pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  gPrepared = true;
  return true;
}

void armWatchdog(int signal, const struct sigaction& restore, long boundMs) {
  if (!gPrepared || boundMs <= 0) return;
  int idle = kIdle;
  if (gState.load(std::memory_order_acquire) != kIdle) return;
  gRestore = restore;
  gSignal.store(signal, std::memory_order_relaxed);
  if (!gState.compare_exchange_strong(idle, kArmed, std::memory_order_acq_rel)) return;
  setTimer(boundMs);
}

bool disarmWatchdog() {
  int armed = kArmed;
  if (gState.compare_exchange_strong(armed, kIdle, std::memory_order_acq_rel)) {
    setTimer(0);
    return true;
  }
  return armed != kFired;
}

}  // namespace platform
