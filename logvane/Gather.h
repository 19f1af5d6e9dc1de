// Logvane's work for one delivery entry: the library's debug logs of the crashed process,
// scrubbed, copied beside the entry and named in its "logs".
#pragma once

#include <string>

#include "delivery/Scrub.h"

namespace logvane {

// A copy keeps at most the last this many bytes of a log, cut at a line's start: the end is
// where the crash is.
inline constexpr size_t kMaxLogBytes = 2 << 20;

struct Outcome {
  bool ok = false;
  std::string error;  // why not, when not ok
  size_t copied = 0;  // logs copied
};

// `entryPath`: "<queue>/<report id>.json". Reads the crashed process's id from the entry
// ("fields"."pid", or "pid"), copies each regular file "CRLog-<name>-<pid>.txt" of
// `debugLogFolder` (links and other kinds of file are passed over) scrubbed into
// "<queue>/<report id>.logs/", and adds the copies' paths to the entry's "logs" holding
// flock(LOCK_EX) on "<queue>/.lock" around its read-modify-write.
Outcome gatherLogs(const std::string& entryPath, const std::string& debugLogFolder,
                   const delivery::Identity& identity);

}  // namespace logvane
