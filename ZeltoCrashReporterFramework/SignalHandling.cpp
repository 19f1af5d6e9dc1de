// Signal interception. The exported calls run on the host's thread; the initial handler in signal
// context; the dispatch task on its own high-priority thread, where it writes the report while
// every other thread is stopped. Actions are POSIX sigaction records; everything Linux-specific
// (the event queue, thread control, the sender's name) lives in platform/.
// The initial handler records only the first sender of a registered signal, so the report names
// the sender of the signal it is about, not of a later one.
// The dispatch prepares the report before any signal comes and keeps the preparation current;
// while it is, the first handler run of a watched signal stops every other thread itself (the
// dispatch thread aside), holds its own thread too and wakes the dispatch, which only writes and
// resumes: among many runnable threads the dispatch thread would otherwise wait to be scheduled
// before the stop could even begin. Without a current preparation the handler only posts, and the
// dispatch prepares and stops the threads itself.
#include "ZeltoCrashReporterFramework/SignalHandling.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/CrashReport.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "ZeltoCrashReporterFramework/ReportLayout.h"
#include "ZeltoCrashReporterFramework/SettingsRelay.h"
#include "ZeltoCrashReporterFramework/SignalMinidump.h"
#include "logging/CRLogger.h"
#include "platform/images/Symbols.h"
#include "platform/session/Journal.h"
#include "platform/session/SystemInfo.h"
#include "platform/signals/Queue.h"
#include "platform/signals/SignalQueue.h"
#include "platform/signals/Watchdog.h"
#include "platform/threads/Stack.h"
#include "platform/threads/Threads.h"

