// The header keeps every line of the termination-signal reports, with "Exception Codes" after
// "Exception Type"; keys, headings and the frame line's image column are the layout's
// (ReportLayout.h), and every text a process or a file brings in is made valid UTF-8 (bytes that
// do not decode become U+FFFD), as in the termination reports. A fault the kernel raised has no
// sending process: its publisher lines say 0 and "PID Is Zero", as the termination reports do
// for a signal the kernel sent. The crashed thread is
// section 0 and always written; another thread without a single frame is left out (its number
// is used up), as in the termination reports.
#include "crashpad/handler/FaultReport.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ZeltoCrashReporterFramework/Image.h"
#include "ZeltoCrashReporterFramework/ReportLayout.h"
#include "ZeltoCrashReporterFramework/ReportName.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"

namespace crashvault {
namespace {

// argv[0] of the process without its folder, as the process names itself.
std::string ownName(pid_t pid) {
  // The kernel separates the arguments in cmdline with NUL bytes, so the text up to the first one
  // is argv[0]; without a NUL, find gives npos and the whole text is taken.
  if (const auto line = platform::readFile("/proc/" + std::to_string(pid) + "/cmdline")) {
    const std::string first = line->substr(0, line->find('\0'));
    if (!first.empty()) return platform::lastPathComponent(first);
  }
  // Reached when cmdline can't be read or its first argument is empty, as for a process that has
  // already given up its memory. An empty name is the last resort, so callers get a string either
  // way.
  return platform::processNameOf(pid).value_or("");
}

// Builds the report text. The three writers differ in their newlines: `add` puts one before its
// entry unless the text is still empty, `frame` puts one before its line unconditionally, and
// `raw` adds none. The text therefore ends without a newline unless a caller supplies it, and
// blank lines come from newlines in the values.
class Lines {
 public:
  void add(const std::string& key, const std::string& value) {
    if (!text_.empty()) text_ += '\n';
    text_ += key + std::string(report_layout::kKeySeparator) + value;
  }
  void frame(const std::string& line) { text_ += "\n" + line; }
  void raw(const std::string& bytes) { text_ += bytes; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The frame of the library's own thread start (its pthread_create's start routine), which
// every thread a linked host starts gets: the library's, not the host's.
bool isLibraryThreadStart(const Frame& frame) {
  return frame.image == "ZeltoCrashReporter" &&
         frame.symbol == "(anonymous namespace)::startThread(void*)";
}

// Writes one thread's heading and its frames from index `from` on. A thread with no frames there
// still gets its heading, which is how section 0 stays present for an empty crashed thread.
void addSection(Lines& lines, const std::string& heading, const ThreadTrace& thread, size_t from) {
  lines.add(heading, "");
  int written = 0;
  // Printed numbers come from `written`, not from `i`, so they start at 0 and have no gaps. With
  // six frames, `from` 2 and the library's start at index 4, the frames 2, 3 and 5 are printed as
  // 0, 1 and 2.
  for (size_t i = from; i < thread.frames.size(); ++i) {
    // The first frame is kept even when it is the library's start routine, so a thread that has
    // frames to show doesn't end up as a bare heading.
    if (i > from && isLibraryThreadStart(thread.frames[i])) continue;
    lines.frame(frameLine(written++, thread.frames[i]));
  }
  // The first newline ends the last frame line and the second leaves a blank one; the next `add`
  // puts its own newline before its heading on top of these.
  lines.raw("\n\n");
}

}  // namespace

// A lookup that fails doesn't stop the collection: each one has a fallback or leaves its field
// without a value, so a report can still be written for a process that is partly unreadable.
HostFacts collectHostFacts(pid_t pid) {
  HostFacts facts;
  // What the header shows is valid UTF-8; the name keeps its bytes for the file name's own repair.
  facts.name = ownName(pid);
  using namespace report_layout;
  facts.process = processValue(facts.name, pid);
  const Text path = platform::executablePathOf(pid);
  facts.path = validUtf8Text(path);
  Text version;
  // Without an executable path there is no bundle to ask, and `version` stays without a value;
  // versionValue receives that case as well and settles what is printed.
  if (path)
    version = platform::Bundle::ofExecutable(*path).stringForInfoDictionaryKey("CFBundleVersion");
  facts.version = versionValue(version);
  const auto parent = platform::parentProcessIdOf(pid);
  Text parentPath;
  if (parent) {
    // Another user's process hides its executable; its short name still tells what it is.
    parentPath = platform::executablePathOf(*parent);
    if (!parentPath) parentPath = platform::processNameOf(*parent);
  }
  // An unknown parent is passed on as pid -1 together with a path that has no value.
  facts.parentProcess = parentProcessValue(parentPath, parent.value_or(-1));
  if (const auto start = platform::processStartTimeOf(pid)) {
    facts.launchTime = platform::formatLocalDateTime(*start);
  }
  const auto os = platform::operatingSystemVersion().value_or(platform::OSVersion{});
  facts.osVersion = osVersionValue(os.major, os.minor, os.patch, platform::kernelBuildVersion());
  return facts;
}

std::string exceptionType(int signal) {
  char text[64];
  // faultExceptionType writes into `text` and returns the length. Both constructor arguments are
  // evaluated before the string copies, so the buffer is filled by then, and the copy goes by that
  // length rather than by a terminator.
  return std::string(text, report_layout::faultExceptionType(signal, text));
}

std::string exceptionCodes(int signal, int code, uint64_t address) {
  char text[64];
  // Filled and copied in the same way as in exceptionType.
  return std::string(text, report_layout::faultExceptionCodes(signal, code, address, text));
}

std::string frameLine(int number, const Frame& frame) {
  // An empty image name marks an address outside every image; the image column, the symbol and the
  // offset all follow from this one test.
  const bool known = !frame.image.empty();
  std::string image = known ? validUtf8(frame.image) : std::string("???");
  // The name is repaired first and cut afterwards, so the column length is worked out on the bytes
  // that are really printed.
  image.resize(report_layout::imageColumnLength(image));
  // A frame with an image but no symbol repeats the image name as cut for the column, not the full
  // one.
  const std::string symbol = !known                 ? std::string("0x0")
                             : frame.symbol.empty() ? image
                                                    : validUtf8(frame.symbol);
  char head[96];
  // `%-4d` leaves a space after numbers up to 999 but none after four digits, where 1000 would run
  // into the image name; from 1000 on the second format puts the space in itself. The address is
  // padded to 16 hex digits so that the columns line up.
  std::snprintf(head, sizeof head, number < 1000 ? "%-4d%-35s 0x%016lx " : "%d %-35s 0x%016lx ",
                number, image.c_str(), static_cast<unsigned long>(frame.pc));
  // Offsets are decimal although addresses are hex. Outside every image the whole address serves
  // as the offset: a pc of 0x1000 ends the line with "0x0 + 4096".
  std::string line = head + symbol + " + " + std::to_string(known ? frame.offset : frame.pc);
  if (!frame.file.empty())
    line += " (" + validUtf8(frame.file) + ":" + std::to_string(frame.line) + ")";
  return line;
}

size_t interruptedFrame(const ThreadTrace& thread, uint64_t interruptedPc) {
  for (size_t i = 0; i < thread.frames.size(); ++i) {
    // Both tests must hold: a frame with the same pc that isn't marked exact is passed over. If
    // nothing matches, the result 0 drops no frame, so the section shows the handler's frames too
    // rather than losing any.
    if (thread.frames[i].exact && thread.frames[i].pc == interruptedPc) return i;
  }
  return 0;
}

// The keys are added in the order in which the report prints them. The text is also stored on its
// own by recordUnfinished, so it has to be complete without anything reportText adds after it.
std::string headerText(const HostFacts& facts, const FaultMessage& fault,
                       const std::string& dateTime, const std::string& sender, size_t threadCount) {
  using namespace report_layout;
  Lines lines;
  const auto add = [&lines](HeaderKey key, const std::string& value) {
    lines.add(std::string(headerKey(key)), value);
  };
  add(kProcess, facts.process);
  add(kPath, textOf(facts.path));
  add(kIdentifier, facts.process);
  add(kVersion, facts.version);
  add(kParentProcess, facts.parentProcess);
  add(kDateTime, dateTime);
  add(kLaunchTime, textOf(facts.launchTime));
  add(kOSVersion, facts.osVersion);
  add(kReportVersion, std::string(report_layout::kReportVersionValue));
  add(kExceptionType, exceptionType(fault.signal));
  add(kExceptionCodes, exceptionCodes(fault.signal, fault.code, fault.address));
  add(kSignalNumber, std::to_string(fault.signal));
  add(kPublisherProcessPid, std::to_string(fault.senderPid));
  add(kPublisherProcessName, validUtf8(sender));
  // The extra newline ends this line, and the newline that the next `add` starts with then leaves
  // the empty line that closes the header.
  add(kThreadCount, std::to_string(threadCount) + "\n");
  return lines.text();
}

std::string reportText(const HostFacts& facts, const FaultMessage& fault,
                       const std::string& dateTime, const std::string& sender,
                       const Capture& capture) {
  using namespace report_layout;
  Lines lines;
  // The header goes in first and as it is; once the text isn't empty, later calls to `add` start
  // on a new line. The count covers all captured threads, including those whose sections are left
  // out below.
  lines.raw(headerText(facts, fault, dateTime, sender, capture.threads.size()));
  // The crashed thread is number 0 wherever it stands in the capture, so this value is fixed.
  lines.add(std::string(kCrashedThreadKey), "0\n\n");
  // Points into `capture.threads`, which isn't changed here; the loop over the other threads
  // recognises the crashed one by this address. It stays null when no captured thread has the
  // fault's tid.
  const ThreadTrace* crashed = nullptr;
  for (const ThreadTrace& thread : capture.threads) {
    if (thread.tid == fault.tid) crashed = &thread;
  }
  const std::string crashedHeading =
      std::string(kThreadHeading) + "0" + std::string(kCrashedSuffix);
  if (crashed != nullptr) {
    addSection(lines, crashedHeading, *crashed, interruptedFrame(*crashed, fault.pc));
  } else {
    lines.add(crashedHeading, "");  // the crashed thread could not be held
    lines.raw("\n\n");
  }
  // Numbers follow capture order with the crashed thread skipped. For tids 10, 11, 12 and 13 with
  // 12 crashed and 11 without frames, 12 is section 0, 10 is 1, 11 uses up 2 unwritten and 13 is
  // 3.
  int number = 1;
  for (const ThreadTrace& thread : capture.threads) {
    if (&thread == crashed) continue;
    // The number is taken before the test for frames; moving the increment into the `if` would
    // close the gaps that mark threads left out.
    const std::string heading = std::string(kThreadHeading) + std::to_string(number++);
    if (!thread.frames.empty()) addSection(lines, heading, thread, 0);
  }

  lines.raw(std::string(kBinaryImagesHeading));
  std::vector<Image> images = gatherImages(capture.images, lookUpImageBundleValue);
  orderImages(images);
  for (const Image& image : images) lines.raw(imageLine(image) + "\n");
  lines.raw("\n");
  return lines.text();
}

// Cuts the last three parts off the folder and takes the last part of what remains:
// "/x/App/1.0/7/123" becomes "/x/App/1.0/7", "/x/App/1.0" and "/x/App", which gives "App".
std::string applicationName(const std::string& dumpFolder, const std::string& fallback) {
  std::string folder = dumpFolder;
  // Trailing slashes are removed before each cut, so "/x/App/1.0/7/123/" and doubled slashes count
  // the same parts.
  for (int up = 0; up < 3; ++up) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.rfind('/');
    // No slash, or only the leading one, means that the path has run out of parts: "/1.0/7/123"
    // stops here on the third round.
    if (slash == std::string::npos || slash == 0) return fallback;
    folder.resize(slash);
  }
  const std::string name = platform::lastPathComponent(folder);
  return validUtf8(name.empty() ? fallback : name);
}

std::string reportStem(const std::string& app, const std::string& day, pid_t pid,
                       const std::string& host) {
  return reportFileStem(app, day, static_cast<int>(pid), host);
}

std::string imageRecord(const Capture& capture) {
  // The report's order: loader order up to the first image without a header, then ascending
  // header addresses (ties keep loader order).
  std::vector<size_t> order;
  // Collecting ends at the first image whose header is 0, and images after it are left out even if
  // they have one. Headers 0x5000, 0x1000, 0, 0x2000 give the indexes 0 and 1, which are then
  // sorted to 1, 0.
  for (size_t i = 0; i < capture.images.size() && capture.images[i].header != 0; ++i)
    order.push_back(i);
  // Indexes are sorted instead of images, because `capture.extents` is matched to `capture.images`
  // by position and sorting the images alone would break that pairing.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return capture.images[a].header < capture.images[b].header;
  });
  nlohmann::json images = nlohmann::json::array();
  for (const size_t i : order) {
    const platform::LoadedImage& image = capture.images[i];
    // An image beyond the end of `extents` gets a default ImageExtent instead of a read past the
    // end.
    const ImageExtent extent = i < capture.extents.size() ? capture.extents[i] : ImageExtent{};
    std::string buildId;
    for (const uint8_t byte : extent.buildId) {
      // Two hex digits and the terminator; `%02x` keeps the leading zero, so byte 0x0a becomes
      // "0a" and the id has two characters for each byte.
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", byte);
      buildId += digits;
    }
    char base[24];
    std::snprintf(base, sizeof base, "0x%llx", static_cast<unsigned long long>(image.header));
    // dump() throws on a string that isn't valid UTF-8, so the path is repaired before it and the
    // name taken from it go into the JSON.
    const std::string path = validUtf8(image.path);
    images.push_back({{"name", platform::lastPathComponent(path)},
                      {"path", path},
                      {"base", base},
                      {"size", extent.size},
                      {"buildId", buildId}});
  }
  return nlohmann::json{{"images", images}}.dump() + "\n";
}

