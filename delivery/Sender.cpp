// The retry policy around one upload, and the shared rate bound.
#include "delivery/Sender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "delivery/ImageRecord.h"
#include "delivery/Queue.h"
#include "delivery/Upload.h"
#include "platform/Files.h"

namespace delivery {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Delivers one queue entry and writes the result back into it. sendEntry loads the entry,
// submissionFor reads and scrubs its files, and a loop builds a body, takes a rate slot, posts it
// and sorts the answer into sent, failed or another try. Two things outlast a run: the entry
// itself, with its state, attempt count and next time, and the file of recent upload times. The
// run's length, its waits and the rate window are divided by timeScale, so they shrink together.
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
    // Wall-clock time, because the stored times must still mean something to a later process; a
    // steady clock's readings need not.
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
        // Lines that are not plain digits are skipped. At most 18 digits always fit a long long,
        // so std::stoll below cannot throw.
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos ||
            line.size() > 18) {
          continue;
        }
        const long long at = std::stoll(line);
        // A time later than now, as after the clock was set back, is dropped; kept, it could hold
        // uploads up for as long as the clock lags.
        if (at <= nowMs && nowMs - at < window * 1000) recent.push_back(at);
      }
    }
    std::sort(recent.begin(), recent.end());
    // With perMinute 4, three recent uploads leave a slot and four do not. The slot is written
    // down before the upload starts, so an upload that fails uses it up too. Rewriting the file
    // from the recent times also drops the expired ones.
    if (static_cast<int>(recent.size()) < options.perMinute) {
      recent.push_back(nowMs);
      std::string text;
      for (long long at : recent) text += std::to_string(at) + "\n";
      platform::writeFileAtomically(path, text, 0644);
      return;
    }
    if (options.log) options.log("rate bound reached: waiting");
    // Sleeps until the oldest time leaves the window, plus a millisecond to land past its edge: an
    // oldest upload 50 s ago in a 60 s window gives 10.001 s. The loop then reads the file and
    // counts again.
    sleepSeconds((recent.front() + window * 1000 - nowMs) / 1000.0 + 0.001);
  }
}

}  // namespace

std::string serverIdOf(const std::string& body) {
  const std::string text = trimmed(body);
  if (!text.empty() && text.front() == '{') {
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object.
    // Such a body falls through and is returned as trimmed text.
    const auto answer = Json::parse(text, nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer["id"].is_string()) {
      return answer["id"].get<std::string>();
    }
  }
  const std::string prefix = "CrashID=";
  // Searching backwards from position 0 can match only at the start, so "CrashID=abc\n" gives
  // "abc" and a body without the prefix comes back whole.
  return text.rfind(prefix, 0) == 0 ? trimmed(text.substr(prefix.size())) : text;
}

std::optional<Submission> submissionFor(const Json& entry, const Scrubber& scrub) {
  const std::string reportPath = entry.value("report", "");
  const auto text = platform::readRegularFile(reportPath, 16 << 20);
  if (!text) return std::nullopt;
  Submission submission;
  submission.id = entry.value("id", "");
  submission.fields = scrub(entry.value("fields", Json::object()));
  // Scrubbing comes before parsing, so the parsed report and the attached file are made from the
  // same scrubbed text.
  const std::string reportText = scrub(*text);
  submission.report = parseReport(reportText);
  submission.files.push_back(FilePart{"upload_file_report",
                                      scrub(platform::lastPathComponent(reportPath)), "text/plain",
                                      reportText});
  // Only the report is required. A minidump, log or image record that is absent, of the wrong JSON
  // type or unreadable is left out, and the submission still goes ahead.
  const auto& minidump = entry.value("minidump", Json());
  if (minidump.is_string()) {
    if (auto bytes = platform::readRegularFile(minidump.get<std::string>(), 64 << 20)) {
      submission.files.push_back(FilePart{"upload_file_minidump",
                                          platform::lastPathComponent(minidump.get<std::string>()),
                                          "application/octet-stream", std::move(*bytes)});
    }
  }
  const auto& logs = entry.value("logs", Json::array());
  if (logs.is_array()) {
    for (const auto& log : logs) {
      if (!log.is_string()) continue;
      if (auto bytes = platform::readRegularFile(log.get<std::string>(), 16 << 20)) {
        submission.files.push_back(
            FilePart{"upload_file_log", scrub(platform::lastPathComponent(log.get<std::string>())),
                     "text/plain", scrub(*bytes)});
      }
    }
  }
  const auto& images = entry.value("images", Json());
  if (images.is_string()) {
    if (auto facts = readImageRecord(images.get<std::string>())) {
      for (auto& image : *facts) {
        image.path = scrub(image.path);
        image.name = scrub(image.name);
      }
      submission.images = std::move(*facts);
    }
  }
  return submission;
}