const int kWatchedSignals[kWatchedSignalCount] = {SIGINT,  SIGTERM, SIGPIPE,   SIGALRM,
                                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

struct sigaction default_signal_actions[kWatchedSignalCount];
int kq = -1;
bool isSignalHandlingEnabled = false;
uint32_t crSignalDialogPreference = 1;
std::atomic<ZCRSignalCallback> postHandlerCallback{nullptr};
std::atomic<ZCRSignalCallback> preHandlerCallback{nullptr};
std::atomic<bool> foundPublisherInfo{false};
char publisherProcNameBuf[256];

namespace {

struct OptionBit {
  uint32_t bit;
  const char* text;
};

// In the order of kWatchedSignals.
constexpr OptionBit kOptionBits[kWatchedSignalCount] = {
    {ZCR_SIGINT, "ZCRSetEnabledSignalFlag: ZCR_SIGTINT "},
    {ZCR_SIGTERM, "ZCRSetEnabledSignalFlag: ZCR_SIGTERM "},
    {ZCR_SIGPIPE, "ZCRSetEnabledSignalFlag: ZCR_SIGPIPE "},
    {ZCR_SIGALRM, "ZCRSetEnabledSignalFlag: ZCR_SIGALRM "},
    {ZCR_SIGXCPU, "ZCRSetEnabledSignalFlag: ZCR_SIGXCPU "},
    {ZCR_SIGXFSZ, "ZCRSetEnabledSignalFlag: ZCR_SIGXFSZ "},
    {ZCR_SIGVTALRM, "ZCRSetEnabledSignalFlag: ZCR_SIGVTALRM "},
    {ZCR_SIGPROF, "ZCRSetEnabledSignalFlag: ZCR_SIGPROF "},
};

using platform::SignalQueueAction;

// The queue's change records: the eight add records, then the eight delete records.
constexpr platform::SignalQueueChange kQueueChanges[2 * kWatchedSignalCount] = {
    {SIGTERM, SignalQueueAction::Add},      {SIGINT, SignalQueueAction::Add},
    {SIGPIPE, SignalQueueAction::Add},      {SIGALRM, SignalQueueAction::Add},
    {SIGXCPU, SignalQueueAction::Add},      {SIGXFSZ, SignalQueueAction::Add},
    {SIGVTALRM, SignalQueueAction::Add},    {SIGPROF, SignalQueueAction::Add},
    {SIGTERM, SignalQueueAction::Delete},   {SIGINT, SignalQueueAction::Delete},
    {SIGPIPE, SignalQueueAction::Delete},   {SIGALRM, SignalQueueAction::Delete},
    {SIGXCPU, SignalQueueAction::Delete},   {SIGXFSZ, SignalQueueAction::Delete},
    {SIGVTALRM, SignalQueueAction::Delete}, {SIGPROF, SignalQueueAction::Delete},
};

// The order in which the dispatch takes the initial handler away.
constexpr int kRemovalOrder[kWatchedSignalCount] = {SIGINT,  SIGTERM, SIGPROF, SIGPIPE,
                                                    SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM};

// The threads of the stop, which the resumption takes up again; fixed room, since the crash path
// may not allocate.
platform::ThreadId gReportThreads[platform::kMaxThreads];
bool gReportThreadStopped[platform::kMaxThreads];
size_t gReportThreadCount = 0;
size_t gReportThreadTotal = 0;  // listed, the threads past the limit too
// The thread whose handler began the stop and holds itself; the resumption takes it up too.
std::atomic<platform::ThreadId> gHeldThread{0};

// The watched signals enabled by the last enable call, one bit per signal number: the crash path
// reads this, never the status map the host's thread may have been rewriting when it stopped.
std::atomic<uint64_t> gEnabledSignals{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::atomic<bool> gCrashPathPrepared{false};

// How long the other threads may stay stopped for the report; past it the signal takes its old
// effect anyway, since a stopped thread may hold a lock (the allocator's) the report waits for.
constexpr long kReportBoundMs = 10000;

// Who stops the threads: the initial handler may, from the moment the dispatch is waiting with a
// current preparation; one handler run claims the stop, and the dispatch never renews its
// preparation or stops the threads itself once one has.
enum StopState : int { kNotReady, kReady, kRenewing, kClaimed, kClosed };
std::atomic<int> gStopState{kNotReady};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<platform::ThreadId> gDispatchThread{0};
std::atomic<int> gStopSignal{0};
// Futex word: 1 once the claiming run has stopped the threads and holds its own, 2 when it had to
// undo the stop.
std::atomic<uint32_t> gStopDone{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
// The watched signals' names, looked up by the preparation (the name table is a map of strings).
const char* gWatchedNames[kWatchedSignalCount] = {};
// How often the waiting dispatch looks whether its preparation still holds (a few stat calls):
// a second after it starts or renews, twice as long after each look that finds nothing changed,
// up to a minute, so a host that has settled wakes it about once a minute.
constexpr int kFirstRenewalLookMs = 1000;
constexpr int kLastRenewalLookMs = 64000;

// Written by the one initial handler run that claims the sender record.
std::atomic_flag gPublisherClaimed = ATOMIC_FLAG_INIT;
std::atomic<pid_t> gPublisherPid{0};
std::atomic<const char*> gPublisherName{nullptr};

// Context: signal handler.
int watchedIndex(int signal) {
  for (int i = 0; i < kWatchedSignalCount; ++i) {
    if (kWatchedSignals[i] == signal) return i;
  }
  return -1;
}

void applyQueueChange(int signal, SignalQueueAction action) {
  for (const auto& change : kQueueChanges) {
    if (change.signal == signal && change.action == action) {
      platform::applySignalQueueChange(kq, change);
      return;
    }
  }
}

// Reads the installed action by querying it and putting the same
// action back.
// Context: threads stopped.
struct sigaction currentAction(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  sigaction(signal, &action, nullptr);
  return action;
}

// Context: threads stopped.
void installIgnoreAction(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ignore.sa_flags = 0;
  sigaction(signal, &ignore, nullptr);
}

void installLibraryAction(int signal) {
  struct sigaction action {};
  action.sa_sigaction = _cr_initial_signal_handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  sigaction(signal, &action, nullptr);
}

const char* textOrEmpty(const std::string* text) { return text ? text->c_str() : ""; }

const std::string* signalName(int signal) {
  auto found = cr_signals.find(std::to_string(signal));
  return found == cr_signals.end() ? nullptr : &found->second;
}

void fillSignalNames() {
  cr_signals["-1"] = "UNKNOWN";
  cr_signals["1"] = "SIGHUP";
  cr_signals["2"] = "SIGINT";
  cr_signals["11"] = "SIGSEGV";
  cr_signals["13"] = "SIGPIPE";
  cr_signals["14"] = "SIGALRM";
  cr_signals["15"] = "SIGTERM";
  cr_signals["24"] = "SIGXCPU";
  cr_signals["25"] = "SIGXFSZ";
  cr_signals["26"] = "SIGVTALRM";
  cr_signals["27"] = "SIGPROF";
}

// Waits up to five seconds for the initial handler's sender record and takes it over.
void takePublisher() {
  for (int slept = 0; slept < 5 && !foundPublisherInfo.load(std::memory_order_acquire); ++slept) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!foundPublisherInfo.load(std::memory_order_acquire)) return;
  publisher_process.pid = gPublisherPid.load(std::memory_order_relaxed);
  if (const char* name = gPublisherName.load(std::memory_order_relaxed)) {
    publisher_process.name = name;
  }
}

// The watched signals stay blocked on this thread, so their initial handler runs on the host's
// threads and never interrupts the report; only the raise at the end unblocks one.
void blockWatchedSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal : kWatchedSignals) sigaddset(&watched, signal);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
}

void raiseOnThisThread(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
}

// Context: signal handler.
void futexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

// From the stop to the report's end: the pre-handler, the initial handler taken away, the report.
// Context: threads stopped.
void reportWhileStopped(int signal, const char* name, uint32_t enablingThread,
                        bool enablingStopped) {
  if (!enablingStopped) {
    // The enabling thread has ended (or cannot be stopped): the report goes on without it,
    // since giving up here would swallow this and every later watched signal.
    CR_LOG_INFO_FIXED("ZeltoCrashReporterSignalHandler could not suspend thread ", enablingThread,
                      ", going on without it");
  }
  CR_LOG_INFO_FIXED("Suspend all other threads except Signal handler thread");

  const ZCRSignalCallback pre = preHandlerCallback.load();
  if (pre != nullptr && ZCRIsSignalEnabled(signal)) {
    CR_LOG_INFO_FIXED("Prehandler is set");
    platform::logToSystemJournal("Pub proc name ", publisher_process.name.c_str());
    pre(signal, name, publisher_process.name.c_str());
  }

  CR_LOG_INFO_FIXED(
      "Disabling default sigaction sa which was set to method, extracting siginfo for SIGINT, "
      "SIGTERM, SIGPROF,SIGPIPE, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM");
  for (int watched : kRemovalOrder) removeInitialCRSignalHandler(watched);

  CR_LOG_INFO_FIXED("Signal ", signal, " is received");
  ZeltoCrashReportWriteSignalReport();
}

// The post-handler, the saved action back and every thread resumed; false when the report's
// bound ran out and the signal went on already.
// Context: threads stopped.
bool endWhileStopped(int signal, const char* name) {
  const ZCRSignalCallback post = postHandlerCallback.load();
  if (post != nullptr && ZCRIsSignalEnabled(signal)) {
    post(signal, name, publisher_process.name.c_str());
  }
  if (!platform::disarmWatchdog()) {
    // Only a thread stopped since the bound ran out still waits.
    resumeAllThreads();
    return false;
  }
  const int index = watchedIndex(signal);
  if (index >= 0) {
    const struct sigaction& saved = default_signal_actions[index];
    sigaction(signal, &saved, nullptr);
    // The default action of every watched signal ends the process. Sent to the process now, the
    // signal does so as soon as the first resumed thread leaves its suspension (the threads
    // block it until then, and this thread blocks it), instead of once this thread, which the
    // resumed threads crowd off the processors, gets to raise it.
    if (saved.sa_handler == SIG_DFL && (saved.sa_flags & SA_SIGINFO) == 0)
      kill(platform::currentProcessId(), signal);
  }
  resumeAllThreads();
  return true;
}

std::atomic<void (*)()> gBeforeReportStop{nullptr};
// The hook the last preparation ran: one set since has not been waited for.
std::atomic<void (*)()> gBeforeReportStopRun{nullptr};

// Whether the initial handler may stop the threads on the last preparation.
// Context: signal handler.
bool preparationHolds() {
  return gBeforeReportStop.load() == gBeforeReportStopRun.load() &&
         ZeltoCrashReportPreparationIsCurrent();
}

// Everything the report needs the allocator or a lock for, before any signal, so a signal finds
// only the writing left; then the initial handler may begin the stop.
void prepareAhead(platform::ThreadId enablingThread) {
  signal_report.crashed_thread = enablingThread;
  ZeltoCrashReportPrepareSignalReport();
  for (int i = 0; i < kWatchedSignalCount; ++i) {
    gWatchedNames[i] = textOrEmpty(signalName(kWatchedSignals[i]));
  }
  // The fault report's preparation finishes before its thread can be stopped.
  void (*hook)() = gBeforeReportStop.load();
  if (hook != nullptr) hook();
  gBeforeReportStopRun.store(hook);
  int renewing = kRenewing;
  if (gStopState.compare_exchange_strong(renewing, kReady, std::memory_order_acq_rel)) {
    // A handler may be stopping the threads from here on: the fixed logger takes no lock.
    CR_LOG_INFO_FIXED("ZeltoCrashReporterSignalHandler: the report is prepared ahead of a signal");
  }
}

// Waits for a watched signal, renewing the preparation whenever it no longer holds; the signal,
// or -1 when the queue is gone.
int waitRenewing(platform::ThreadId enablingThread) {
  int lookMs = kFirstRenewalLookMs;
  for (;;) {
    const int signal = platform::waitForSignal(kq, lookMs);
    if (signal != 0) return signal;
    // Nothing here allocates until the claim below: a handler may be stopping the threads.
    if (gStopState.load(std::memory_order_acquire) != kReady || preparationHolds()) {
      lookMs = std::min(lookMs * 2, kLastRenewalLookMs);
      continue;
    }
    int ready = kReady;
    if (gStopState.compare_exchange_strong(ready, kRenewing, std::memory_order_acq_rel)) {
      CR_LOG_INFO("ZeltoCrashReporterSignalHandler: the report is prepared anew");
      prepareAhead(enablingThread);
      lookMs = kFirstRenewalLookMs;
    }
  }
}

// The report of a stop the initial handler began: every other thread stopped, the dispatch
// thread woken once the handler's thread holds itself.
// Context: threads stopped.
void reportHandlersStop(platform::ThreadId enablingThread) {
  while (gStopDone.load(std::memory_order_acquire) == 0) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gStopDone), FUTEX_WAIT_PRIVATE, 0, nullptr,
            nullptr, 0);
  }
  if (gStopDone.load(std::memory_order_acquire) != 1) return;
  CR_LOG_INFO_FIXED("ZeltoCrashReporterSignalHandler: the signal handler of thread ",
                    gHeldThread.load(std::memory_order_acquire), " stopped the threads");
  const int signal = gStopSignal.load(std::memory_order_acquire);
  const int index = watchedIndex(signal);
  const char* name = index >= 0 && gWatchedNames[index] != nullptr ? gWatchedNames[index] : "";
  if (exitFromSignalHandler) {
    postHandlerCallback = nullptr;
    CR_LOG_INFO_FIXED("Exiting from CR Signal Handler ", signal);
  } else {
    if (!isCRSigactionSetForSignal(signal)) {
      CR_LOG_INFO_FIXED("CR Sigaction is not set for signal ", signal);
      platform::disarmWatchdog();
      resumeAllThreads();
      return;
    }
    // Into room the preparation reserved.
    takePublisher();
    signal_report.signal_number = static_cast<uint64_t>(signal);
    signal_report.crashed_thread = enablingThread;
    ZeltoCrashReportSetSignalMoment();
    if (!crashPathPrepared()) {
      CR_LOG_ERROR_FIXED("ZeltoCrashReporterSignalHandler: the crash path is not prepared");
    }
    const bool enablingStopped = logStop(enablingThread, platform::currentThreadId());
    reportWhileStopped(signal, name, enablingThread, enablingStopped);
  }
  if (endWhileStopped(signal, name)) raiseOnThisThread(signal);
}

