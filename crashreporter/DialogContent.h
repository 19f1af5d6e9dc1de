// What the consent dialog shows of one queue entry, taken from the submission that will be sent,
// so the window and the upload cannot disagree: the report text, the text fields, every file
// with its size, the server's host name, the crash's time and the host's bundle identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crashreporter/Dialog.h"
#include "delivery/Payload.h"

namespace crashreporter {

// Fills what the request shows of `submission` (read from `entry` with its logs gathered)
// on its way to `uploadAddress`.
void describeSubmission(DialogRequest& request, const nlohmann::json& entry,
                        const delivery::Submission& submission, const std::string& uploadAddress);

// The host name of an upload address: without scheme, user or key, port, path and query.
std::string destinationHost(const std::string& address);

// The report's "Date/Time" value, "YYYY-MM-DD HH:MM:SS +HHMM", in seconds since 1970.
std::optional<int64_t> parseReportTime(const std::string& text);

// The logs gathered for the entry at `entryPath` go only when the user ticks them: otherwise
// the entry names none and their copies are removed.
void dropGatheredLogs(const std::string& entryPath);

}  // namespace crashreporter
