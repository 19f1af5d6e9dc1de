// The report generator.
// The generator works in two phases. The preparation, before the first suspension, gathers all
// that needs the allocator, the loader, the user database, sd-login or the preference list. The
// writing, while every other thread is stopped, allocates nothing and takes no lock: it reads
// again only what the host's pre-handler may have changed (the session hand-off file, the
// hang-test file) with plain system calls, and the report goes to the file from a fixed buffer
// in few writes. What the preparation logs is kept in fixed memory and written where the
// report's own order has it.
// Header values and the file's name are valid UTF-8: bytes of a name that do not decode become
// U+FFFD.
#include "ZeltoCrashReporterFramework/CrashReport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "ZeltoCrashReporterFramework/Backtrace.h"
#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Image.h"
#include "ZeltoCrashReporterFramework/ImageRecord.h"
#include "ZeltoCrashReporterFramework/Preferences.h"
#include "ZeltoCrashReporterFramework/ReportLayout.h"
#include "ZeltoCrashReporterFramework/ReportName.h"
#include "ZeltoCrashReporterFramework/SignalMinidump.h"
#include "logging/CRLogger.h"
#include "platform/images/Images.h"
#include "platform/images/Symbols.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"
#include "platform/storage/FixedFiles.h"
#include "platform/storage/Plist.h"
#include "platform/text/Utf8.h"
#include "platform/threads/Threads.h"
#include "utilities/source/Pelumbra.h"

namespace {

// The most of an existing hand-off file that is taken as the session line.
constexpr size_t kHandOffLimit = 16 * 1024;

// ---- log statements of the preparation, written later ----

class DeferredLog {
 public:
  void add(const char* level, const char* file, int line, std::string_view message) {
    if (count_ == kEntries) return;
    const size_t length = std::min(message.size(), sizeof text_ - used_);
    std::memcpy(text_ + used_, message.data(), length);
    entries_[count_++] = Entry{level, file, line, used_, length};
    used_ += length;
  }
  // Context: threads stopped.
  void writeAll() {
    for (size_t i = 0; i < count_; ++i) {
      const Entry& entry = entries_[i];
      CRLogger::LogFixed(entry.level, entry.file, entry.line,
                         {std::string_view(text_ + entry.offset, entry.length)});
    }
    clear();
  }
  void clear() {
    count_ = 0;
    used_ = 0;
  }