void signalDispatch(platform::ThreadId enablingThread) {
  blockWatchedSignals();
  platform::prepareWatchdog(ZCR_REPORT_WATCHDOG_SIGNAL);
  CR_LOG_INFO("Inside ZeltoCrashReporterSignalHandler");
  fillSignalNames();
  // The symbol tables are indexed while the thread waits anyway, off the host's thread, so a
  // report only checks them again for images loaded since.
  platform::prepareSymbols();
  ZeltoCrashReportPrepareImages();
  gDispatchThread.store(platform::currentThreadId(), std::memory_order_release);
  int notReady = kNotReady;
  if (gStopState.compare_exchange_strong(notReady, kRenewing, std::memory_order_acq_rel)) {
    prepareAhead(enablingThread);
  }

  int signal = waitRenewing(enablingThread);
  int ready = kReady;
  const bool claimed =
      !gStopState.compare_exchange_strong(ready, kClosed, std::memory_order_acq_rel) &&
      ready == kClaimed;
  if (claimed) {
    reportHandlersStop(enablingThread);
    return;
  }
  if (signal <= 0) return;  // the queue is gone: nothing will ever be reported
  const platform::ThreadId self = platform::currentThreadId();
  // Looked up now: the name table is a map of strings, and the callbacks run with the threads
  // stopped.
  const char* name = textOrEmpty(signalName(signal));

  if (exitFromSignalHandler) {
    postHandlerCallback = nullptr;
    CR_LOG_INFO("Exiting from CR Signal Handler " + std::to_string(signal));
  } else {
    if (!isCRSigactionSetForSignal(signal)) {
      CR_LOG_INFO("CR Sigaction is not set for signal " + std::to_string(signal));
      return;
    }
    takePublisher();
    signal_report.signal_number = static_cast<uint64_t>(signal);
    signal_report.crashed_thread = enablingThread;

    if (self == enablingThread) {
      CR_LOG_INFO("ZeltoCrashReporterSignalHandler is running in main thread");
    }
    // Whatever the report needs the allocator or a lock for is done before any thread stops;
    // the stop itself was prepared by the enable call.
    ZeltoCrashReportPrepareSignalReport();
    if (!crashPathPrepared()) {
      CR_LOG_ERROR("ZeltoCrashReporterSignalHandler: the crash path is not prepared");
    }
    if (void (*hook)() = gBeforeReportStop.load()) hook();
    // From the first suspension on, the bound holds.
    if (const int saved = watchedIndex(signal); saved >= 0) {
      platform::armWatchdog(signal, default_signal_actions[saved], kReportBoundMs);
    }
    // The enabling thread stops with all the others: one shared wait instead of one per thread.
    const bool enablingStopped = stopAllOtherThreads(enablingThread);
    reportWhileStopped(signal, name, enablingThread, enablingStopped);
  }
  if (endWhileStopped(signal, name)) raiseOnThisThread(signal);
}

}  // namespace

