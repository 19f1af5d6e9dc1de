// Symbolication of one report: the images that hold frames get their debug files by build id
// (whole ids from the image record beside the report), one resolver session names every frame,
// and the report is written again with each resolved frame's function, file and line, or as
// JSON data. What could not be done is said in messages; nothing is claimed that was not found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/symbolicate/DebugFiles.h"
#include "tools/symbolicate/Report.h"
#include "tools/symbolicate/Resolver.h"

namespace symbolicate {

// The image record's path for a report: its extension replaced by ".images.json".
std::string imageRecordPath(const std::string& reportPath);
// The minidump's path for a report: its extension replaced by ".dmp".
std::string minidumpPath(const std::string& reportPath);

enum class ImageState { Unused, Resolved, Missing, Mismatched, NoBuildId, Refused };

struct ImageOutcome {
  ImageLine line;
  BuildId id;
  uint64_t end = 0;  // inclusive; from the record's size when it has one
  size_t frames = 0;
  ImageState state = ImageState::Unused;
  std::optional<DebugFile> debugFile;
  std::vector<Mismatch> mismatches;
};

struct FrameOutcome {
  int image = -1;  // index into images, -1 when no image holds the address
  Resolved resolved;
};

struct Outcome {
  Report report;
  std::vector<ImageOutcome> images;
  std::vector<FrameOutcome> frames;   // parallel to report.frames
  std::vector<std::string> messages;  // for standard error, one line each
  bool incomplete = false;            // a frame left as it was, or the report is cut short
};

// `recordText` is the image record's content when there is one.
Outcome symbolicateReport(const std::string& reportText,
                          const std::optional<std::string>& recordText, DebugFinder& finder);

// The report with each resolved frame rewritten; inlined calls as extra lines of the same frame
// number before the frame's own line, their symbol marked "[inlined] ".
std::string renderText(const Outcome& outcome);
nlohmann::json renderJson(const Outcome& outcome, const std::string& reportPath);
// The JSON text; bytes of the report that are not UTF-8 become U+FFFD.
std::string writeJson(const nlohmann::json& json);

}  // namespace symbolicate
