// A report as zcr-symbolicate reads it from a user: the input is the report's text, and after a
// line "--images.json--", if there is one, the image record beside it; or a minidump. No debug file
// can be found (no folders, no system folder, no images' own files, no debuginfod), so the text the
// tool writes must be the report exactly as it came, and the JSON form must be writable.
#include <cstdlib>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "tools/symbolicate/Minidump.h"
#include "tools/symbolicate/Symbolicate.h"

ZCR_FUZZ_TARGET(symbolication_report) {
  static const bool prepared = [] { return unsetenv("DEBUGINFOD_URLS") == 0; }();
  if (!prepared) std::abort();

  const std::string input(reinterpret_cast<const char*>(data), size);
  if (symbolicate::isMinidump(input)) {
    // A minidump becomes a report of the layout (nothing to unwind with: each thread where it
    // stood), which must read as one.
    std::string problem;
    const auto dump = symbolicate::readMinidump(input, problem);
    if (!dump) return 0;
    const std::string text = symbolicate::reportOf(*dump, {});
    if (!symbolicate::layoutProblem(symbolicate::parseReport(text)).empty()) std::abort();
    (void)symbolicate::imageRecordOf(*dump);
    return 0;
  }
  static const std::string kSeparator = "\n--images.json--\n";
  const size_t cut = input.find(kSeparator);
  const std::string report = input.substr(0, cut);
  const std::optional<std::string> record =
      cut == std::string::npos ? std::nullopt
                               : std::optional<std::string>(input.substr(cut + kSeparator.size()));

  symbolicate::DebugFinder finder({}, "", false);
  const symbolicate::Outcome outcome = symbolicate::symbolicateReport(report, record, finder);
  (void)symbolicate::layoutProblem(outcome.report);
  if (symbolicate::renderText(outcome) != report) std::abort();
  (void)symbolicate::writeJson(symbolicate::renderJson(outcome, "report"));
  return 0;
}
