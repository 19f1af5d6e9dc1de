// Everything that allocates is gathered beforehand, on a thread of the library's own: the
// header's values, the report's name apart from its day, the image lines and record, the symbol
// index, the minidump's modules and the room the stop and the stacks are recorded into. That
// thread then waits; at a fault it gathers again what images loaded or unloaded since changed,
// while the crashed thread waits for it under a bound (it cannot finish when the crashed thread
// holds the allocator's or the loader's lock: the report then shows the images as they were).
// Whatever it gathers is built apart and swapped in, so a report never meets a list half made.
// The writing itself runs on the crashed thread inside its fault handler; from the stop of the
// other threads to their resumption it goes through the termination report's pieces (the report
// file, the thread sections, the image record, the minidump), which allocate nothing and take no
// lock.
#include "ZeltoCrashReporterFramework/FaultFallback.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ZeltoCrashReporterFramework/Backtrace.h"
#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Image.h"
#include "ZeltoCrashReporterFramework/ImageRecord.h"
#include "ZeltoCrashReporterFramework/ReportLayout.h"
#include "ZeltoCrashReporterFramework/ReportName.h"
#include "ZeltoCrashReporterFramework/ReportRecord.h"
#include "ZeltoCrashReporterFramework/SignalHandling.h"
#include "ZeltoCrashReporterFramework/SignalMinidump.h"
#include "logging/CRLogger.h"
#include "platform/images/Images.h"
#include "platform/images/Symbols.h"
#include "platform/process/Process.h"
#include "platform/session/SystemInfo.h"
#include "platform/signals/Queue.h"
#include "platform/signals/SignalQueue.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"
#include "platform/system/DynamicLibrary.h"
#include "platform/threads/Stack.h"
#include "platform/threads/Threads.h"

namespace {

// The capture framework's reasons (its header's CrashvaultInProcessReason).
constexpr int kHandledOutside = 0;
constexpr const char* kReasons[] = {
    "CrashHandler writes it",
    "no CrashHandler runs",
    "CrashHandler's socket is no longer the process's",
    "CrashHandler may not trace the process",
    "CrashHandler ended or did not answer in time",
    "CrashHandler could not read the threads",
};

using SetWriterFunction = void (*)(int (*)(int, siginfo_t*, void*, int));

// What the preparation gathered; written once before gReady, read only after it.
struct Prepared {
  std::string folder;
  std::string stemHead;  // "<folder>/<app>_"
  std::string stemTail;  // "_<pid>_<host>"
  std::string extension;
  std::string process, path, version, parentProcess, launchTime, osVersion;
};
Prepared& gPrepared = *new Prepared();  // never freed: a fault may come while exit handlers run
std::atomic<bool> gReady{false};
constexpr long kPreparationBoundMs = 3000;
// The image lines as last gathered, and the loaded images' generation they were gathered at.
std::atomic<const std::string*> gImageLines{nullptr};
uint64_t gImagesGeneration = 0;
bool gImagesComplete = false;
// The loader's list as the lists were last gathered from it whole (0: not whole), so a fault
// that finds it unchanged asks for nothing.
std::atomic<uint64_t> gImagesFingerprint{0};
// Faults' requests to gather the images again, and how many of them are served.
std::atomic<uint32_t> gRequests{0};
std::atomic<uint32_t> gServed{0};
std::atomic<uint32_t> gListsServed{0};  // requests whose image lists are gathered already
constexpr long kRefreshBoundMs = 5000;

void* gCrashedFrames[kCallstackCapacity];
constexpr size_t kPathRoom = PATH_MAX + 32;
std::string& gSparePathRoom = *new std::string();
platform::ThreadId gThreads[platform::kMaxThreads];
char gPublisher[256];

void prepare(const std::string& dumpFolder) {
  using namespace report_layout;
  Prepared& p = gPrepared;
  p.folder = dumpFolder;
  while (p.folder.size() > 1 && p.folder.back() == '/') p.folder.pop_back();
  const int pid = platform::currentProcessId();
  p.stemHead = p.folder + "/" + validUtf8(textOf(sApplicationName)) + "_";
  // Appended: GCC 12 at -O3 takes `"_" + std::string&&` for an overlapping copy.
  p.stemTail = std::string("_").append(std::to_string(pid)).append("_").append(
      reportHostName(validUtf8(platform::localizedHostName())));
  const auto os = platform::operatingSystemVersion().value_or(platform::OSVersion{});
  p.extension = reportFileExtension(os.major);
  p.process = processValue(platform::processName(), pid);
  p.path = textOf(validUtf8Text(platform::executablePathOf(pid)));
  Text version;
  if (const auto bundle = platform::Bundle::main())
    version = bundle->stringForInfoDictionaryKey("CFBundleVersion");
  p.version = versionValue(version);
  const int parent = platform::parentProcessId();
  Text parentPath;
  if (parent != -1) {
    parentPath = platform::executablePathOf(parent);
    if (!parentPath) parentPath = platform::processNameOf(parent);
  }
  p.parentProcess = parentProcessValue(parentPath, parent);
  if (const auto start = platform::processStartTime())
    p.launchTime = platform::formatLocalDateTime(*start);
  p.osVersion = osVersionValue(os.major, os.minor, os.patch, osVersionBuild());

  // The report's path is chosen on the crash path, into room reserved now; a termination
  // report prepared since may have put a smaller room in its place, which the spare one then
  // replaces.
  if (!signal_report.report_path) signal_report.report_path.emplace();
  signal_report.report_path->reserve(kPathRoom);
  gSparePathRoom.reserve(kPathRoom);
}

// What depends on the loaded images, gathered again only when they changed. The termination
// report prepares the same pieces, so both share one symbol index, image record and module list.
void gatherImages(bool always) {
  const uint64_t generation = platform::loadedImagesGeneration();
  const uint64_t fingerprint = platform::loadedImagesFingerprint();
  if (!always && generation == gImagesGeneration && gImagesComplete) return;
  // An image the loader is still mapping has no header yet and ends the lists there: they are
  // gathered again at the next look.
  bool complete = true;
  for (const platform::LoadedImage& image : platform::loadedImages()) complete &= image.header != 0;
  // The lists first, the symbol index (the longest part) last: a fault whose wait runs out
  // meanwhile still lists every image, and names frames in the new ones by their image only.
  prepareImageRecord();
  prepareSignalMinidump();
  // An older list stays: a report of another thread may still be reading it.
  gImageLines.store(new std::string(binaryImageLines()), std::memory_order_release);
  gListsServed.store(gRequests.load(std::memory_order_acquire), std::memory_order_release);
  platform::prepareSymbols();
  gImagesGeneration = generation;
  gImagesComplete = complete;
  gImagesFingerprint.store(complete ? fingerprint : 0, std::memory_order_release);
}

// Context: signal handler.
long futex(std::atomic<uint32_t>& word, int operation, uint32_t value, const timespec* bound) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), operation, value, bound, nullptr,
                 0);
}