std::string companionPath(const std::string& reportPath, const std::string& extension) {
  const size_t slash = reportPath.rfind('/');
  const size_t dot = reportPath.rfind('.');
  // A dot counts as the start of an extension only inside the file name and not as its first
  // character. "/d/App.txt" loses ".txt", while "/d.1/App" (dot in a folder) and "/d/.App"
  // (leading dot) keep their whole path and get `extension` appended.
  const bool hasExtension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? reportPath.substr(0, dot) : reportPath) + extension;
}

namespace {

// The dump folder, for making files in: no link another user planted above it is followed
// (CrashHandler of a root host works in a user's home), and the folder itself is never a link.
int openDumpFolder(const std::string& folder) {
  // A folder given as a bare name has no parent part, so the current folder stands in for it.
  const int parent =
      platform::openFolderForFiles(platform::deletingLastPathComponent(folder).empty()
                                       ? "."
                                       : platform::deletingLastPathComponent(folder).c_str());
  if (parent < 0) return -1;
  // Opened relative to the parent's descriptor, so the parent's path isn't resolved a second time;
  // O_NOFOLLOW makes the call fail if the last part is a link. The caller closes the returned
  // descriptor, and -1 is passed through.
  const int directory = openat(parent, platform::lastPathComponent(folder).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(parent);
  return directory;
}

// A new temporary file "." + `name` + a random suffix in the folder, filled by `fill` and given
// to the folder's owner when this process is root, as the library's reports are; its name, or
// "" (nothing left behind) when that fails.
std::string makeTemporary(int directory, const std::string& folder, const std::string& name,
                          const std::function<bool(int)>& fill) {
  std::string temporary;
  int fd = -1;
  // Only a name that already exists leads to another attempt, at most 16 in all; any other error
  // would meet the next name as well and ends the loop.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint64_t nonce = 0;
    // With GRND_NONBLOCK the call fails instead of waiting when the system's random pool isn't
    // ready yet. The attempt number then goes into the nonce so that each retry has a different
    // name; O_EXCL still decides whether that name is free.
    if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != sizeof nonce)
      nonce ^= static_cast<uint64_t>(attempt);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(nonce));
    // A `name` of "App.txt" becomes ".App.txt." followed by 16 hex digits.
    temporary = "." + name + suffix;
    fd = openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {};
  platform::giveToFolderOwner(fd, folder);
  // `fill` only borrows the descriptor and must leave it open, since it is closed just below.
  bool written = fill(fd);
  // Some file systems report a failed write only at close, so an error here counts as a failed
  // write and the file is removed.
  if (close(fd) != 0) written = false;
  if (!written) {
    unlinkat(directory, temporary.c_str(), 0);
    return {};
  }
  return temporary;
}

