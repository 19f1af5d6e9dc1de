// Sending one queue entry, with the retry rules: a refused connection, a timeout, a 5xx or a 429
// is tried again within the run (Retry-After honoured up to a cap, else after 1 s, 2 s, 4 s, ...)
// while the run lasts; then the entry waits for a later run with a growing delay, and after
// kMaxAttempts runs it is "failed". A 413 is tried once more without attachments; any other 4xx
// is "failed". A 200 makes it "sent" for good, with the server's id.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "delivery/Payload.h"

namespace delivery {

constexpr int kMaxAttempts = 6;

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

// The submission for an entry: its report, minidump and logs read and everything scrubbed.
// Nothing when the report cannot be read.
std::optional<Submission> submissionFor(const nlohmann::json& entry, const Scrubber& scrub);

// The server's id in a 200 answer: the trimmed body without "CrashID=", or the envelope
// answer's "id".
std::string serverIdOf(const std::string& body);

// Sends the entry at `path` and records the result in it (under the queue lock).
SendOutcome sendEntry(const std::string& path, const SendOptions& options);

}  // namespace delivery
