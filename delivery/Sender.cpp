// The retry policy around one upload, and the shared rate bound.
#include "delivery/Sender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "delivery/EntryFiles.h"
#include "delivery/ImageRecord.h"
#include "delivery/MinidumpScrub.h"
#include "delivery/Queue.h"
#include "delivery/Upload.h"
#include "platform/storage/Files.h"

namespace delivery {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A report's file name says "<app>_<day>_<pid>_<host>[-<n>].<extension>": the name the server
// is shown has the host's part as "<host>", and the rest scrubbed.
std::string uploadName(const std::string& path, const std::string& pid, const Scrubber& scrub) {
  std::string name = platform::lastPathComponent(path);
  // Traced with pid "42": in "demo_day_42_box.crash" the stem ends at 15 and "_42_" is found at 8,
  // so the 3 characters from 12 on become "<host>" and the name "demo_day_42_<host>.crash". A "-2"
  // after the host lies in the replaced stretch and goes with it. Without a pid there is nothing
  // to find the host by, and the name is just scrubbed.
  if (!pid.empty()) {
    size_t stem = name.size();
    for (const char* extension : {".images.json", ".crash", ".ips", ".hang", ".dmp"}) {
      const std::string e = extension;
      if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
        stem = name.size() - e.size();
        break;
      }
    }
    // Searched backwards from the stem's end, so the same digits earlier in the name, in the app's
    // part for one, do not win over the later match.
    const size_t at = name.rfind("_" + pid + "_", stem);
    if (at != std::string::npos && at + pid.size() + 2 < stem) {
      name.replace(at + pid.size() + 2, stem - at - pid.size() - 2, "<host>");
    }
  }
  return scrub(name);
}

void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Uploads started recently, kept in Delivery/.rate (one time in milliseconds a line) so that
// successive runs share the bound. Only the one sending crash reporter touches it.
void waitForRateSlot(const SendOptions& options) {
  const std::string path = queueFolder() + "/.rate";
  const double window = 60.0 / options.timeScale;
  for (;;) {
    // Wall-clock time, because later processes read these values back and a steady clock's zero
    // need not be the same for them.
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::vector<long long> recent;
    if (const auto text = platform::readRegularFile(path, 4096)) {
      size_t from = 0;
      while (from < text->size()) {
        const auto end = text->find('\n', from);
        const std::string line = text->substr(from, end == std::string::npos ? end : end - from);
        from = end == std::string::npos ? text->size() : end + 1;
        // A line that is not plain digits is skipped, and at most 18 digits stay within a long
        // long, so a damaged file cannot make std::stoll throw.
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos ||
            line.size() > 18) {
          continue;
        }
        const long long at = std::stoll(line);
        // A time later than now, as after the clock was set back, is dropped; if kept, it would
        // hold its slot until the clock caught up. Times older than the window go too, which keeps
        // the rewritten file short.
        if (at <= nowMs && nowMs - at < window * 1000) recent.push_back(at);
      }
    }
    std::sort(recent.begin(), recent.end());
    if (static_cast<int>(recent.size()) < options.perMinute) {
      // The slot is taken before the upload starts, so a failed attempt counts against the bound
      // as much as a good one.
      recent.push_back(nowMs);
      std::string text;
      for (long long at : recent) text += std::to_string(at) + "\n";
      platform::writeFileAtomically(path, text, 0644);
      return;
    }
    if (options.log) options.log("rate bound reached: waiting");
    // Sleeps until the oldest start leaves the window: with 60 s and the oldest 45 s ago that is
    // 15.001 s. The loop then reads the file and the clock afresh.
    sleepSeconds((recent.front() + window * 1000 - nowMs) / 1000.0 + 0.001);
  }
}

}  // namespace