// The same holding `text`.
std::string writeTemporary(int directory, const std::string& folder, const std::string& name,
                           const std::string& text) {
  return makeTemporary(directory, folder, name, [&](int fd) { return platform::writeAll(fd, text); });
}

bool taken(int directory, const std::string& name) {
  struct stat info {};
  // Only a clear "no such file" means free. Any other failure of the lookup counts as taken, and
  // since links aren't followed, a dangling link takes its name too. errno is read only after the
  // call has failed.
  return fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Has the same text as kInProgressName in the header, by which others find the file; the two must
// change together.
constexpr const char* kInProgress = ".in-progress";

// Bounds the search for a free name, so a folder full of reports with one stem ends it instead of
// keeping it running.
constexpr unsigned kMostNames = 9999;

}  // namespace

std::string writeTemporaryFile(const std::string& folder, const std::string& name,
                               const std::function<bool(int)>& fill) {
  // Unlike publishReport this doesn't make the folder, which must exist already. The result is a
  // name within the folder, not a path, in the form in which publishReport and publishMinidump
  // take their `minidumpTemporary`.
  const int directory = openDumpFolder(folder);
  if (directory < 0) return {};
  std::string temporary = makeTemporary(directory, folder, name, fill);
  close(directory);
  return temporary;
}

std::string publishReport(const std::string& folder, const std::string& stem,
                          const std::string& extension, const std::string& text,
                          const std::string& images, const std::string& minidumpTemporary) {
  // A slash would lead the name out of `folder`, and a leading dot would make the report look like
  // the temporary and record files, whose names start with one.
  if (stem.empty() || stem.find('/') != std::string::npos || stem[0] == '.') return {};
  (void)platform::createDirectories(folder);
  const int directory = openDumpFolder(folder);
  if (directory < 0) return {};
  // All contents are written before a name is looked for, so the loop below only renames and no
  // final name ever shows a half-written file.
  const std::string reportTemporary = writeTemporary(directory, folder, stem + extension, text);
  std::string imagesTemporary;
  if (!images.empty() && !reportTemporary.empty())
    imagesTemporary = writeTemporary(directory, folder, stem + ".images.json", images);
  const bool minidump = !minidumpTemporary.empty();
  std::string published;
  if (!reportTemporary.empty() && (images.empty() || !imagesTemporary.empty())) {
    for (unsigned index = 1; index <= kMostNames && published.empty(); ++index) {
      char candidate[NAME_MAX + 1];
      if (reportNameCandidate(stem, "", index, candidate, sizeof candidate) == 0) break;
      const std::string base = candidate;
      const std::string name = base + extension, imagesName = base + ".images.json",
                        minidumpName = base + ".dmp";
      // Report, image record and minidump share one base name, so a candidate is dropped when any
      // name that is needed is taken. This check only saves work: another process can take a name
      // right after it, and renameWithoutReplacing has the final say.
      if (taken(directory, name) || (!images.empty() && taken(directory, imagesName)) ||
          (minidump && taken(directory, minidumpName)))
        continue;
      if (!images.empty() &&
          !renameWithoutReplacing(directory, imagesTemporary.c_str(), imagesName.c_str())) {
        // Someone took the name since the check. Nothing has been moved for this candidate yet, so
        // the next one can be tried at once.
        if (errno == EEXIST) continue;
        break;
      }
      // The companions go back to their temporary names, for the next free name or for removal.
      const auto takeBack = [&] {
        if (!images.empty())
          renameat(directory, imagesName.c_str(), directory, imagesTemporary.c_str());
      };
      if (minidump &&
          !renameWithoutReplacing(directory, minidumpTemporary.c_str(), minidumpName.c_str())) {
        // Saved first, because the renames in takeBack can overwrite errno.
        const int error = errno;
        takeBack();
        if (error == EEXIST) continue;
        break;
      }
      // The report is renamed last, so a reader who sees it finds its companions in place. If
      // "App.txt" appears just before this call, the companions of "App" get their temporary names
      // back and the next round tries "App-2".
      if (renameWithoutReplacing(directory, reportTemporary.c_str(), name.c_str())) {
        published = folder + "/" + name;
        break;
      }
      const int error = errno;
      takeBack();
      if (minidump) renameat(directory, minidumpName.c_str(), directory, minidumpTemporary.c_str());
      if (error != EEXIST) break;
    }
  }
  // After a failure the files are under their temporary names again, either never moved or taken
  // back, so these are the names to remove.
  if (published.empty()) {
    if (!reportTemporary.empty()) unlinkat(directory, reportTemporary.c_str(), 0);
    if (!imagesTemporary.empty()) unlinkat(directory, imagesTemporary.c_str(), 0);
    if (minidump) unlinkat(directory, minidumpTemporary.c_str(), 0);
  }
  close(directory);
  return published;
}

