// Sending one queue entry, with the retry rules: a refused connection, a timeout, a 408, a 429 or
// a 5xx is tried again within the run (Retry-After honoured up to a cap, else after 1 s, 2 s,
// 4 s, ...) while the run lasts; then the entry waits for a later run with a growing delay, and
// after kMaxAttempts runs it is "failed". A 301 or 308 is followed once, to the same scheme. A 413
// is sent again without the minidump, then with the report alone; any other 4xx is "failed". A
// 200 makes it "sent" for good, with the server's id.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "delivery/Payload.h"

namespace delivery {

constexpr int kMaxAttempts = 6;

// What one entry may make the crash reporter hold: a report is read up to kMaxReportBytes (cut at
// a line's end beyond), a minidump larger than kMaxMinidumpBytes is left out (a cut one reads as
// nothing), each log keeps its last kMaxLogBytes from a line's start and logs beyond
// kMaxLogsBytes in all are left out, an image record larger than kMaxImageRecordBytes is left out.
constexpr size_t kMaxReportBytes = 8 << 20;
constexpr size_t kMaxMinidumpBytes = 32 << 20;
constexpr size_t kMaxLogBytes = 2 << 20;
constexpr size_t kMaxLogsBytes = 8 << 20;
constexpr size_t kMaxImageRecordBytes = 4 << 20;

struct SendOptions {
  std::string uploadAddress;
  // Every wait is divided by this (tests pass a large one; production keeps 1).
  double timeScale = 1;
  double runSeconds = 120;                      // how long one run keeps trying an entry
  double retryAfterCap = 60;                    // the longest Retry-After waited for within a run
  double laterDelaySeconds = 300;               // the first delay between runs, doubled each run
  int perMinute = 4;                            // the most uploads started in any minute
  std::function<void(const std::string&)> log;  // progress lines, may be empty
};

enum class SendOutcome { kSent, kFailed, kPending, kKept };

// The submission for an entry: its report, minidump, image record and logs read from the
// entry's folders only (delivery/EntryFiles.h) within the bounds above, and what the machine
// wrote scrubbed: the report, the logs, the minidump's text, the fields but the e-mail and the
// comment (as the user typed them), and the file names, the host's name in them replaced by
// "<host>". Nothing when the report cannot be read.
std::optional<Submission> submissionFor(const nlohmann::json& entry, const Scrubber& scrub);

// An entry nested deeper than kMaxJsonDepth is no entry the daemon wrote: its deep values are
// cut and it is "failed" with the reason. True when the entry at `path` was set aside so.
bool setAsideIfTooDeep(const std::string& path, const nlohmann::json& entry);

// The server's id in a 200 answer: the trimmed body without "CrashID=", or the envelope
// answer's "id".
std::string serverIdOf(const std::string& body);

// Sends the entry at `path` and records the result in it (under the queue lock).
SendOutcome sendEntry(const std::string& path, const SendOptions& options);

}  // namespace delivery