std::string serverIdOf(const std::string& body) {
  const std::string text = trimmed(body);
  if (!text.empty() && text.front() == '{') {
    // With exceptions off, a malformed body parses to a discarded value, which is no object, so it
    // falls through to the plain-text rule below.
    const auto answer = Json::parse(text, nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer["id"].is_string()) {
      return answer["id"].get<std::string>();
    }
  }
  const std::string prefix = "CrashID=";
  // "CrashID=bp-7" gives "bp-7"; a body without the prefix at its very start is itself the id.
  return text.rfind(prefix, 0) == 0 ? trimmed(text.substr(prefix.size())) : text;
}

std::optional<Submission> submissionFor(const Json& entry, const Scrubber& scrub) {
  static const Json none = Json::object();
  // Gives a reference in both cases: a missing or mistyped object reads as the static empty one,
  // which outlives the call, so `host` and `fields` do not dangle.
  const auto objectAt = [&](const char* key) -> const Json& {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_object() ? *found : none;
  };
  const Json& host = objectAt("host");
  const Json& fields = objectAt("fields");
  const auto folders = entryFolders(host.contains("appName") && host["appName"].is_string()
                                        ? host["appName"].get<std::string>()
                                        : std::string());
  const std::string pid = fields.contains("pid") && fields["pid"].is_string()
                              ? fields["pid"].get<std::string>()
                              : std::string();
  auto textOf = [&](const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
  };

  const std::string reportPath = textOf("report");
  auto report = readEntryFile(reportPath, folders, kMaxReportBytes);
  if (!report) return std::nullopt;
  // Cuts back to the last whole line. With no newline rfind gives npos, and npos + 1 wraps to 0,
  // so the report becomes empty.
  if (report->truncated) report->bytes.resize(report->bytes.rfind('\n') + 1);
  Submission submission;
  submission.id = entry.value("id", "");
  submission.fields = scrub(fields);
  // What the user typed goes as typed: a word of it equal to the login is theirs to send.
  for (const char* typed : {"email", "comments"}) {
    if (fields.contains(typed)) submission.fields[typed] = fields[typed];
  }
  std::string reportText = scrub(report->bytes);
  // Frees the raw report before the minidump is read, so the two large buffers are not held
  // together.
  report.reset();
  // Reads the scrubbed text, and has to come before that text is moved into the file part below.
  submission.report = parseReport(reportText);
  submission.files.push_back(FilePart{"upload_file_report", uploadName(reportPath, pid, scrub),
                                      "text/plain", std::move(reportText)});
  const std::string minidumpPath = textOf("minidump");
  if (!minidumpPath.empty()) {
    auto minidump = readEntryFile(minidumpPath, folders, kMaxMinidumpBytes);
    // A minidump cut short, or one whose strings cannot be found, is not sent.
    if (minidump && !minidump->truncated && scrubMinidump(minidump->bytes, scrub.identity())) {
      submission.files.push_back(FilePart{"upload_file_minidump",
                                          uploadName(minidumpPath, pid, scrub),
                                          "application/octet-stream", std::move(minidump->bytes)});
    }
  }
  const auto logs = entry.find("logs");
  size_t logBytes = 0;
  if (logs != entry.end() && logs->is_array()) {
    for (const auto& log : *logs) {
      if (!log.is_string()) continue;
      auto bytes = readEntryFile(log.get<std::string>(), folders, kMaxLogBytes, true);
      if (!bytes) continue;
      if (bytes->truncated) {
        // The log's tail was kept, so the broken line is the first: it goes up to and including
        // its newline, and a tail without a newline goes whole. The cut comes before the scrub,
        // which could not match a home folder that lost its beginning.
        const size_t line = bytes->bytes.find('\n');
        bytes->bytes.erase(0, line == std::string::npos ? bytes->bytes.size() : line + 1);
      }
      // Stops at the first log that would pass the total, without trying smaller ones behind it:
      // with 7 MiB taken, a 1.5 MiB log ends the loop and a 10 KiB one after it is left out too.
      if (logBytes + bytes->bytes.size() > kMaxLogsBytes) break;
      logBytes += bytes->bytes.size();
      submission.files.push_back(FilePart{"upload_file_log",
                                          uploadName(log.get<std::string>(), pid, scrub),
                                          "text/plain", scrub(bytes->bytes)});
    }
  }
  const std::string imagesPath = textOf("images");
  if (!imagesPath.empty()) {
    const auto record = readEntryFile(imagesPath, folders, kMaxImageRecordBytes);
    if (record && !record->truncated) {
      if (auto facts = parseImageRecord(record->bytes)) {
        for (auto& image : *facts) {
          image.path = scrub(image.path);
          image.name = scrub(image.name);
        }
        submission.images = std::move(*facts);
      }
    }
  }
  return submission;
}