int announceReport(const std::string& folder) {
  (void)platform::createDirectories(folder);
  const int directory = openDumpFolder(folder);
  if (directory < 0) return -1;
  const std::string pid = std::to_string(getpid());
  int announced = -1;
  // Two rounds are enough for the usual case: the first finds a leftover and removes it, the
  // second makes the new file.
  for (int attempt = 0; attempt < 2 && announced < 0; ++attempt) {
    const int fd =
        openat(directory, kInProgress, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The lock, not the pid, tells a reader whether its writer lives: namespaces reuse pids.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && platform::writeAll(fd, pid)) {
        // The descriptor stays open on purpose, as closing it would release the lock and make this
        // writer look ended. The caller owns it and hands it to withdrawAnnouncement.
        announced = fd;
      } else {
        close(fd);
        unlinkat(directory, kInProgress, 0);
      }
      break;
    }
    if (errno != EEXIST) break;
    // One whose writer has ended is left over (its unfinished report keeps its own record).
    const int old = openat(directory, kInProgress, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The file may have gone between the two opens, so creating it is tried again if a round is
    // left.
    if (old < 0) continue;
    // Failing to get the lock is taken as a sign that its writer still holds it. If the lock is
    // obtained, this was only a test, and the close that follows releases it again.
    const bool alive = flock(old, LOCK_EX | LOCK_NB) != 0;
    close(old);
    if (alive) break;
    unlinkat(directory, kInProgress, 0);
  }
  close(directory);
  return announced;
}