// The application's earlier dump folders (".../<app>/<version>/<build>/<pid>") that hold an
// unfinished report, handed to the finisher, which queues what it finishes.
void finishEarlierReports(const std::string& dumpFolder, const std::string& bundleFolder) {
  std::string application = dumpFolder;
  for (int up = 0; up < 3; ++up) application = platform::deletingLastPathComponent(application);
  if (application.empty()) return;
  std::vector<std::string> arguments{"--queue"};
  std::error_code error;
  for (const auto& version : std::filesystem::directory_iterator(application, error)) {
    for (const auto& build : std::filesystem::directory_iterator(version.path(), error)) {
      for (const auto& process : std::filesystem::directory_iterator(build.path(), error)) {
        const std::string folder = process.path().string();
        if (folder == dumpFolder || !process.is_directory(error)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
          const std::string name = entry.path().filename().string();
          if (name == ".in-progress" || name.rfind(".unfinished.", 0) == 0) {
            arguments.push_back(folder);
            break;
          }
        }
      }
    }
  }
  if (arguments.size() == 1) return;
  int failed = 0;
  if (!platform::Task::launch(bundleFolder + "/FaultFinisher", arguments, failed))
    CR_LOG_ERROR("The finisher of unfinished fault reports could not be started");
}

// The preparation's thread: everything at first, then at each fault what changed.
void serve(const std::string& dumpFolder, const std::string& bundleFolder) {
  prepare(dumpFolder);
  gatherImages(true);
  gReady.store(true, std::memory_order_release);
  finishEarlierReports(dumpFolder, bundleFolder);
  for (;;) {
    const uint32_t served = gServed.load(std::memory_order_acquire);
    const uint32_t requested = gRequests.load(std::memory_order_acquire);
    if (requested == served) {
      futex(gRequests, FUTEX_WAIT_PRIVATE, requested, nullptr);
      continue;
    }
    gatherImages(false);
    gServed.store(requested, std::memory_order_release);
    futex(gServed, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
  }
}

// Context: threads stopped.
void addLine(report_layout::HeaderKey key, std::string_view value) {
  addReportLine(report_layout::headerKey(key), value);
}

// Context: threads stopped.
std::string_view decimal(long long value, char* out) {
  const CRLogger::Piece piece(value);
  const size_t length = piece.view().copy(out, 30);
  return {out, length};
}

// The report's text and file; its path in signal_report.report_path when it was published.
// Context: threads stopped.
bool writeReport(int signal, const siginfo_t& info, int crashedFrom, int crashedCount) {
  using namespace report_layout;
  const Prepared& p = gPrepared;
  char dateTime[64];
  const size_t dateLength =
      platform::formatLocalDateTime(platform::currentTime(), dateTime, sizeof dateTime);
  char stemPath[PATH_MAX];
  const std::string_view day(dateTime, dateLength < 10 ? dateLength : 10);  // "yyyy-MM-dd"
  if (p.stemHead.size() + day.size() + p.stemTail.size() >= sizeof stemPath) return false;
  size_t at = 0;
  for (std::string_view part : {std::string_view(p.stemHead), day, std::string_view(p.stemTail)}) {
    std::memcpy(stemPath + at, part.data(), part.size());
    at += part.size();
  }
  if (!signal_report.report_path) return false;
  if (signal_report.report_path->capacity() < kPathRoom) signal_report.report_path->swap(gSparePathRoom);
  if (signal_report.report_path->capacity() < kPathRoom) return false;

  beginReportWriting();
  setReportNames(std::string_view(stemPath, at), p.extension, 1);
  if (!startReportAfresh({})) {
    CR_LOG_ERROR_FIXED("Fault report could not be made in ", std::string_view(p.folder));
    endReportWriting();
    return false;
  }
  addLine(kProcess, p.process);
  addLine(kPath, p.path);
  addLine(kIdentifier, p.process);
  addLine(kVersion, p.version);
  addLine(kParentProcess, p.parentProcess);
  addLine(kDateTime, std::string_view(dateTime, dateLength));
  addLine(kLaunchTime, p.launchTime);
  addLine(kOSVersion, p.osVersion);
  addLine(kReportVersion, kReportVersionValue);
  char text[64];
  addLine(kExceptionType, std::string_view(text, faultExceptionType(signal, text)));
  const uint64_t address = info.si_code <= 0   ? 0
                           : signal == SIGSYS  ? reinterpret_cast<uintptr_t>(info.si_call_addr)
                           : signal == SIGABRT ? 0
                                               : reinterpret_cast<uintptr_t>(info.si_addr);
  addLine(kExceptionCodes,
          std::string_view(text, faultExceptionCodes(signal, info.si_code, address, text)));
  addLine(kSignalNumber, decimal(signal, text));
  // A signal a process sent names it; one the kernel raised has none.
  const pid_t sender = info.si_code <= 0 ? info.si_pid : 0;
  addLine(kPublisherProcessPid, decimal(sender, text));
  const bool read =
      sender > 0 && platform::readProcessName(sender, gPublisher, sizeof gPublisher) > 0;
  addLine(kPublisherProcessName,
          publisherName(sender, read ? gPublisher : nullptr, sender > 0 && getpgid(sender) >= 0));

  const size_t total = platform::listThreads(gThreads, platform::kMaxThreads);
  const size_t count = total < platform::kMaxThreads ? total : platform::kMaxThreads;
  const std::string_view threads = decimal(static_cast<long long>(count), text);
  text[threads.size()] = '\n';
  addLine(kThreadCount, std::string_view(text, threads.size() + 1));

  // The crashed thread from the interrupted instruction on, then the others as they stopped.
  zeltoCrashReporter_write_crashed_heading(0);
  zeltoCrashReporter_write_frames(gCrashedFrames + crashedFrom, crashedCount);
  const platform::ThreadId self = platform::currentThreadId();
  int number = 1;
  for (size_t i = 0; i < count; ++i) {
    if (gThreads[i] == self) continue;
    zeltoCrashReporter_write_backtrace(gThreads[i], gThreads[i], false, number++);
  }
  const std::string* images = gImageLines.load(std::memory_order_acquire);
  addToReport({kBinaryImagesHeading, images != nullptr ? *images : std::string_view(), "\n"});
  return endReportWriting();
}

// Context: signal handler.
long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits a while for the preparation, which a fault right after initialisation may overtake,
// then (with `refresh`) has the images gathered again where they changed. Its thread is not stopped yet, so it
// finishes unless the crashed thread holds a lock it needs.
// Context: signal handler.
bool awaitPreparation(bool refresh) {
  const long start = nowMs();
  while (!gReady.load(std::memory_order_acquire)) {
    if (nowMs() - start >= kPreparationBoundMs) return false;
    const timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (!refresh) return true;
  const uint64_t gathered = gImagesFingerprint.load(std::memory_order_acquire);
  if (gathered != 0 && gathered == platform::loadedImagesFingerprint()) return true;
  const uint32_t mine = gRequests.fetch_add(1, std::memory_order_acq_rel) + 1;
  futex(gRequests, FUTEX_WAKE_PRIVATE, 1, nullptr);
  const long asked = nowMs();
  for (;;) {
    const uint32_t served = gServed.load(std::memory_order_acquire);
    if (static_cast<int32_t>(served - mine) >= 0) return true;
    const long left = kRefreshBoundMs - (nowMs() - asked);
    if (left <= 0) {
      // The images as they are listed, possibly without the symbols of the newest ones.
      CR_LOG_ERROR_FIXED(static_cast<int32_t>(gListsServed.load() - mine) >= 0
                             ? "Fault report: the new images' symbols were not ready in time"
                             : "Fault report: the images loaded lately were not listed in time");
      return true;
    }
    const timespec bound{left / 1000, (left % 1000) * 1000000};
    futex(gServed, FUTEX_WAIT_PRIVATE, served, &bound);
  }
}

// A termination report's stop also stops the preparation's thread, so a fault in the host's
// pre-handler could not wait for it: the dispatch waits for it here, before the stop.
void awaitPreparationBeforeStop() {
  const long start = nowMs();
  while (!gReady.load(std::memory_order_acquire) && nowMs() - start < kPreparationBoundMs) {
    const timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int writeFaultReportInProcess(int signal, siginfo_t* info, void* context, int reason) {
  if (info == nullptr) return 0;
  if (reason == kHandledOutside) {
    if (gReady.load(std::memory_order_acquire))
      CR_LOG_INFO_FIXED("Fault report of signal ", signal, " is written by CrashHandler into ",
                        std::string_view(gPrepared.folder));
    return 0;
  }
  // A fault of the termination report's own thread (in the host's pre-handler, say) meets every
  // other thread stopped already, with its stack and registers recorded: the report uses them,
  // and the images as they were gathered, since the preparation's thread is stopped too.
  const uint32_t dispatch = dispatchThread.load();
  const bool stoppedAlready = dispatch == platform::currentThreadId();
  if (!awaitPreparation(!stoppedAlready)) return 0;
  const int kinds = static_cast<int>(sizeof kReasons / sizeof kReasons[0]);
  const char* why = reason >= 0 && reason < kinds ? kReasons[reason] : "CrashHandler failed";
  // The crashed thread's own stack, from inside this handler: the frames above the interrupted
  // instruction are the handler's and the signal's trampoline.
  const int captured = platform::captureStack(gCrashedFrames, kCallstackCapacity);
  const int interrupted = platform::interruptedFrameIndex(
      gCrashedFrames, captured, platform::interruptedProgramCounter(context));
  const int from = interrupted < 0 ? 0 : interrupted;

  if (!stoppedAlready) {
    rearmSignalMinidump();
    stopAllOtherThreads(platform::currentThreadId());
  }
  crashedHeadingWritten = false;
  CR_LOG_INFO_FIXED("Fault report of signal ", signal, " is written in the process, since ", why);
  const bool written = writeReport(signal, *info, from, captured - from);
  if (written) {
    const char* path = signal_report.report_path->c_str();
    writeImageRecordBeside(path);
    writeFaultMinidump(*signal_report.report_path, signal, *info, context);
    CR_LOG_INFO_FIXED("Fault report written in the process at ", std::string_view(path),
                      "; its frames are named by symbol, their files and lines are left to "
                      "zcr-symbolicate");
  } else {
    CR_LOG_ERROR_FIXED("Fault report could not be written in the process");
  }
  if (!stoppedAlready) {
    resumeAllThreads();
    dispatchThread.store(dispatch);
  }
  return written ? 1 : 0;
}

void startFaultFallback(const std::string& frameworkExecutable, const std::string& dumpFolder,
                        const std::string& bundleFolder) {
  auto* install = reinterpret_cast<SetWriterFunction>(
      platform::loadFunction(frameworkExecutable, "CrashvaultClientSetInProcessWriter"));
  if (install == nullptr) return;
  // Here rather than on the preparation's thread: it loads the unwinder, and an image that
  // appears while a fault is being captured from outside would be caught half mapped.
  prepareCrashPath();
  install(writeFaultReportInProcess);
  setBeforeReportStop(awaitPreparationBeforeStop);
  platform::dispatchAsync(platform::QueuePriority::Default,
                          [dumpFolder, bundleFolder] { serve(dumpFolder, bundleFolder); });
}
