// The report record, the line appender and the report file the writers add to.
// Lines are appended to an existing report as bytes, without reading it back. While a whole
// report is written, additions are kept in a fixed buffer and reach the file in few writes;
// nothing here allocates or takes a lock.
#include "ZeltoCrashReporterFramework/ReportRecord.h"

#include <cstring>

#include "logging/CRLogger.h"
#include "platform/Files.h"
#include "platform/FixedFiles.h"

cr_signal_report_info signal_report;

namespace {

constexpr std::string_view kSixBlanks = ":      ";
// As a plain create makes it; group and world write are never given.
constexpr unsigned kReportMode = 0666;

// The report at signal_report.report_path as the writers add to it, by the appender's rules.
// While a report is written (begin to end) additions are kept in a fixed buffer and reach the
// file in few writes; otherwise each goes to the file at once.
class ReportFile {
 public:
  // Context: threads stopped.
  void begin() {
    close();
    writing_ = true;
  }
  // Context: threads stopped.
  void end() {
    flush();
    close();
    writing_ = false;
  }
  // Context: threads stopped.
  bool writing() const { return writing_; }

  // Context: threads stopped.
  bool exists() const { return fd_ >= 0 || platform::somethingAt(path()); }

  // A new report holding `pieces` in place of whatever is at the path;
  // outside a report it is made whole before it takes the path.
  // Context: threads stopped.
  bool startAfresh(std::initializer_list<std::string_view> pieces) {
    if (!writing_) {
      close();
      const int fd = platform::replaceWithNewFile(path(), kReportMode, pieces);
      platform::closeFile(fd);
      return fd >= 0;
    }
    used_ = 0;  // kept for the file being replaced: never written
    if (fd_ < 0 || !untouched_) {
      close();
      fd_ = platform::replaceWithNewFile(path(), kReportMode);
    }
    untouched_ = fd_ >= 0;
    return fd_ >= 0 && add(pieces);
  }

  // Context: threads stopped.
  bool add(std::initializer_list<std::string_view> pieces) {
    untouched_ = false;
    if (!writing_) {
      if (fd_ < 0) fd_ = platform::openRegularFileForAppend(path());
      return fd_ >= 0 && platform::writePieces(fd_, pieces);
    }
    bool written = true;
    for (std::string_view piece : pieces) {
      if (piece.size() > sizeof buffer_ - used_) written = flush() && written;
      if (piece.size() > sizeof buffer_) {
        written = ensureOpen() && platform::writeAll(fd_, piece) && written;
        continue;
      }
      std::memcpy(buffer_ + used_, piece.data(), piece.size());
      used_ += piece.size();
    }
    return written;
  }

  // At a section's end: what is kept goes out once it is much.
  // Context: threads stopped.
  bool settle() {
    if (!writing_) {
      close();
      return true;
    }
    return used_ < kSettleAt || flush();
  }

 private:
  static constexpr size_t kSettleAt = 1 << 19;

  // Context: threads stopped.
  static const char* path() {
    const Text& path = signal_report.report_path;
    return path ? path->c_str() : "";
  }

  // Context: threads stopped.
  bool ensureOpen() {
    if (fd_ < 0) fd_ = platform::openRegularFileForAppend(path());
    return fd_ >= 0;
  }
  // Context: threads stopped.
  bool flush() {
    if (used_ == 0) return true;
    const bool written = ensureOpen() && platform::writeAll(fd_, std::string_view(buffer_, used_));
    used_ = 0;
    if (!written) CR_LOG_INFO_FIXED("Error in writing data to Crash log at ", path());
    return written;
  }
  // Context: threads stopped.
  void close() {
    platform::closeFile(fd_);
    fd_ = -1;
    untouched_ = false;
  }

  int fd_ = -1;
  bool untouched_ = false;  // fd_ is a file made here that nothing was added to since
  bool writing_ = false;
  size_t used_ = 0;
  char buffer_[1 << 20] = {};
};

ReportFile gReport;

// A section written outside a report is kept whole and goes out in one write at its end. Reports
// are written by one thread at a time.
bool gSectionOwnsWriting = false;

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
  gReport.settle();
}

bool addToReport(std::initializer_list<std::string_view> pieces) { return gReport.add(pieces); }

void beginReportSection() {
  gSectionOwnsWriting = !gReport.writing();
  if (gSectionOwnsWriting) gReport.begin();
}

void endReportSection() {
  if (gSectionOwnsWriting) {
    gReport.end();
    gSectionOwnsWriting = false;
  } else {
    gReport.settle();
  }
}

void ZeltoCrashReporterAddDataToCrashLog(const Text& key, const Text& value) {
  addReportLine(viewOf(key), viewOf(value));
}

void beginReportWriting() { gReport.begin(); }

void endReportWriting() { gReport.end(); }

bool startReportAfresh(std::initializer_list<std::string_view> pieces) {
  return gReport.startAfresh(pieces);
}