void withdrawAnnouncement(const std::string& folder, int announcement) {
  const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory >= 0) {
    // The name is removed while the lock is still held. The other way round, a reader could find
    // the file unlocked and take this writer for one that ended early.
    unlinkat(directory, kInProgress, 0);
    close(directory);
  }
  // Runs even when the folder couldn't be opened; the file left then is unlocked, and the next
  // announceReport replaces it.
  if (announcement >= 0) close(announcement);
}

std::string publishMinidump(const std::string& folder, const std::string& stem,
                            const std::string& extension, const std::string& minidumpTemporary) {
  if (stem.empty() || stem.find('/') != std::string::npos || stem[0] == '.' ||
      minidumpTemporary.empty())
    return {};
  const int directory = openDumpFolder(folder);
  if (directory < 0) return {};
  std::string base;
  for (unsigned index = 1; index <= kMostNames && base.empty(); ++index) {
    char candidate[NAME_MAX + 1];
    if (reportNameCandidate(stem, "", index, candidate, sizeof candidate) == 0) break;
    const std::string name = candidate;
    // Only the report's and the image record's names are looked up here; the ".dmp" name is tested
    // by the rename itself. With "App" taken by a report and "App-2.dmp" present, the first is
    // skipped here, the second fails with EEXIST, and "App-3" is returned.
    if (taken(directory, name + extension) || taken(directory, name + ".images.json")) continue;
    if (renameWithoutReplacing(directory, minidumpTemporary.c_str(), (name + ".dmp").c_str())) {
      base = name;
    } else if (errno != EEXIST) {
      // Any error other than a taken name ends the search; the minidump then keeps its temporary
      // name.
      break;
    }
  }
  close(directory);
  return base;
}

