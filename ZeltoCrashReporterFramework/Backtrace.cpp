// The "Crashed Thread" line names the section headed as crashed: when the crashed thread's own
// section is skipped, the first thread written takes the heading and the line carries its number.
// Only names mangled under the Itanium C++ ABI ("_Z...") are demangled, so a C symbol that reads
// as a type code ("f", "i") stays as it is. Everything here runs while every other thread is
// stopped: frame text, demangling and the section's lines use fixed buffers; a demangled name or
// line that does not fit them is cut, or left mangled. The frame of the shared object's own
// thread start, which every thread a linked host starts gets, is the library's and not the
// host's: it is left out, and the frames after it are numbered on without a gap.
#include "ZeltoCrashReporterFramework/Backtrace.h"

#include <cstring>
#include <string_view>

#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/ReportLayout.h"
#include "ZeltoCrashReporterFramework/ReportRecord.h"
#include "logging/CRLogger.h"
#include "platform/images/Symbols.h"

bool crashedHeadingWritten = false;

namespace {

// Process-wide rather than on the stack, so that a target answering after the capture gave up
// never writes into memory that is in use again.
void* gFrames[kCallstackCapacity];
char gLine[16384];
char gDemangledName[16384];
char gDemangledLine[65536];

// `text` with every occurrence of `from` replaced by `to`, into `out`
// (cut at its end); the length.
// Context: threads stopped.
size_t replaceAllInto(std::string_view text, std::string_view from, std::string_view to, char* out,
                      size_t size) {
  size_t length = 0;
  const auto put = [&](std::string_view part) {
    const size_t count = part.size() < size - length ? part.size() : size - length;
    std::memcpy(out + length, part.data(), count);
    length += count;
  };
  for (size_t at = 0; at < text.size();) {
    const size_t found = from.empty() ? std::string_view::npos : text.find(from, at);
    if (found == std::string_view::npos) {
      put(text.substr(at));
      break;
    }
    put(text.substr(at, found - at));
    put(to);
    at = found + from.size();
  }
  return length;
}

// The frame's line with its symbol shown demangled.
// Context: threads stopped.
std::string_view demangledLine(const void* address, std::string_view frameText) {
  const char* symbol = platform::symbolName(address);
  if (symbol == nullptr || std::strncmp(symbol, "_Z", 2) != 0) return frameText;
  if (!platform::demangle(symbol, gDemangledName, sizeof gDemangledName)) return frameText;
  CR_LOG_INFO_FIXED("Inside ZeltoCrashReporterDemangleFunction");
  const size_t length =
      replaceAllInto(frameText, symbol, gDemangledName, gDemangledLine, sizeof gDemangledLine);
  CR_LOG_INFO_FIXED("Demangling: Source string: ", frameText);
  CR_LOG_INFO_FIXED("Demangling:  original: ", symbol);
  CR_LOG_INFO_FIXED("Demangling: replacement: ", gDemangledName);
  return {gDemangledLine, length};
}

// The frame of the shared object's thread start (ThreadCreation.cpp): its symbol, in the
// library's own image. `line` is the frame's text, whose image column starts after the number.
// Context: threads stopped.
bool isLibraryThreadStart(const void* named, std::string_view line) {
  constexpr std::string_view kStartThread = "_ZN12_GLOBAL__N_111startThreadEPv";
  constexpr std::string_view kImage = "ZeltoCrashReporter ";
  const char* symbol = platform::symbolName(named);
  if (symbol == nullptr || std::string_view(symbol) != kStartThread) return false;
  size_t column = line.find_first_not_of("0123456789");
  column = column == std::string_view::npos ? line.size() : line.find_first_not_of(' ', column);
  return column != std::string_view::npos && line.substr(column).starts_with(kImage);
}

// "Thread <number>" and the rest, into `out` (room for 64).
// Context: threads stopped.
std::string_view threadKey(char* out, int number, std::string_view rest) {
  const CRLogger::Piece digits(number);
  size_t length = 0;
  for (std::string_view part : {report_layout::kThreadHeading, digits.view(), rest}) {
    std::memcpy(out + length, part.data(), part.size());
    length += part.size();
  }
  return {out, length};
}

}  // namespace

void zeltoCrashReporter_write_crashed_heading(int number) {
  char value[32];
  const CRLogger::Piece digits(number);
  const size_t length = digits.view().copy(value, sizeof value - 2);
  value[length] = '\n';
  value[length + 1] = '\n';
  addReportLine(report_layout::kCrashedThreadKey, std::string_view(value, length + 2));
  crashedHeadingWritten = true;
  char key[64];
  addReportLine(threadKey(key, number, report_layout::kCrashedSuffix), "");
}

void zeltoCrashReporter_write_backtrace(uint32_t thread, uint32_t machThread, bool crashed,
                                        int number) {
  CR_LOG_INFO_FIXED("Inside zeltoCrashReporter_write_backtrace");
  if (!reportFileExists()) return;

  void* const* frames = gFrames;
  const int count = reportCallstack(thread, gFrames, static_cast<int>(machThread), &frames);
  if (count < 1) return;
  platform::formatFrame(gLine, sizeof gLine, 0, frames[0]);
  if (std::strstr(gLine, "???") != nullptr) {
    CR_LOG_INFO_FIXED("Top stack is corrupt, it contains ??? ...Exiting!");
    return;
  }

  if (crashed || !crashedHeadingWritten) {
    zeltoCrashReporter_write_crashed_heading(number);
  } else {
    char key[64];
    addReportLine(threadKey(key, number, ""), "");
  }
  zeltoCrashReporter_write_frames(frames, count);
  if (frames == gFrames) std::memset(gFrames, 0, sizeof gFrames);
}

void zeltoCrashReporter_write_frames(void* const* frames, int count) {
  for (int i = 0, written = 0; i < count; ++i) {
    // Every frame but the first holds a return address, named from the call before it.
    const bool returnAddress = i > 0;
    const size_t length =
        platform::formatFrame(gLine, sizeof gLine, written, frames[i], returnAddress);
    const auto at = reinterpret_cast<uintptr_t>(frames[i]);
    const void* named = reinterpret_cast<const void*>(returnAddress && at > 0 ? at - 1 : at);
    if (i > 0 && isLibraryThreadStart(named, std::string_view(gLine, length))) continue;
    ++written;
    if (!addToReport({"\n", demangledLine(named, std::string_view(gLine, length))})) {
      CR_LOG_INFO_FIXED("Error in writing data to Crash log at ",
                        viewOf(signal_report.report_path));
    }
  }
  addToReport({"\n\n"});
  settleReport();
}