bool prepareCrashPath() {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  platform::prepareStackCapture();
  const bool recording = prepareCallstackRecording();
  gCrashPathPrepared.store(true, std::memory_order_release);
  return recording;
}

void setBeforeReportStop(void (*hook)()) { gBeforeReportStop.store(hook); }

bool crashPathPrepared() { return gCrashPathPrepared.load(std::memory_order_acquire); }

namespace {

// Stops every thread but the calling one and `spared`, each recording its stack as it stops;
// false when another stop is under way, which stopped nothing then.
// Context: signal handler.
bool stopThreadsSparing(platform::ThreadId spared) {
  // Each batch of listed threads is armed for the recording before its signals go out.
  disarmCallstackRecording();
  size_t total = 0;
  const size_t count = platform::listAndSuspendThreads(
      gReportThreads, gReportThreadStopped, platform::kMaxThreads,
      [](const platform::ThreadId* threads, size_t listed, void*) {
        armMoreCallstackRecording(threads, listed);
      },
      nullptr, &total, spared);
  gReportThreadCount = count;
  gReportThreadTotal = total;
  signal_report.thread_count = static_cast<uint32_t>(count);
  return total > 0 || count > 0;  // a stop that began lists the calling thread at least
}

}  // namespace

bool logStop(uint32_t enablingThread, platform::ThreadId writer) {
  const platform::ThreadId held = gHeldThread.load(std::memory_order_acquire);
  // Every listed thread is stopped, or the log says which was not.
  bool enablingStopped = enablingThread == writer || (held != 0 && enablingThread == held);
  for (size_t i = 0; i < gReportThreadCount; ++i) {
    const platform::ThreadId thread = gReportThreads[i];
    if (thread == enablingThread && gReportThreadStopped[i]) enablingStopped = true;
    if (thread != writer && thread != held && !gReportThreadStopped[i]) {
      CR_LOG_INFO_FIXED("ZeltoCrashReporterSignalHandler: thread ", thread,
                        " could not be stopped");
    }
  }
  if (gReportThreadTotal > gReportThreadCount) {
    CR_LOG_ERROR_FIXED("ZeltoCrashReporterSignalHandler: ",
                       static_cast<unsigned long>(gReportThreadTotal - gReportThreadCount), " of ",
                       static_cast<unsigned long>(gReportThreadTotal),
                       " threads are past the limit and were neither stopped nor reported");
  }
  return enablingStopped;
}