bool setAsideIfTooDeep(const std::string& path, const Json& entry) {
  if (!nestsDeeperThan(entry)) return false;
  updateEntry(path, [](Json& e) {
    boundNesting(e);
    e["state"] = "failed";
    e["lastResult"] = "the entry nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return true;
  });
  return true;
}

SendOutcome sendEntry(const std::string& path, const SendOptions& options) {
  auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  const auto entry = readEntry(path);
  // Anything but a pending entry is left as it is, so a later call does not upload a sent one
  // again.
  if (!entry || entry->value("state", "") != "pending") return SendOutcome::kKept;
  // Has to come before submissionFor, so that scrubbing and building the payload work on an entry
  // of bounded depth.
  if (setAsideIfTooDeep(path, *entry)) return SendOutcome::kFailed;
  auto finish = [&](const std::string& state, const Json& serverId, const std::string& why) {
    updateEntry(path, [&](Json& e) {
      e["state"] = state;
      e["serverId"] = serverId;
      e["lastResult"] = why;
      if (state == "sent") e["sentAt"] = nowSeconds();
      return true;
    });
  };
  if (options.uploadAddress.empty()) {
    finish("kept", nullptr, "no upload address");
    return SendOutcome::kKept;
  }
  const auto submission = submissionFor(*entry, Scrubber::forCurrentUser());
  if (!submission) {
    finish("failed", nullptr, "report unreadable, or not in the report folders");
    return SendOutcome::kFailed;
  }
  // An address that parses as a DSN gets an envelope at the DSN's own URL. Any other must be http
  // or https and gets a multipart form, which is also the format sent with gzip.
  const auto dsn = parseDsn(options.uploadAddress);
  const bool multipart = !dsn;
  if (multipart && options.uploadAddress.rfind("http://", 0) != 0 &&
      options.uploadAddress.rfind("https://", 0) != 0) {
    finish("kept", nullptr, "upload address is not http(s)");
    return SendOutcome::kKept;
  }

  // On the steady clock, so a change of the wall clock neither ends nor stretches the run. Reading
  // and scrubbing the files is already done and does not count.
  const auto runEnd =
      Clock::now() + std::chrono::duration<double>(options.runSeconds / options.timeScale);
  std::string url = multipart ? options.uploadAddress : dsn->envelopeUrl();
  bool redirected = false;
  Attachments which = Attachments::kAll;
  const auto has = [&](const char* field) {
    return std::any_of(submission->files.begin(), submission->files.end(),
                       [&](const FilePart& file) { return file.field == field; });
  };
  // While no answer carries a Retry-After the waits double: 1 + 2 + 4 + 8 + 16 + 32 make 63 s, and
  // the next 64 s would pass the default 120 s, so the run ends there at the latest.
  double backoff = 1;
  std::string lastWhy;
  long retryAfter = 0;
  for (;;) {
    // Built anew on each pass, since a 413 may have changed `which` and the envelope takes the
    // current time. Resends after a redirect or a 413 take a rate slot as well.
    const Body body = multipart ? multipartBody(*submission, which)
                                : envelopeBody(*submission, *dsn, which, utcText(nowSeconds()));
    waitForRateSlot(options);
    const UploadResult result = post(url, body.contentType, body.bytes, body.headers, multipart);
    // Cleared on each pass, so that just the last answer's Retry-After reaches the delay between
    // runs.
    retryAfter = 0;
    const std::string status = "HTTP " + std::to_string(result.status);
    if (result.answered && result.status >= 200 && result.status < 300) {
      const std::string id = serverIdOf(result.body);
      log("sent: " + std::to_string(result.status) + " " + id);
      finish("sent", id.empty() ? Json(nullptr) : Json(id), status);
      return SendOutcome::kSent;
    }
    if (result.answered && (result.status == 301 || result.status == 308)) {
      // Followed once, and never from https to http or the other way.
      const std::string scheme = url.substr(0, url.find("://") + 3);
      // Resending from here or after a 413 skips the check of the run's end, yet cannot go on for
      // ever: `redirected` allows one redirect and `which` can shrink twice at most.
      if (!redirected && !result.location.empty() && result.location.rfind(scheme, 0) == 0) {
        log(status + ": sent again to " + result.location);
        url = result.location;
        redirected = true;
        continue;
      }
      const std::string why =
          status + (redirected ? ": a second redirect" : ": a redirect to another scheme");
      log("failed: " + why);
      finish("failed", nullptr, why);
      return SendOutcome::kFailed;
    }
    if (result.answered && result.status == 413) {
      // Too large: the minidump goes first, then the logs; the report text always stays.
      const Attachments next =
          which == Attachments::kAll && has("upload_file_minidump") ? Attachments::kWithoutMinidump
          : which != Attachments::kReportOnly && has("upload_file_log") ? Attachments::kReportOnly
                                                                        : which;
      // With a minidump and logs the steps are kAll, kWithoutMinidump, kReportOnly; a 413 to the
      // last leaves `next` equal to `which` and falls through to the failure below. With logs but
      // no minidump the first step is kReportOnly.
      if (next != which) {
        log(next == Attachments::kWithoutMinidump ? "413: once more without the minidump"
                                                  : "413: once more with the report alone");
        which = next;
        continue;
      }
    }
    const bool transient =
        !result.answered || result.status == 408 || result.status == 429 || result.status >= 500;
    if (!transient) {
      log("failed: " + status);
      finish("failed", nullptr, status);
      return SendOutcome::kFailed;
    }
    lastWhy = result.answered ? status : result.error;
    double wait = backoff;
    if (result.answered && result.retryAfterSeconds) {
      retryAfter = *result.retryAfterSeconds;
      wait = std::min<double>(static_cast<double>(retryAfter), options.retryAfterCap);
    } else {
      backoff *= 2;
    }
    const double scaled = wait / options.timeScale;
    // Ends the run rather than sleep past its end. A Retry-After above the cap ends it too, since
    // trying after the capped wait would be sooner than the server asked.
    if (Clock::now() + std::chrono::duration<double>(scaled) >= runEnd ||
        (retryAfter > options.retryAfterCap)) {
      break;
    }
    log("try again in " + std::to_string(wait) + " s: " + lastWhy);
    sleepSeconds(scaled);
  }
  // The run is over without a verdict: a later daemon start tries again, later each time.
  SendOutcome outcome = SendOutcome::kPending;
  // The callback sets `outcome` by reference, so the value returned matches the state written.
  updateEntry(path, [&](Json& e) {
    const int attempts = e.value("attempts", 0) + 1;
    e["attempts"] = attempts;
    e["lastResult"] = lastWhy;
    if (attempts >= kMaxAttempts) {
      e["state"] = "failed";
      outcome = SendOutcome::kFailed;
      return true;
    }
    // With the default 300 s the delays after runs 1 to 5 are 300, 600, 1200, 2400 and 4800 s; the
    // sixth run fails the entry above. Retry-After can raise a delay, but the six-hour cap comes
    // last and wins: 86400 becomes 21600.
    double delay = options.laterDelaySeconds * std::pow(2.0, attempts - 1);
    delay = std::max(delay, static_cast<double>(retryAfter));
    delay = std::min(delay, 6.0 * 3600);
    e["nextAttempt"] = nowSeconds() + static_cast<int64_t>(delay / options.timeScale);
    return true;
  });
  log(outcome == SendOutcome::kFailed ? "failed after " + std::to_string(kMaxAttempts) + " runs"
                                      : "pending: " + lastWhy);
  return outcome;
}

}  // namespace delivery
