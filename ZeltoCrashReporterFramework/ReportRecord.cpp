// The report record, the line appender and the report file the writers add to.
// Lines are appended to the report as bytes, without reading it back. Additions are kept in a
// fixed buffer and reach the file in few writes; nothing here allocates or takes a lock. The
// report lies under a temporary name until it is complete, so a reader never sees a part of one
// and a full disk leaves no empty report behind.
#include "ZeltoCrashReporterFramework/ReportRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "ZeltoCrashReporterFramework/ReportLayout.h"
#include "ZeltoCrashReporterFramework/ReportName.h"
#include "logging/CRLogger.h"
#include "platform/storage/Files.h"
#include "platform/storage/FixedFiles.h"

cr_signal_report_info signal_report;

namespace {

constexpr std::string_view kSixBlanks = report_layout::kKeySeparator;
// As a plain create makes it; group and world write are never given.
constexpr unsigned kReportMode = 0666;

// The names a report is published under.
struct ReportNames {
  char stemPath[PATH_MAX] = {};  // empty: report_path's own name is the first candidate
  char extension[32] = {};
  unsigned from = 1;
};
ReportNames gNames;

// Context: threads stopped.
std::string_view reportPath() {
  const Text& path = signal_report.report_path;
  return path ? std::string_view(*path) : std::string_view();
}

// The report being written, by the appender's rules.
class ReportFile {
 public:
  // Context: threads stopped.
  void begin() { discard(); }

  // Context: threads stopped.
  bool exists() const { return fd_ >= 0; }

  // Context: threads stopped.
  bool startAfresh(std::initializer_list<std::string_view> pieces) {
    if (fd_ < 0 && !create()) return false;
    used_ = 0;  // kept for the content being replaced: never written
    if (written_) {
      if (ftruncate(fd_, 0) != 0) {
        failed_ = true;
        return false;
      }
      written_ = false;
    }
    failed_ = false;
    return add(pieces);
  }

  // Context: threads stopped.
  bool add(std::initializer_list<std::string_view> pieces) {
    if (fd_ < 0) return false;
    bool written = true;
    for (std::string_view piece : pieces) {
      if (piece.size() > sizeof buffer_ - used_) written = flush() && written;
      if (piece.size() > sizeof buffer_) {
        written = writeOut(piece) && written;
        continue;
      }
      if (piece.empty()) continue;
      std::memcpy(buffer_ + used_, piece.data(), piece.size());
      used_ += piece.size();
    }
    return written;
  }

  // At a section's end: what is kept goes out once it is much.
  // Context: threads stopped.
  void settle() {
    if (used_ >= kSettleAt) flush();
  }

  // Context: threads stopped.
  bool end() {
    if (fd_ < 0) return false;
    flush();
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (failed_ || !closed) {
      CR_LOG_ERROR_FIXED("Crash log could not be written whole and is removed: ", reportPath());
      unlinkat(folder_, temporary_, 0);
      forget();
      return false;
    }
    char chosen[NAME_MAX + 1];
    const unsigned index = publish(chosen, sizeof chosen);
    if (index == 0) {
      CR_LOG_ERROR_FIXED("Crash log could not be given a free name and is removed: ", reportPath());
      unlinkat(folder_, temporary_, 0);
      forget();
      return false;
    }
    if (signal_report.report_path) {
      std::string& path = *signal_report.report_path;
      path.assign(folderPath_);
      path.push_back('/');
      path.append(chosen);
    }
    if (index > 1)
      CR_LOG_INFO_FIXED("Crash log name was in use, report written at : ", reportPath());
    closeFolder();
    return true;
  }

 private:
  static constexpr size_t kSettleAt = 1 << 19;

  // The temporary file in report_path's folder.
  // Context: threads stopped.
  bool create() {
    const std::string_view path = reportPath();
    const size_t slash = path.rfind('/');
    if (path.empty() || path.size() >= sizeof folderPath_ || slash == std::string_view::npos ||
        slash + 1 == path.size()) {
      return false;
    }
    const size_t folderLength = slash == 0 ? 1 : slash;
    std::memcpy(folderPath_, path.data(), folderLength);
    folderPath_[folderLength] = '\0';
    char name[NAME_MAX + 1];
    const std::string_view tail = path.substr(slash + 1);
    if (tail.size() > NAME_MAX) return false;
    std::memcpy(name, tail.data(), tail.size());
    name[tail.size()] = '\0';
    closeFolder();
    folder_ = platform::openFolderForFiles(folderPath_);
    if (folder_ < 0) return false;
    fd_ = platform::createTemporaryFile(folder_, folderPath_, name, kReportMode, temporary_,
                                        sizeof temporary_);
    if (fd_ < 0) closeFolder();
    failed_ = false;
    written_ = false;
    return fd_ >= 0;
  }