bool stopAllOtherThreads(uint32_t enablingThread) {
  const platform::ThreadId self = platform::currentThreadId();
  dispatchThread = self;
  stopThreadsSparing(0);
  return logStop(enablingThread, self);
}

void resumeAllThreads() {
  disarmCallstackRecording();
  // The threads of the stop, once each: no other thread can have stopped since.
  for (size_t i = 0; i < gReportThreadCount; ++i) {
    if (gReportThreadStopped[i]) platform::resumeThread(gReportThreads[i]);
  }
  gReportThreadCount = 0;
  if (const platform::ThreadId held = gHeldThread.exchange(0, std::memory_order_acq_rel))
    platform::resumeThread(held);
}

namespace {

// The process that switched signal handling on. A child forked from it inherits the library's
// actions but has no dispatch thread of its own, and the queue is its parent's.
std::atomic<pid_t> gEnablingProcess{0};

// In a process other than the enabling one, the signal takes the action it had before the
// library's, as the kernel would have applied it, and the library's action is gone from it there.
// Context: signal handler.
void takeEarlierAction(int signal, siginfo_t* info, void* context) {
  const int index = watchedIndex(signal);
  if (index < 0) return;
  const struct sigaction& earlier = default_signal_actions[index];
  // As for the kernel, the default and ignore values count whatever the flags say.
  if (earlier.sa_handler == SIG_DFL || earlier.sa_handler == SIG_IGN) {
    sigaction(signal, &earlier, nullptr);
    // Blocked while this handler runs; the default action takes it as soon as it returns.
    if (earlier.sa_handler == SIG_DFL) raise(signal);
    return;
  }
  if ((earlier.sa_flags & SA_RESETHAND) != 0) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
  } else {
    sigaction(signal, &earlier, nullptr);
  }
  // The handler runs with the mask the kernel would give it: the interrupted code's, its own
  // mask and, unless it asked otherwise, the signal itself.
  sigset_t mask = earlier.sa_mask;
  if (context != nullptr) {
    const sigset_t& interrupted = static_cast<const ucontext_t*>(context)->uc_sigmask;
    for (int other = 1; other < NSIG; ++other) {
      if (sigismember(&interrupted, other) == 1) sigaddset(&mask, other);
    }
  }
  if ((earlier.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, signal);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, &mask, &before);
  if ((earlier.sa_flags & SA_SIGINFO) != 0) {
    earlier.sa_sigaction(signal, info, context);
  } else {
    earlier.sa_handler(signal);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The claiming run's signal, for the wake-up it posts once it is counted as held.
struct HeldStop {
  int signal = 0;
  bool woken = false;
};

// Runs once the handler's own thread counts as suspended and before it waits: the dispatch may
// resume it from here on. Without a queue to wake it through, the stop is undone at once.
// Context: signal handler.
void wakeDispatch(void* context) {
  auto& stop = *static_cast<HeldStop*>(context);
  stop.woken = platform::postSignal(stop.signal);
  if (!stop.woken) {
    platform::disarmWatchdog();
    resumeAllThreads();
    gStopDone.store(2, std::memory_order_release);  // the dispatch reports nothing
    futexWake(gStopDone);
    return;
  }
  gStopDone.store(1, std::memory_order_release);
  futexWake(gStopDone);
}

// The stop begun in the handler, when the dispatch waits with a current preparation and this is
// the first run to claim it: every other thread but the dispatch thread stops, recording its
// stack; this thread records its own from `context` and holds itself until the resumption. False
// when it did not stop the threads (the signal is only posted then), or could not wake the
// dispatch (everything runs again then).
// Context: signal handler.
bool beginStopHere(int signal, void* context) {
  const int index = watchedIndex(signal);
  if (index < 0 || gStopState.load(std::memory_order_acquire) != kReady ||
      !platform::isSignalRegistered(signal) || !ZCRIsSignalEnabled(signal) ||
      exitFromSignalHandler.load() || !platform::signalQueueIsIntact() || !preparationHolds()) {
    return false;
  }
  int ready = kReady;
  if (!gStopState.compare_exchange_strong(ready, kClaimed, std::memory_order_acq_rel)) return false;
  const platform::ThreadId self = platform::currentThreadId();
  const platform::ThreadId dispatch = gDispatchThread.load(std::memory_order_acquire);
  gStopSignal.store(signal, std::memory_order_release);
  dispatchThread = dispatch;
  rearmSignalMinidump();
  // From the first suspension on, the bound holds; its timer signals the dispatch thread.
  platform::armWatchdog(signal, default_signal_actions[index], kReportBoundMs);
  if (!stopThreadsSparing(dispatch)) {
    // Another stop is under way (a fault report's): the dispatch stops the threads after it.
    platform::disarmWatchdog();
    gStopState.store(kClosed, std::memory_order_release);
    return false;
  }
  recordOwnCallstack(self, context);
  gHeldThread.store(self, std::memory_order_release);
  HeldStop stop{signal, false};
  platform::suspendCurrentThread(wakeDispatch, &stop);
  return stop.woken;
}

}  // namespace

// Context: signal handler.
void _cr_initial_signal_handler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // A forked child sees its own id here.
  if (platform::currentProcessId() != gEnablingProcess.load(std::memory_order_acquire)) {
    takeEarlierAction(signal, info, context);
    errno = savedErrno;
    return;
  }
  if (platform::isSignalRegistered(signal) && !foundPublisherInfo.load(std::memory_order_acquire) &&
      !gPublisherClaimed.test_and_set(std::memory_order_acq_rel)) {
    const pid_t pid = platform::signalSender(info);
    gPublisherPid.store(pid, std::memory_order_relaxed);
    const bool exists = getpgid(pid) >= 0;
    const bool read = pid != 0 && platform::readProcessName(pid, publisherProcNameBuf,
                                                            sizeof publisherProcNameBuf) > 0;
    // The fault reports name a sender by the same rule.
    const char* name =
        report_layout::publisherName(pid, read ? publisherProcNameBuf : nullptr, exists);
    gPublisherName.store(name, std::memory_order_relaxed);
    foundPublisherInfo.store(true, std::memory_order_release);
  }
  if (beginStopHere(signal, context)) {
    errno = savedErrno;
    return;
  }
  // A host that closed the queue (closing every descriptor above 2, say) still gets the effect
  // the signal had before the library watched it, instead of losing it.
  if (!platform::postSignal(signal)) takeEarlierAction(signal, info, context);
  errno = savedErrno;
}