void removeUnfinished(const std::string& folder, const std::string& base) {
  const int directory = openDumpFolder(folder);
  if (directory < 0) return;
  // The result is ignored, so removing a record that was never made or is already gone does no
  // harm.
  unlinkat(directory, (std::string(kUnfinishedPrefix) + base).c_str(), 0);
  close(directory);
}

bool recordUnfinished(const std::string& folder, const std::string& base,
                      const std::string& extension, const std::string& header) {
  // The header comes last because it spans many lines: a reader takes the first two lines as name
  // and extension and the rest as the header.
  const std::string text = base + "\n" + extension + "\n" + header;
  const std::string temporary = writeTemporaryFile(
      folder, "record", [&](int fd) { return platform::writeAll(fd, text); });
  if (temporary.empty()) return false;
  const int directory = openDumpFolder(folder);
  const std::string name = std::string(kUnfinishedPrefix) + base;
  // A plain rename, unlike those of the reports: an older record for the same base is replaced,
  // and a reader sees either the old one or the whole new one.
  const bool renamed =
      directory >= 0 && renameat(directory, temporary.c_str(), directory, name.c_str()) == 0;
  if (!renamed && directory >= 0) unlinkat(directory, temporary.c_str(), 0);
  if (directory >= 0) close(directory);
  return renamed;
}

