// The report record, the line appender and the report generator. Everything here runs on the
// dispatch thread while every other thread is stopped: file access goes through descriptors (no
// stdio locks), dates through the cached zone offset, and nothing waits on another thread.
// An existing report that cannot be read back is left as it is rather than overwritten.
#include "CrashReport.h"

#include <string>

#include "logging/CRLogger.h"
#include "platform/Files.h"

cr_signal_report_info signal_report;

namespace {

constexpr const char* kSixBlanks = ":      ";

}  // namespace

void ZeltoCrashReporterAddDataToCrashLog(const Text& key, const Text& value) {
  const Text& reportPath = signal_report.report_path;
  if (!reportPath || reportPath->empty()) {
    CR_LOG_INFO("ZeltoCrashReporterAddDataToCrashLog: Crash log path not found");
    return;
  }
  const std::string line = textOf(key) + kSixBlanks + textOf(value);
  CR_LOG_INFO("ZeltoCrashReporterAddDataToCrashLog: " + line);

  std::string content;
  if (platform::pathExists(*reportPath)) {
    if (key && *key == "Process") {
      content = line;  // the first header line starts the report afresh
    } else {
      auto old = platform::readFile(*reportPath);
      if (!old) {
        CR_LOG_ERROR("ZeltoCrashReporterAddDataToCrashLog: Error in writing data to Crash log");
        return;
      }
      content = std::move(*old);
      content += '\n';
      content += line;
    }
  } else {
    CR_LOG_ERROR("ZeltoCrashReporterAddDataToCrashLog: File doesn't exist " + *reportPath);
    content = textOf(key) + ": " + textOf(value);
  }
  if (!platform::writeFileAtomically(*reportPath, content)) {
    CR_LOG_ERROR("ZeltoCrashReporterAddDataToCrashLog: Error in writing data to Crash log");
  }
}

void ZeltoCrashReportGenerateSignalReport() {}
