// The "Crashed Thread" line names the section headed as crashed: when the crashed thread's own
// section is skipped, the first thread written takes the heading and the line carries its number.
// Only names mangled under the Itanium C++ ABI ("_Z...") are demangled, so a C symbol that reads
// as a type code ("f", "i") stays as it is.
#include "Backtrace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Callstack.h"
#include "CrashReport.h"
#include "logging/CRLogger.h"
#include "platform/Files.h"
#include "platform/Stack.h"
#include "platform/Symbols.h"

bool mainThreadStackFound = false;

namespace {

// Process-wide rather than on the stack, so that a target answering after the capture gave up
// never writes into memory that is in use again.
void* gFrames[kCallstackCapacity];
char gLine[16384];

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string demangledLine(const void* address, const std::string& frameText) {
  const char* symbol = platform::symbolName(address);
  if (symbol == nullptr || std::strncmp(symbol, "_Z", 2) != 0) return frameText;
  int status = 0;
  char* name = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (name == nullptr) return frameText;
  CR_LOG_INFO("Inside ZeltoCrashReporterDemangleFunction");
  std::string line = replaceAll(frameText, symbol, name);
  CR_LOG_INFO("Demangling: Source string: " + frameText);
  CR_LOG_INFO(std::string("Demangling:  original: ") + symbol);
  CR_LOG_INFO(std::string("Demangling: replacement: ") + name);
  std::free(name);
  return line;
}

void writeCrashedHeading(int number) {
  ZeltoCrashReporterAddDataToCrashLog("Crashed Thread", std::to_string(number) + "\n\n");
  mainThreadStackFound = true;
  ZeltoCrashReporterAddDataToCrashLog("Thread " + std::to_string(number) + " Crashed", "");
}

}  // namespace

void zeltoCrashReporter_write_backtrace(uint32_t thread, uint32_t machThread, bool crashed, int number) {
  CR_LOG_INFO("Inside zeltoCrashReporter_write_backtrace");
  const Text& path = signal_report.report_path;
  if (!path || !platform::pathExists(*path)) return;

  const int count = zeltoCrashreporterGetCallstack(thread, gFrames, static_cast<int>(machThread));
  if (count < 1) return;
  platform::formatFrame(gLine, sizeof gLine, 0, gFrames[0]);
  if (std::strstr(gLine, "???") != nullptr) {
    CR_LOG_INFO("Top stack is corrupt, it contains ??? ...Exiting!");
    return;
  }

  if (crashed || !mainThreadStackFound) {
    writeCrashedHeading(number);
  } else {
    ZeltoCrashReporterAddDataToCrashLog("Thread " + std::to_string(number), "");
  }

  // One descriptor for the whole section: the frame lines go to the end of the report in order.
  const int fd = platform::openForAppend(*path);
  for (int i = 0; i < count; ++i) {
    platform::formatFrame(gLine, sizeof gLine, i, gFrames[i]);
    if (fd < 0 || !platform::writeAll(fd, "\n" + demangledLine(gFrames[i], gLine))) {
      CR_LOG_INFO("Error in writing data to Crash log at " + *path);
    }
  }
  std::memset(gFrames, 0, sizeof gFrames);
  if (fd >= 0) platform::writeAll(fd, "\n\n");
  platform::closeFile(fd);
}