bool ZCRIsSignalEnabled(int signal) {
  if (signal < 1 || signal > 63) return false;
  return (gEnabledSignals.load(std::memory_order_acquire) >> signal & 1) != 0;
}

bool isCRSigactionSetForSignal(int signal) {
  CR_LOG_INFO_FIXED("Inside isCRSigactionSetForSignal ", signal);
  const struct sigaction action = currentAction(signal);
  if (action.sa_sigaction == _cr_initial_signal_handler) {
    CR_LOG_INFO_FIXED("oldHandler.sa_sigaction==sa.sa_sigaction ");
    return true;
  }
  CR_LOG_ERROR_FIXED("isCRSigactionSetForSignal failed: oldHandler.sa_sigaction!=sa.sa_sigaction ");
  return false;
}

bool isDefaultSigactionSetForSignal(int signal) {
  CR_LOG_INFO("Inside isDefaultsigactionsetforsignal " + std::to_string(signal));
  const struct sigaction action = currentAction(signal);
  if (action.sa_handler == SIG_DFL) {
    CR_LOG_INFO("oldHandler.sa_handler==SIG_DFL ");
    return true;
  }
  CR_LOG_ERROR("isDefaultSigactionSetForSignal failed: oldHandler.sa_handler!=SIG_DFL  ");
  return false;
}