std::string publishBeside(const std::string& folder, const std::string& base,
                          const std::string& extension, const std::string& text,
                          const std::string& images) {
  // `base` is already settled by publishMinidump, so there is no search for a free name here: if
  // the report's name is taken, the result is "".
  const int directory = openDumpFolder(folder);
  if (directory < 0) return {};
  const std::string reportTemporary = writeTemporary(directory, folder, base + extension, text);
  std::string imagesTemporary;
  if (!images.empty() && !reportTemporary.empty())
    imagesTemporary = writeTemporary(directory, folder, base + ".images.json", images);
  std::string published;
  if (!reportTemporary.empty()) {
    // The image record first, so that a report is never without it once it can be read.
    if (!imagesTemporary.empty() &&
        renameWithoutReplacing(directory, imagesTemporary.c_str(), (base + ".images.json").c_str()))
      imagesTemporary.clear();
    if (renameWithoutReplacing(directory, reportTemporary.c_str(), (base + extension).c_str()))
      published = folder + "/" + base + extension;
  }
  if (published.empty() && !reportTemporary.empty())
    unlinkat(directory, reportTemporary.c_str(), 0);
  // The name was cleared once the record got its final name, so a name still set here belongs to a
  // temporary file that has to go.
  if (!imagesTemporary.empty()) unlinkat(directory, imagesTemporary.c_str(), 0);
  close(directory);
  return published;
}

}  // namespace crashvault