SendOutcome sendEntry(const std::string& path, const SendOptions& options) {
  auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  const auto entry = readEntry(path);
  // Only a pending entry goes further, so one already sent is not uploaded again. Nothing is
  // written to the entry on this path.
  if (!entry || entry->value("state", "") != "pending") return SendOutcome::kKept;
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
    finish("failed", nullptr, "report unreadable");
    return SendOutcome::kFailed;
  }
  const auto dsn = parseDsn(options.uploadAddress);
  const bool multipart = !dsn;
  if (multipart && options.uploadAddress.rfind("http://", 0) != 0 &&
      options.uploadAddress.rfind("https://", 0) != 0) {
    finish("kept", nullptr, "upload address is not http(s)");
    return SendOutcome::kKept;
  }

  const auto runEnd =
      Clock::now() + std::chrono::duration<double>(options.runSeconds / options.timeScale);
  bool withAttachments = true;
  double backoff = 1;
  std::string lastWhy;
  long retryAfter = 0;
  for (;;) {
    // Built afresh on each pass, because a 413 may have dropped the attachments and the envelope
    // carries the current time.
    const Body body = multipart
                          ? multipartBody(*submission, withAttachments)
                          : envelopeBody(*submission, *dsn, withAttachments, utcText(nowSeconds()));
    // Every try takes a slot, retries included, and time spent waiting here counts against the
    // run.
    waitForRateSlot(options);
    const std::string url = multipart ? options.uploadAddress : dsn->envelopeUrl();
    const UploadResult result = post(url, body.contentType, body.bytes, body.headers, multipart);
    retryAfter = 0;
    if (result.answered && result.status >= 200 && result.status < 300) {
      const std::string id = serverIdOf(result.body);
      log("sent: " + std::to_string(result.status) + " " + id);
      finish("sent", id.empty() ? Json(nullptr) : Json(id),
             "HTTP " + std::to_string(result.status));
      return SendOutcome::kSent;
    }
    // The repeat comes without a backoff. A second 413 finds withAttachments false and ends as a
    // plain failure below.
    if (result.answered && result.status == 413 && withAttachments) {
      log("413: once more without attachments");
      withAttachments = false;
      continue;
    }
    // No answer, 429 and 5xx may pass with time. Whatever else gets here, such as a 302 or a 404,
    // is final.
    const bool transient = !result.answered || result.status == 429 || result.status >= 500;
    if (!transient) {
      log("failed: HTTP " + std::to_string(result.status));
      finish("failed", nullptr, "HTTP " + std::to_string(result.status));
      return SendOutcome::kFailed;
    }
    lastWhy = result.answered ? "HTTP " + std::to_string(result.status) : result.error;
    double wait = backoff;
    if (result.answered && result.retryAfterSeconds) {
      retryAfter = *result.retryAfterSeconds;
      wait = std::min<double>(static_cast<double>(retryAfter), options.retryAfterCap);
    } else {
      backoff *= 2;
    }
    const double scaled = wait / options.timeScale;
    // Stops at once if the wait would reach the end of the run: a 16 s backoff with 10 s left is
    // not slept. A Retry-After above the cap also ends the run, and its full value goes into the
    // delay below.
    if (Clock::now() + std::chrono::duration<double>(scaled) >= runEnd ||
        (retryAfter > options.retryAfterCap)) {
      break;
    }
    log("try again in " + std::to_string(wait) + " s: " + lastWhy);
    sleepSeconds(scaled);
  }
  // The run is over without a verdict: a later daemon start tries again, later each time.
  SendOutcome outcome = SendOutcome::kPending;
  updateEntry(path, [&](Json& e) {
    // Counts runs, not posts: a run that posted five times adds one.
    const int attempts = e.value("attempts", 0) + 1;
    e["attempts"] = attempts;
    e["lastResult"] = lastWhy;
    if (attempts >= kMaxAttempts) {
      e["state"] = "failed";
      outcome = SendOutcome::kFailed;
      return true;
    }
    // With 300 s as the base, the first run leaves 300 s, the second 600 s and the fifth 4800 s. A
    // longer Retry-After raises the delay, but six hours is the ceiling even for that: 86400
    // becomes 21600.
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
