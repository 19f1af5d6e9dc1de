// A crash named and grouped: its threads' frames through zcr-symbolicate's resolver (the
// report's own names, whole build ids from the minidump or the envelope, debug files from the
// server's store, then debuginfod), and its signature, the first frames of the crashed thread
// that are not in the C library, the loader or the crash reporter itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace symbolicate {
class DebugFinder;
}

namespace collector {

struct CrashFiles {
  std::optional<std::string> report;       // the report's text
  std::optional<std::string> minidump;     // its bytes
  std::optional<std::string> imageRecord;  // {"images":[...]}, from an envelope
  std::optional<std::string> event;        // a Sentry event, for an envelope without attachments
};

struct Processed {
  // [{heading, crashed, frames: [{function, file, line, image, address, inlined}]}], the crashed
  // thread first. function, file and line are null where unknown.
  nlohmann::json threads = nlohmann::json::array();
  std::string signature;
  std::vector<std::string> missingBuildIds;  // images with frames but no debug file
};

// How many frames name a group.
constexpr size_t kSignatureFrames = 3;

Processed process(const CrashFiles& files, symbolicate::DebugFinder& finder);

// The signature of a crashed thread's frames (as `process` gives them).
std::string signatureOf(const nlohmann::json& frames);

}  // namespace collector