  // The free name the complete report takes, in `chosen`: its candidate's number, or 0.
  // Context: threads stopped.
  unsigned publish(char* chosen, size_t capacity) {
    std::string_view stem;
    std::string_view extension;
    unsigned from = 1;
    if (gNames.stemPath[0] != '\0') {
      stem = gNames.stemPath;
      extension = gNames.extension;
      from = gNames.from;
    } else {
      stem = reportPath();
      const size_t dot = stem.rfind('.');
      if (dot != std::string_view::npos && dot > stem.rfind('/') + 1) {
        extension = stem.substr(dot);
        stem = stem.substr(0, dot);
      }
    }
    const size_t slash = stem.rfind('/');
    if (slash != std::string_view::npos) stem = stem.substr(slash + 1);
    return publishReport(folder_, temporary_, stem, extension, from, chosen, capacity);
  }

  // Context: threads stopped.
  bool writeOut(std::string_view bytes) {
    const bool written = platform::writeAll(fd_, bytes);
    written_ = true;
    if (!written) {
      failed_ = true;
      CR_LOG_INFO_FIXED("Error in writing data to Crash log at ", reportPath());
    }
    return written;
  }
  // Context: threads stopped.
  bool flush() {
    if (used_ == 0) return !failed_;
    const bool written = writeOut(std::string_view(buffer_, used_));
    used_ = 0;
    return written;
  }
  // A report begun before and not ended is dropped.
  // Context: threads stopped.
  void discard() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
      unlinkat(folder_, temporary_, 0);
    }
    closeFolder();
    used_ = 0;
    failed_ = false;
    written_ = false;
  }
  // A report that is not kept: no path names it.
  // Context: threads stopped.
  void forget() {
    if (signal_report.report_path) signal_report.report_path->clear();
    closeFolder();
    used_ = 0;
  }
  // Context: threads stopped.
  void closeFolder() {
    if (folder_ >= 0) close(folder_);
    folder_ = -1;
  }

  int fd_ = -1;
  int folder_ = -1;
  bool failed_ = false;   // a write to the file failed since the report last started afresh
  bool written_ = false;  // bytes went to the file since it last started afresh
  char folderPath_[PATH_MAX] = {};
  char temporary_[NAME_MAX + 48] = {};
  size_t used_ = 0;
  // Zeroed storage of its own (there is one report file): inside the object, whose fields start
  // at -1, it would be a megabyte of the library's initialised data.
  static inline char buffer_[1 << 20] = {};
};

ReportFile gReport;

}  // namespace

bool reportFileExists() { return gReport.exists(); }

void addReportLine(std::string_view key, std::string_view value) {
  const Text& reportPath = signal_report.report_path;
  if (!reportPath || reportPath->empty()) {
    CR_LOG_INFO_FIXED("ZeltoCrashReporterAddDataToCrashLog: Crash log path not found");
    return;
  }
  CR_LOG_INFO_FIXED("ZeltoCrashReporterAddDataToCrashLog: ", key, kSixBlanks, value);
  bool written = false;
  if (gReport.exists()) {
    // The first header line starts the report afresh; the others follow a newline.
    written = key == "Process" ? gReport.startAfresh({key, kSixBlanks, value})
                               : gReport.add({"\n", key, kSixBlanks, value});
  } else {
    CR_LOG_ERROR_FIXED("ZeltoCrashReporterAddDataToCrashLog: File doesn't exist ", *reportPath);
    written = gReport.startAfresh({key, ": ", value});
  }
  if (!written) {
    CR_LOG_ERROR_FIXED("ZeltoCrashReporterAddDataToCrashLog: Error in writing data to Crash log");
  }
}

bool addToReport(std::initializer_list<std::string_view> pieces) { return gReport.add(pieces); }

void settleReport() { gReport.settle(); }

void ZeltoCrashReporterAddDataToCrashLog(const Text& key, const Text& value) {
  addReportLine(viewOf(key), viewOf(value));
}

void beginReportWriting() { gReport.begin(); }

bool endReportWriting() { return gReport.end(); }

void setReportNames(std::string_view stemPath, std::string_view extension, unsigned from) {
  if (stemPath.size() >= sizeof gNames.stemPath || extension.size() >= sizeof gNames.extension) {
    return;
  }
  if (!stemPath.empty()) std::memcpy(gNames.stemPath, stemPath.data(), stemPath.size());
  gNames.stemPath[stemPath.size()] = '\0';
  if (!extension.empty()) std::memcpy(gNames.extension, extension.data(), extension.size());
  gNames.extension[extension.size()] = '\0';
  gNames.from = from < 1 ? 1 : from;
  if (!signal_report.report_path) return;
  char path[PATH_MAX];
  const size_t length = reportNameCandidate(stemPath, extension, gNames.from, path, sizeof path);
  signal_report.report_path->assign(path, length);
}

bool startReportAfresh(std::initializer_list<std::string_view> pieces) {
  return gReport.startAfresh(pieces);
}