 private:
  struct Entry {
    const char* level;
    const char* file;
    int line;
    size_t offset;
    size_t length;
  };
  static constexpr size_t kEntries = 128;
  Entry entries_[kEntries] = {};
  size_t count_ = 0;
  char text_[32 * 1024] = {};
  size_t used_ = 0;
};

DeferredLog gDeferred;

#define DEFERRED_LOG_INFO(message)                                                                \
  (CRLogger::Logger::IsLogging("CRClient") ? gDeferred.add("INFO", __FILE__, __LINE__, (message)) \
                                           : void())

void deferSessionMessage(const char* file, int line, const std::string& message) {
  gDeferred.add("INFO", file, line, message);
}

// ---- what the preparation gathers for the writing ----

struct Prepared {
  bool preferences = false;       // the preference list could be read
  bool hangQuitTest = false;      // its "HangQuitTest" is "1"
  bool folderReady = false;       // the report folder exists or was made
  bool os12OrLater = false;       // the ".ips" extension
  std::string stemPath;           // the report's path without its extension
  std::string stemHead;           // stemPath up to its day: "<folder>/<app>_"
  std::string stemTail;           // after the day: "_<pid>_<host>"
  std::string day;                // the day in stemPath, for which the names were looked up
  std::string extension;          // ".ips" or ".crash"
  unsigned reportFrom = 1;        // the first candidate name found free, with that extension
  unsigned hangFrom = 1;          // the same with ".hang"
  std::string discoveredSession;  // the hand-off line with the discovered id
  std::string images;
};

// The name and exception type of every signal number, so the signal's moment only picks them.
constexpr int kHighestSignal = 64;
struct NamedSignal {
  Text name;
  std::string exceptionType;
};
NamedSignal gNamedSignals[kHighestSignal + 1];
NamedSignal& gUnnamedSignal = *new NamedSignal{Text(), "EXC_CRASH ((null))"};

// What the preparation saw of the things a report reads from outside the process, so the signal
// handler can tell with a few system calls whether it still holds.
struct FileMark {
  std::string path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

// Context: signal handler.
bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Context: signal handler.
FileMark markOf(const char* path) {
  FileMark mark;
  struct stat st {};
  const int savedErrno = errno;
  if (stat(path, &st) == 0) {
    mark.exists = true;
    mark.device = st.st_dev;
    mark.inode = st.st_ino;
    mark.size = st.st_size;
    mark.modified = st.st_mtim;
    mark.changed = st.st_ctim;
  }
  errno = savedErrno;
  return mark;
}

void takeMark(FileMark& mark, std::string path) {
  mark = markOf(path.c_str());
  mark.path = std::move(path);
}

// Context: signal handler.
bool markHolds(const FileMark& mark) {
  const FileMark now = markOf(mark.path.c_str());
  return now.exists == mark.exists && now.device == mark.device && now.inode == mark.inode &&
         now.size == mark.size && sameTime(now.modified, mark.modified) &&
         sameTime(now.changed, mark.changed);
}

struct Marks {
  FileMark preferences, sessionFolder, otherSessionFolder, reportFolder;
  int parent = 0;
  uint64_t images = 0;
};
Marks& gMarks = *new Marks();
std::atomic<bool> gMarked{false};

// The signal's moment: the report's stem with the day of the signal, and the sender's name.
char gStem[2 * PATH_MAX];
size_t gStemLength = 0;
bool gStemOfPreparedDay = true;
char gPublisherName[3 * 256 + 1];
size_t gPublisherNameLength = 0;

Prepared gPrepared;
// The image lines as last gathered (never freed: a report may be prepared while the process runs
// its exit handlers), and the loaded images' generation they were gathered at.
std::string& gImageLines = *new std::string();
uint64_t gImagesGeneration = 0;
bool gImagesReady = false;
char gHandOff[kHandOffLimit];
platform::ThreadId gThreads[platform::kMaxThreads];

// The session id discovered for this process.
void discoverSession(int pid) {
  DEFERRED_LOG_INFO(
      "Inside ZCRGetPelumbradata: Fetch Starwick Session ID from "
      "~/Library/Logs/Zelto/PelumbraQN/SessionInfo");
  Pelumbra pelumbra;
  pelumbra.setMessageSink(deferSessionMessage);
  // A session's info file appears in one of these folders when the session starts.
  takeMark(gMarks.sessionFolder, platform::expandTilde(pelumbra.sessionFolder()));
  takeMark(gMarks.otherSessionFolder, platform::expandTilde(pelumbra.plSessionFolder()));
  const std::string id = pelumbra.getPelumbraDataForApp(
      textOf(sApplicationName), std::to_string(pid), starwickProductFamily.value_or(""),
      starwickProductName.value_or(""));
  gPrepared.discoveredSession = "StarwickSessionId:  " + id;
  signal_report.session_line = gPrepared.discoveredSession;
  // Room for an existing hand-off file's content, read once the pre-handler has run.
  signal_report.session_line->reserve(kHandOffLimit);
  signal_report.session_file_path = zcr::sessionHandOffPath(pid);
}

// The report's two possible names, the hang test and the report folder. Without a readable
// preference list there is no report at all.
void prepareReportFile(int pid) {
  std::optional<platform::plist::Value> preferences;
  const std::string preferencesPath = GetZCRPlistPath();
  takeMark(gMarks.preferences, preferencesPath);
  try {
    preferences = platform::plist::readFile(preferencesPath);
  } catch (const std::exception&) {
    preferences.reset();
  }
  if (!preferences) return;
  gPrepared.preferences = true;

  if (const auto* dictionary = preferences->dictionary()) {
    const auto found = dictionary->find("HangQuitTest");
    gPrepared.hangQuitTest =
        found != dictionary->end() && found->second.string() && *found->second.string() == "1";
  }
  std::string folder = platform::expandTilde(UserLibrary + "/Logs/DiagnosticReports/");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  signal_report.hang_test_path =
      platform::expandTilde(UserLibrary + "/Logs/DiagnosticReports/crHangTest.hang");
  const std::string application = validUtf8(textOf(sApplicationName));
  gPrepared.day = textOf(signal_report.report_date);
  gPrepared.stemPath =
      folder + "/" +
      reportFileStem(application, gPrepared.day, pid, textOf(signal_report.host_name));
  // The day is the one part that depends on the signal's moment.
  gPrepared.stemHead = folder + "/" + application + "_";
  gPrepared.stemTail = gPrepared.stemPath.substr(gPrepared.stemHead.size() + gPrepared.day.size());
  const auto os = platform::operatingSystemVersion();
  const long osMajor = os ? os->major : 0;
  gPrepared.os12OrLater = osMajor >= 12;
  gPrepared.extension = reportFileExtension(osMajor);
  // The room already there is kept: the fault report reserved more for its own names, and a
  // preparation renewed while the process runs must not take it away.
  if (!signal_report.report_path) signal_report.report_path.emplace();
  signal_report.report_path->clear();
  // Room for any candidate name, so that choosing one on the crash path allocates nothing.
  signal_report.report_path->reserve(gPrepared.stemPath.size() + 16 + std::strlen(".crash"));
  // Made now, since making folders allocates; with the hang test on the folder holds the
  // hang-test file, so making it changes nothing there.
  gPrepared.folderReady = platform::pathExists(folder) || platform::createDirectories(folder);
  takeMark(gMarks.reportFolder, folder);
  // The names earlier reports took are skipped now; the report still never takes a name that is
  // taken by the time it is published.
  const int folderFd = platform::openFolderForFiles(folder.c_str());
  if (folderFd >= 0) {
    const std::string stem = platform::lastPathComponent(gPrepared.stemPath);
    gPrepared.reportFrom = std::max(1u, firstFreeReportName(folderFd, stem, gPrepared.extension));
    gPrepared.hangFrom = std::max(1u, firstFreeReportName(folderFd, stem, ".hang"));
    platform::closeFile(folderFd);
  }
}

void collectProcessFacts(int pid) {
  using namespace report_layout;
  signal_report.process = processValue(platform::processName(), pid);
  const int parent = platform::parentProcessId();
  gMarks.parent = parent;
  Text parentPath;
  if (parent != -1) {
    // Another user's process hides its executable; its short name still tells what it is.
    parentPath = platform::executablePathOf(parent);
    if (!parentPath) parentPath = platform::processNameOf(parent);
  }
  signal_report.parent_process = parentProcessValue(parentPath, parent);
  signal_report.path = validUtf8Text(platform::executablePathOf(pid));
  Text version;
  if (const auto bundle = platform::Bundle::main()) {
    version = bundle->stringForInfoDictionaryKey("CFBundleVersion");
  }
  signal_report.version = versionValue(version);
  const auto os = platform::operatingSystemVersion().value_or(platform::OSVersion{});
  signal_report.os_version = osVersionValue(os.major, os.minor, os.patch, osVersionBuild());
  for (int signal = 0; signal <= kHighestSignal; ++signal) {
    const auto name = cr_signals.find(std::to_string(signal));
    NamedSignal& named = gNamedSignals[signal];
    named.name = name != cr_signals.end() ? Text(name->second) : Text();
    named.exceptionType = "EXC_CRASH (" + textOf(named.name) + ")";
  }
  const auto start = platform::processStartTime();
  signal_report.launch_time = start ? Text(platform::formatLocalDateTime(*start)) : Text();
  // Room for the sender's name of the signal's moment, so taking it allocates nothing.
  publisher_process.name.reserve(sizeof gPublisherName);
}

// The hand-off file, as the pre-handler may have left it: an id the
// host set wins over the discovered one. Read only as a regular file, up to a bound, never
// through a link, so a FIFO or a device planted there neither stalls nor floods the report.
// Context: threads stopped.
void linkSessionHandOff() {
  CR_LOG_INFO_FIXED("Inside ZCRSetPelumbraLogPath");
  if (!signal_report.session_file_path) return;
  const std::string& path = *signal_report.session_file_path;
  if (platform::somethingAt(path.c_str())) {
    CR_LOG_INFO_FIXED("Starwick Session ID file already exists at : ", path);
    const long got = platform::readRegularFileInto(path.c_str(), gHandOff, sizeof gHandOff);
    if (got >= 0 && signal_report.session_line) {
      signal_report.session_line->assign(gHandOff, static_cast<size_t>(got));
    }
    return;
  }
  CR_LOG_INFO_FIXED("Starwick Session ID file will be created at : ", path);
  const int fd = platform::replaceWithNewFile(path.c_str(), 0666);
  const bool written = fd >= 0 && platform::writeAll(fd, gPrepared.discoveredSession);
  platform::closeFile(fd);
  if (!written) CR_LOG_ERROR_FIXED("Error writing Starwick Session ID in file present at : ", path);
}

// Decides report_path (the hang-test file's existence is read now) and
// makes the empty report under its temporary name.
// Context: threads stopped.
void chooseReportFile() {
  const Prepared& p = gPrepared;
  if (!p.preferences || !signal_report.report_path) return;
  const char* hangTest = signal_report.hang_test_path ? signal_report.hang_test_path->c_str() : "";
  if (p.hangQuitTest && platform::somethingAt(hangTest)) {
    setReportNames(std::string_view(gStem, gStemLength), ".hang",
                   gStemOfPreparedDay ? p.hangFrom : 1);
    // The hang-test file's copy only made the report exist, since the first header line
    // replaces what it brought: an empty report stands for it, when the copy could be read.
    const int hang = platform::openRegularFileForReading(hangTest);
    if (hang >= 0) {
      platform::closeFile(hang);
      startReportAfresh({});
    }
    return;
  }
  if (p.os12OrLater) {
    CR_LOG_INFO_FIXED("ZeltoCrashReportGenerateSignalReport: OSversion Mac OS 12 or greater");
  } else {
    CR_LOG_INFO_FIXED("ZeltoCrashReportGenerateSignalReport: OSversion Mac OS 11.x or less");
  }
  setReportNames(std::string_view(gStem, gStemLength), p.extension,
                 gStemOfPreparedDay ? p.reportFrom : 1);
  if (!p.folderReady) {
    CR_LOG_ERROR_FIXED(
        "ZeltoCrashReportGenerateSignalReport: Couldn't create diagnostic reports folder.");
    return;
  }
  if (!startReportAfresh({})) {
    CR_LOG_ERROR_FIXED(
        "ZeltoCrashReportGenerateSignalReport: Couldn't create signal crash report file for "
        "signal at ",
        *signal_report.report_path);
  }
}

// Context: threads stopped.
void writeHeader() {
  using namespace report_layout;
  const auto add = [](HeaderKey key, std::string_view value) {
    addReportLine(headerKey(key), value);
  };
  const cr_signal_report_info& r = signal_report;
  add(kProcess, viewOf(r.process));
  add(kPath, viewOf(r.path));
  add(kIdentifier, viewOf(r.process));
  add(kVersion, viewOf(r.version));
  add(kParentProcess, viewOf(r.parent_process));
  char now[64];
  const size_t length = platform::formatLocalDateTime(platform::currentTime(), now, sizeof now);
  add(kDateTime, std::string_view(now, length));
  add(kLaunchTime, viewOf(r.launch_time));
  add(kOSVersion, viewOf(r.os_version));
  add(kReportVersion, kReportVersionValue);
  const NamedSignal& named =
      r.signal_number <= kHighestSignal ? gNamedSignals[r.signal_number] : gUnnamedSignal;
  add(kExceptionType, named.exceptionType);
  add(kSignalNumber, CRLogger::Piece(r.signal_number).view());
  add(kPublisherProcessPid, CRLogger::Piece(publisher_process.pid).view());
  add(kPublisherProcessName, std::string_view(gPublisherName, gPublisherNameLength));
}

// Context: threads stopped.
void writeThreadSections() {
  const size_t total = platform::listThreads(gThreads, platform::kMaxThreads);
  const size_t count = std::min(total, platform::kMaxThreads);
  signal_report.thread_count = static_cast<uint32_t>(count);
  char value[32];
  const CRLogger::Piece number(signal_report.thread_count);
  const size_t digits = number.view().copy(value, sizeof value - 1);
  value[digits] = '\n';
  addReportLine(report_layout::headerKey(report_layout::kThreadCount),
                std::string_view(value, digits + 1));

  const uint32_t crashed = signal_report.crashed_thread;
  zeltoCrashReporter_write_backtrace(crashed, crashed, true, 0);
  int next = 1;
  for (size_t i = 0; i < count; ++i) {
    if (gThreads[i] == crashed) continue;
    zeltoCrashReporter_write_backtrace(gThreads[i], gThreads[i], false, next++);
  }
}

}  // namespace

void ZeltoCrashReportPrepareImages() {
  const uint64_t generation = platform::loadedImagesGeneration();
  if (gImagesReady && generation == gImagesGeneration) return;
  gImageLines = binaryImageLines();
  prepareImageRecord();
  gImagesGeneration = generation;
  gImagesReady = true;
}

void ZeltoCrashReportPrepareSignalReport() {
  gMarked.store(false, std::memory_order_release);
  // Only the last preparation's messages are the report's.
  gDeferred.clear();
  DEFERRED_LOG_INFO("Inside ZeltoCrashReportGenerateSignalReport");
  gPrepared = Prepared{};
  // The dates come from the cached zone offset, since the C library's local time takes a lock a
  // stopped thread may hold; renewed here, so a host that has lived past a change of offset
  // still finds it there.
  platform::refreshLocalTimeZone();
  const int pid = platform::currentProcessId();
  signal_report.report_date = platform::formatLocalDay(platform::currentTime());
  signal_report.host_name = reportHostName(validUtf8(platform::localizedHostName()));
  discoverSession(pid);
  prepareReportFile(pid);
  collectProcessFacts(pid);
  gMarks.images = platform::loadedImagesFingerprint();
  ZeltoCrashReportPrepareImages();
  gPrepared.images = gImageLines;
  platform::prepareSymbols();
  prepareSignalMinidump();
  gMarked.store(true, std::memory_order_release);
  ZeltoCrashReportSetSignalMoment();
}

bool ZeltoCrashReportPreparationIsCurrent() {
  if (!gMarked.load(std::memory_order_acquire)) return false;
  const Marks& m = gMarks;
  return platform::localTimeZoneCovers(platform::currentTime()) &&
         platform::parentProcessId() == m.parent &&
         platform::loadedImagesFingerprint() == m.images && markHolds(m.preferences) &&
         markHolds(m.sessionFolder) && markHolds(m.otherSessionFolder) && markHolds(m.reportFolder);
}

void ZeltoCrashReportSetSignalMoment() {
  const uint64_t number = signal_report.signal_number;
  const NamedSignal& named = number <= kHighestSignal ? gNamedSignals[number] : gUnnamedSignal;
  // The names are short enough for a string's own room: no allocation.
  if (!named.name) {
    signal_report.signal_name.reset();
  } else if (signal_report.signal_name) {
    signal_report.signal_name->assign(*named.name);
  } else {
    signal_report.signal_name.emplace(*named.name);
  }
  gPublisherNameLength =
      platform::copyAsValidUtf8(publisher_process.name.data(), publisher_process.name.size(),
                                gPublisherName, sizeof gPublisherName);
  // The report's name carries the day of the signal; the names found taken were those of the
  // prepared day.
  const Prepared& p = gPrepared;
  char now[64];
  const size_t length = platform::formatLocalDateTime(platform::currentTime(), now, sizeof now);
  const std::string_view day(now, length < 10 ? length : 10);  // "yyyy-MM-dd"
  if (p.stemHead.size() + day.size() + p.stemTail.size() <= sizeof gStem && !p.stemHead.empty()) {
    size_t at = 0;
    for (std::string_view part :
         {std::string_view(p.stemHead), day, std::string_view(p.stemTail)}) {
      std::memcpy(gStem + at, part.data(), part.size());
      at += part.size();
    }
    gStemLength = at;
    gStemOfPreparedDay = day == p.day;
  } else {
    gStemLength = std::min(p.stemPath.size(), sizeof gStem);
    std::memcpy(gStem, p.stemPath.data(), gStemLength);
    gStemOfPreparedDay = true;
  }
  if (signal_report.report_date) signal_report.report_date->assign(day);
}

void ZeltoCrashReportWriteSignalReport() {
  gDeferred.writeAll();
  beginReportWriting();
  linkSessionHandOff();
  chooseReportFile();
  writeHeader();
  writeThreadSections();
  const Text& reportPath = signal_report.report_path;
  CR_LOG_INFO_FIXED("Crash log Content: ",
                    reportPath ? std::string_view(*reportPath) : std::string_view());
  const bool reportWritten = reportFileExists();
  if (reportWritten) addToReport({report_layout::kBinaryImagesHeading, gPrepared.images, "\n"});
  // The record goes beside the report under the name it was published with, and only beside a
  // report that was kept.
  const bool published = endReportWriting();
  if (reportWritten && published) writeImageRecordBeside(reportPath->c_str());
  if (published && reportPath) {
    writeSignalMinidump(*reportPath, signal_report.crashed_thread,
                        static_cast<int>(signal_report.signal_number));
  }
}

void ZeltoCrashReportGenerateSignalReport() {
  ZeltoCrashReportPrepareSignalReport();
  ZeltoCrashReportWriteSignalReport();
}