void removeInitialCRSignalHandler(int signal) {
  CR_LOG_INFO_FIXED("removeInitialCRSignalHandler is called");
  if (isCRSigactionSetForSignal(signal)) installIgnoreAction(signal);
}

namespace zcr {

bool ZeltoCrashReporterEnableSignalHandling(ZCRSignalCallback postHandler,
                                            uint32_t showDialogForSignals, uint32_t signalOptions) {
  CR_LOG_INFO("ZeltoCrashReporterEnableSignalHandling is called");
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("CR is Disabled or daemon Task is not running, Can not start signal handler");
    return false;
  }
  if (showDialogForSignals == 0 || crSignalDialogPreference == 0) {
    replaceInitArraySlot(kShowDialogForSignalsSlot, std::to_string(showDialogForSignals));
    initInternal();
  }
  postHandlerCallback = postHandler;
  crSignalDialogPreference = showDialogForSignals;

  const char* marks[kWatchedSignalCount];
  for (int i = 0; i < kWatchedSignalCount; ++i) {
    marks[i] = "0";
    if (signalOptions & kOptionBits[i].bit) {
      CR_LOG_INFO(kOptionBits[i].text);
      marks[i] = "1";
    }
  }
  uint64_t enabled = 0;
  for (int i = 0; i < kWatchedSignalCount; ++i) {
    cr_signal_set_status[std::to_string(kWatchedSignals[i])] = marks[i];
    if (marks[i][0] == '1') enabled |= uint64_t(1) << kWatchedSignals[i];
  }
  gEnabledSignals.store(enabled, std::memory_order_release);

