/*
 * Turns one queue entry and its submission into the values the consent dialog displays, and clears
 * an entry's logs when they are not to go. The description is built in one pass: host and time
 * first, then the parts in file order, then two callbacks which the dialog can call again as the
 * user types. Those callbacks own copies of the data they need, so they stay valid after the
 * submission is gone. The text parsers beneath it return an empty or absent value for input they
 * cannot read.
 */
#include "crashreporter/DialogContent.h"

#include <cctype>

#include "delivery/Queue.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"

namespace crashreporter {

namespace {

using Json = nlohmann::json;

// A missing key or a value of another type both read as empty, where a plain get would throw on
// the wrong type.
std::string textAt(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Any field name other than these two counts as the report, and so also supplies the details text.
PartKind kindOf(const delivery::FilePart& file) {
  if (file.field == "upload_file_minidump") return PartKind::kMinidump;
  if (file.field == "upload_file_log") return PartKind::kLog;
  return PartKind::kReport;
}

// The application bundle of the executable the report names; its identifier is the name the
// desktop's icon theme knows the application by.
std::string bundleIdentifierOf(const delivery::Report& report) {
  const auto path = report.value("Path");
  if (!path || path->empty()) return {};
  // The report comes scrubbed: its home folder is "~" again.
  const std::string executable = platform::expandTilde(*path);
  if (!platform::isRegularFile(executable)) return {};
  return platform::Bundle::ofExecutable(executable).identifier().value_or("");
}

// Reads exactly `count` digits from `at`; on failure `value` may hold a partial number, so callers
// must test the result first.
bool digits(const std::string& text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last. For
  // 2027-01-03, y becomes 2026, doy 308 and doe 9804, giving day 20821.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// The caller must set `request.emailField` beforehand: both callbacks copy it here and do not see
// later changes.
void describeSubmission(DialogRequest& request, const Json& entry,
                        const delivery::Submission& submission, const std::string& uploadAddress) {
  const Json host = entry.value("host", Json::object());
  request.appName = textAt(host, "appName");
  request.bundleIdentifier = bundleIdentifierOf(submission.report);
  request.destination = destinationHost(uploadAddress);
  if (const auto when = submission.report.value("Date/Time")) {
    request.crashTime = parseReportTime(*when).value_or(0);
  }
  // An absent or unreadable report time falls back to the entry's own creation time, and to 0 when
  // that is no integer.
  if (request.crashTime == 0) {
    const auto created = entry.find("created");
    if (created != entry.end() && created->is_number_integer())
      request.crashTime = created->get<int64_t>();
  }
  request.parts.clear();
  request.details.clear();
  for (const auto& file : submission.files) {
    request.parts.push_back(DialogPart{kindOf(file), file.filename, file.bytes.size()});
    if (kindOf(file) == PartKind::kReport) request.details = file.bytes;
  }
  // An envelope carries the crash summarised for the server as well, holding the e-mail.
  request.summaryBytes = nullptr;
  if (delivery::parseDsn(uploadAddress)) {
    delivery::Submission summarised;
    summarised.id = submission.id;
    summarised.fields = submission.fields;
    summarised.report = submission.report;
    summarised.images = submission.images;
    request.summaryBytes = [summarised, withEmail = request.emailField](const std::string& comment,
                                                                        const std::string& email) {
      // Each call starts from a fresh copy, so text from an earlier call never lingers.
      delivery::Submission typed = summarised;
      typed.fields["comments"] = comment;
      if (withEmail) typed.fields["email"] = email;
      // As the envelope writes its event item.
      return static_cast<uint64_t>(
          delivery::sentryEvent(typed).dump(-1, ' ', false, Json::error_handler_t::replace).size());
    };
    request.parts.push_back(DialogPart{PartKind::kSummary, "",
                                       request.summaryBytes(textAt(submission.fields, "comments"),
                                                            textAt(submission.fields, "email"))});
  }
  // The fields as detailsText writes them, with what the user types in place of the entry's.
  request.fieldsText = [fields = submission.fields, withEmail = request.emailField](
                           const std::string& comment, const std::string& email) {
    delivery::Submission shown;
    shown.fields = fields;
    shown.fields["comments"] = comment;
    if (withEmail) shown.fields["email"] = email;
    return delivery::detailsText(shown);
  };
}

std::string destinationHost(const std::string& address) {
  std::string rest = address;
  const auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest.erase(0, scheme + 3);
  // The path is cut off before the search for '@', so an '@' in a path or query is not taken for
  // the end of the credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A Sentry DSN's key, or a user and password, stand before the host.
  const auto at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  // A bracketed IPv6 host contains colons itself, so it ends at the bracket: "[::1]:8443" gives
  // "::1".
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

std::optional<int64_t> parseReportTime(const std::string& text) {
  // 0123456789012345678901234
  // 2027-01-03 05:00:00 +0100
  int year, month, day, hour, minute, second, offsetHours, offsetMinutes;
  // The length is tested first, which keeps every fixed index inside the text.
  if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != ' ' || (text[20] != '+' && text[20] != '-') ||
      !digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second) ||
      !digits(text, 21, 2, offsetHours) || !digits(text, 23, 2, offsetMinutes)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      offsetMinutes > 59) {
    return std::nullopt;
  }
  // Local time minus its offset is UTC: 05:00:00 +0100 on day 20821 gives 1798934400 + 18000 -
  // 3600 = 1798948800.
  const int64_t offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[20] == '-' ? -1 : 1);
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

// The entry stops naming the logs before their copies are removed, so an interruption in between
// leaves no names of deleted files.
void dropGatheredLogs(const std::string& entryPath) {
  delivery::updateEntry(entryPath, [](Json& e) {
    if (e.value("logs", Json::array()).empty()) return false;
    e["logs"] = Json::array();
    return true;
  });
  // "x.json" maps to "x.logs"; this runs even when the entry lists no logs, which also clears
  // leftover copies.
  if (entryPath.size() > 5 && entryPath.compare(entryPath.size() - 5, 5, ".json") == 0) {
    platform::removeItem(entryPath.substr(0, entryPath.size() - 5) + ".logs");
  }
}

}  // namespace crashreporter
