// zcr-symbolicate [--debug-dir DIR]... [--json] REPORT
//
// Writes REPORT (a termination or fault report of this library's layout, or a minidump, whose
// threads are unwound into one) to standard output with every frame it can resolve named by
// function, source file and line from the images' debug files, found by build id. Messages go to
// standard error. Exit status: 0 every frame in an image was resolved; 2 the report was written but
// some frames were left as they were (debug files missing or not matching, or the report cut
// short); 1 nothing was written (usage, a report that cannot be read or is of another layout).
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage/Files.h"
#include "tools/symbolicate/Minidump.h"
#include "tools/symbolicate/Symbolicate.h"

namespace {

constexpr const char* kUsage = "usage: zcr-symbolicate [--debug-dir DIR]... [--json] REPORT\n";
constexpr const char* kHelp =
    "Names the frames of REPORT (a crash report of this library's layout, or a minidump) by\n"
    "function, source file and line from the images' debug files, found by build id.\n"
    "\n"
    "  --debug-dir DIR  also look in DIR (laid out as .build-id/xx/rest.debug, or the debug\n"
    "                   files themselves); may be given more than once. /usr/lib/debug and\n"
    "                   the debuginfod servers of DEBUGINFOD_URLS are looked in too\n"
    "  --json           write JSON instead of the report's text\n"
    "  --help           this text\n"
    "\n"
    "Exit status: 0 every frame in an image named; 2 written, but frames left as they were;\n"
    "1 nothing written.\n";
// An image record is a few hundred bytes per image; anything much larger is not one.
constexpr size_t kMaxRecordSize = 16u << 20;
// A minidump beside a report is read only for its module list.
constexpr size_t kMaxMinidumpSize = 1u << 30;

void say(const std::string& message) { std::cerr << "zcr-symbolicate: " << message << "\n"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> folders;
  bool json = false;
  std::optional<std::string> reportPath;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--debug-dir" || argument == "--debug-dir=") {
      if (argument == "--debug-dir=" || i + 1 >= argc ||
          std::string(argv[i + 1]).rfind("--", 0) == 0) {
        std::cerr << "zcr-symbolicate: --debug-dir needs a folder\n" << kUsage;
        return 1;
      }
      folders.push_back(argv[++i]);
    } else if (argument.rfind("--debug-dir=", 0) == 0) {
      folders.push_back(argument.substr(12));
    } else if (argument == "--json") {
      json = true;
    } else if (argument == "--help" || argument == "-h") {
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    } else if (argument == "--") {
      if (i + 1 < argc && !reportPath && i + 2 == argc)
        reportPath = argv[++i];
      else {
        std::cerr << kUsage;
        return 1;
      }
    } else if (!argument.empty() && argument[0] == '-') {
      std::cerr << "zcr-symbolicate: unknown option " << argument << "\n" << kUsage;
      return 1;
    } else if (!reportPath) {
      reportPath = argument;
    } else {
      std::cerr << kUsage;
      return 1;
    }
  }
  if (!reportPath) {
    std::cerr << kUsage;
    return 1;
  }

  const std::optional<std::string> text = platform::readFile(*reportPath);
  if (!text) {
    say(*reportPath + (platform::pathExists(*reportPath)
                           ? ": cannot be read (not a readable regular file)"
                           : ": no such file"));
    return 1;
  }
  symbolicate::DebugFinder finder(folders, "/usr/lib/debug");
  std::string reportText = *text;
  std::optional<std::string> record;
  if (symbolicate::isMinidump(*text)) {
    // A minidump's threads are unwound into a report of this layout, which is then named.
    std::string problem;
    const auto dump = symbolicate::readMinidump(*text, problem);
    if (!dump) {
      say(*reportPath + ": the minidump cannot be read: " + problem);
      return 1;
    }
    reportText = symbolicate::reportOf(*dump, symbolicate::unwindFiles(*dump, finder));
    record = symbolicate::imageRecordOf(*dump);
  } else {
    symbolicate::Report probe = symbolicate::parseReport(*text);
    if (const std::string problem = symbolicate::layoutProblem(probe); !problem.empty()) {
      say(*reportPath + ": not a crash report of this library's layout: " + problem);
      return 1;
    }
    // The whole build ids: from the image record beside the report, else from its minidump.
    const std::string recordPath = symbolicate::imageRecordPath(*reportPath);
    const std::string dumpPath = symbolicate::minidumpPath(*reportPath);
    if (platform::isRegularFile(recordPath)) {
      record = platform::readRegularFile(recordPath, kMaxRecordSize);
    } else if (platform::isRegularFile(dumpPath)) {
      std::string problem;
      if (const auto bytes = platform::readRegularFile(dumpPath, kMaxMinidumpSize)) {
        if (const auto dump = symbolicate::readMinidump(*bytes, problem)) {
          record = symbolicate::imageRecordOf(*dump);
        }
      }
    }
  }
  const symbolicate::Outcome outcome = symbolicate::symbolicateReport(reportText, record, finder);

  if (json) {
    std::cout << symbolicate::writeJson(symbolicate::renderJson(outcome, *reportPath)) << "\n";
  } else {
    std::cout << symbolicate::renderText(outcome);
  }
  std::cout.flush();
  for (const auto& message : outcome.messages) say(message);
  if (!std::cout) {
    say("the output could not be written");
    return 1;
  }
  return outcome.incomplete ? 2 : 0;
}