  CR_LOG_INFO("Inside ZeltoCrashReporterEnableSignalHandling");
  CR_LOG_INFO("[ZeltoCrashReporterEnableSignalHandling] Argument List: ");
  CR_LOG_INFO("ZeltoCrashReporterShowDialogForSignals: " + std::to_string(showDialogForSignals));
  CR_LOG_INFO("CRSignalOptions: " + std::to_string(signalOptions));

  if (!isSignalHandlingEnabled) {
    CR_LOG_INFO("Signal handling is disabled, saving old actions for signals");
    // A plain query: swapping in the ignore action to read the old one would drop a signal
    // arriving in between.
    for (int i = 0; i < kWatchedSignalCount; ++i) {
      default_signal_actions[i] = currentAction(kWatchedSignals[i]);
    }
    gEnablingProcess.store(platform::currentProcessId(), std::memory_order_release);
    kq = platform::createSignalQueue();
    replaceInitArraySlot(kSignalHandlingSlot, "1");
    initInternal();
  }
  if (kq < 0) return false;

  for (int signal : kWatchedSignals) {
    if (ZCRIsSignalEnabled(signal) &&
        (isDefaultSigactionSetForSignal(signal) || isCRSigactionSetForSignal(signal))) {
      applyQueueChange(signal, SignalQueueAction::Add);
      installLibraryAction(signal);
    } else {
      applyQueueChange(signal, SignalQueueAction::Delete);
      if (isCRSigactionSetForSignal(signal)) {
        sigaction(signal, &default_signal_actions[watchedIndex(signal)], nullptr);
      }
    }
  }

  const platform::ThreadId enablingThread = platform::currentThreadId();
  if (isSignalHandlingEnabled) return true;
  // Everything the crash path needs is installed now, outside signal context.
  prepareCrashPath();
  platform::dispatchAsync(platform::QueuePriority::High,
                          [enablingThread] { signalDispatch(enablingThread); });
  isSignalHandlingEnabled = true;
  return true;
}

bool SetCRPreHandler(ZCRSignalCallback preHandler) {
  CR_LOG_INFO("SetCRPreHandler is called");
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting SetCRPreHandler as ZeltoCRDaemon is not running");
    return false;
  }
  if (isSignalHandlingEnabled) {
    preHandlerCallback = preHandler;
    return true;
  }
  CR_LOG_ERROR("Exiting SetCRPreHandler as ZeltoCrashReporter Signal Hanlding is not enabled");
  return false;
}

}  // namespace zcr
