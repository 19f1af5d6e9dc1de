/*
 * Turns the body of an upload into an Upload: the crash's descriptive fields plus its files, each
 * tagged with a kind. Form parts go straight through formUpload, while envelopeUpload first has
 * splitEnvelope cut the body into headers and payloads and then sorts the items by type. Both
 * routes pass the id through normalisedReportId, so one id reads the same whichever way it came. A
 * refusal is nullopt with problem set, and the partly filled Upload is dropped. Optional JSON
 * values are read through text and member, which answer a missing key or a wrong type with an
 * empty value instead of throwing.
 */
#include "collector/Intake.h"

#include <algorithm>
#include <cctype>

using Json = nlohmann::json;

namespace collector {
namespace {

// Numbers come back as their JSON text, so a build sent as 12 or as "12" reads the same. Booleans,
// arrays, objects and null count as absent.
std::string text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  if (found == object.end()) return "";
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number()) return found->dump();
  return "";
}

// Returns a reference, so that lookups can be chained through missing levels: a miss yields the
// static null, and looking into that misses again. A hit points into object, which therefore has
// to outlive the result; do not pass a temporary.
const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// Logs match by prefix, so upload_file_log and upload_file_log2 are both logs. The report and
// minidump names have to match exactly.
std::string kindOfField(const std::string& field) {
  if (field == "upload_file_report") return "report";
  if (field == "upload_file_minidump") return "minidump";
  if (field.rfind("upload_file_log", 0) == 0) return "log";
  return "attachment";
}

// Goes by the kind alone; the bytes are not looked at.
bool hasCrashFile(const std::vector<UploadFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const UploadFile& f) {
    return f.kind == "report" || f.kind == "minidump";
  });
}

// "0x7f..." as a number; nullopt for anything else.
std::optional<uint64_t> hexAddress(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string t = value.get<std::string>();
  // The upper bound is 0x plus 16 digits, the most that fit in 64 bits. With the digit check below
  // it, this keeps std::stoull from throwing.
  if (t.size() < 3 || t.size() > 18 || t.rfind("0x", 0) != 0) return std::nullopt;
  if (t.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return std::nullopt;
  return std::stoull(t.substr(2), nullptr, 16);
}

// The image record the resolver reads, from the event's debug_meta (whole build ids).
std::optional<std::string> recordFromDebugMeta(const Json& event) {
  const Json& images = member(member(event, "debug_meta"), "images");
  if (!images.is_array()) return std::nullopt;
  Json list = Json::array();
  for (const auto& image : images) {
    // The number itself is not used: parsing only proves that the address is well formed, and the
    // entry keeps the original string.
    const auto base = hexAddress(member(image, "image_addr"));
    const std::string id = text(image, "code_id");
    // An image without a usable address or id is left out on its own and the rest are kept.
    // Upper-case ids are not converted, they fail this test.
    if (!base || id.empty() || id.size() > 128 ||
        id.find_first_not_of("0123456789abcdef") != std::string::npos) {
      continue;
    }
    const std::string path = text(image, "code_file");
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the
    // name. "/usr/lib/libc.so.6" gives "libc.so.6".
    Json entry = {{"name", path.substr(path.rfind('/') + 1)},
                  {"path", path},
                  {"base", member(image, "image_addr")},
                  {"buildId", id}};
    if (member(image, "image_size").is_number_unsigned()) entry["size"] = image["image_size"];
    list.push_back(entry);
  }
  if (list.empty()) return std::nullopt;
  return Json{{"images", list}}.dump();
}

}  // namespace

// One cursor, at, walks the body and never passes its end. On false, header and items may already
// hold what was read before the bad part, so callers must not use them.
bool splitEnvelope(const std::string& body, Json& header,
                   std::vector<std::pair<Json, std::string>>& items) {
  size_t at = body.find('\n');
  if (at == std::string::npos) return false;
  // With exceptions off, a parse error gives a discarded value, which fails the is_object test
  // like any other non-object.
  header = Json::parse(body.substr(0, at), nullptr, false);
  if (!header.is_object()) return false;
  ++at;
  while (at < body.size()) {
    const auto end = body.find('\n', at);
    const std::string line = body.substr(at, end == std::string::npos ? end : end - at);
    // Blank lines between items, or at the end of the body, are skipped.
    if (line.empty()) {
      at = end == std::string::npos ? body.size() : end + 1;
      continue;
    }
    Json itemHeader = Json::parse(line, nullptr, false);
    if (!itemHeader.is_object() || !itemHeader.contains("type") || !itemHeader["type"].is_string()) {
      return false;
    }
    at = end == std::string::npos ? body.size() : end + 1;
    std::string payload;
    if (itemHeader.contains("length")) {
      if (!itemHeader["length"].is_number_unsigned()) return false;
      const size_t length = itemHeader["length"].get<size_t>();
      // Compared with the bytes left instead of adding length to at, since a huge length could
      // overflow the sum.
      if (length > body.size() - at) return false;
      payload = body.substr(at, length);
      at += length;
      // The line end after a counted payload is optional and no part of it. Taking the payload by
      // length is what lets binary attachments contain line ends.
      if (at < body.size() && body[at] == '\n') ++at;
    } else {
      const auto stop = body.find('\n', at);
      payload = body.substr(at, stop == std::string::npos ? stop : stop - at);
      at = stop == std::string::npos ? body.size() : stop + 1;
    }
    items.emplace_back(std::move(itemHeader), std::move(payload));
  }
  return true;
}

std::string normalisedReportId(const std::string& raw) {
  std::string id;
  for (char c : raw) {
    if (c == '-') continue;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A single wrong character refuses the whole id, so "3F2A-00b1" gives "3f2a00b1" but
    // "3f2a_00b1" gives "".
    if (!std::isxdigit(static_cast<unsigned char>(lower))) return "";
    id += lower;
  }
  return id.size() <= 64 ? id : "";
}

std::optional<Upload> formUpload(const std::vector<FormPart>& parts, std::string& problem) {
  Upload upload;
  NewCrash& c = upload.crash;
  c.protocol = "form";
  for (const auto& part : parts) {
    if (part.name.empty()) {
      problem = "a form part has no name";
      return std::nullopt;
    }
    // A part is a text field only when it has neither a file name nor the upload_file_ prefix. A
    // file sent without a name is thus still a file. When a text field is repeated, the last value
    // wins.
    if (part.filename.empty() && part.name.rfind("upload_file_", 0) != 0) {
      c.fields[part.name] = part.bytes;
    } else {
      upload.files.push_back(
          UploadFile{kindOfField(part.name), part.filename, part.contentType, part.bytes});
    }
  }
  if (!hasCrashFile(upload.files)) {
    problem = "the form carries neither a report (upload_file_report) nor a minidump";
    return std::nullopt;
  }
  const std::string given = text(c.fields, "report_id");
  c.reportId = normalisedReportId(given);
  // A missing id is accepted and leaves reportId empty; only an id that was given and cannot be
  // read refuses the form.
  if (!given.empty() && c.reportId.empty()) {
    problem = "report_id is not a hexadecimal id";
    return std::nullopt;
  }
  c.product = text(c.fields, "prod");
  c.version = text(c.fields, "ver");
  c.build = text(c.fields, "build");
  c.exceptionType = text(c.fields, "exception_type");
  c.email = text(c.fields, "email");
  c.comment = text(c.fields, "comments");
  return upload;
}

std::optional<Upload> envelopeUpload(const std::string& body, const std::string& project,
                                     std::string& problem) {
  Json header;
  std::vector<std::pair<Json, std::string>> items;
  if (!splitEnvelope(body, header, items)) {
    problem = "the body is no envelope (a header line, then items of a header and a payload)";
    return std::nullopt;
  }
  Upload upload;
  NewCrash& c = upload.crash;
  c.protocol = "envelope";
  c.project = project;
  Json event;
  bool sawReport = false;
  // splitEnvelope has checked that each item has a string type. Unknown types are passed over, and
  // of several events the last one counts.
  for (const auto& [item, payload] : items) {
    const std::string type = item["type"].get<std::string>();
    if (type == "event") {
      event = Json::parse(payload, nullptr, false);
      if (!event.is_object()) {
        problem = "the event item is no JSON object";
        return std::nullopt;
      }
    } else if (type == "attachment") {
      UploadFile file{"attachment", text(item, "filename"), text(item, "content_type"), payload};
      // Minidumps are told by their attachment type and leave sawReport alone, so the report is
      // the first attachment that is no minidump, wherever the minidump stands.
      if (text(item, "attachment_type") == "event.minidump") {
        file.kind = "minidump";
      } else if (!sawReport) {
        // The report travels as the first attachment; logs follow it.
        file.kind = "report";
        sawReport = true;
      } else {
        file.kind = "log";
      }
      upload.files.push_back(std::move(file));
    } else if (type == "feedback" || type == "user_report") {
      const Json feedback = Json::parse(payload, nullptr, false);
      const Json& inner = member(member(feedback, "contexts"), "feedback");
      // Feedback comes in two shapes: nested under contexts.feedback with message and
      // contact_email, or flat with comments and email. A payload that does not parse yields empty
      // texts rather than a refusal.
      const Json& source = inner.is_object() ? inner : feedback;
      c.comment = text(source, inner.is_object() ? "message" : "comments");
      c.email = text(source, inner.is_object() ? "contact_email" : "email");
    }
  }
  if (!event.is_object()) {
    problem = "the envelope carries no event";
    return std::nullopt;
  }
  const std::string extraId = text(member(event, "extra"), "report_id");
  // The report's own id wins over the envelope's event_id, which is only used when extra has none.
  const std::string given = !extraId.empty() ? extraId : text(header, "event_id");
  c.reportId = normalisedReportId(given);
  if (!given.empty() && c.reportId.empty()) {
    problem = "the event id is not a hexadecimal id";
    return std::nullopt;
  }
  const Json& tags = member(event, "tags");
  c.product = text(tags, "product");
  c.version = text(tags, "version");
  c.build = text(tags, "build");
  const Json& exceptions = member(member(event, "exception"), "values");
  if (exceptions.is_array() && !exceptions.empty()) c.exceptionType = text(exceptions[0], "type");
  // An address given with the feedback takes precedence over the event's user.
  if (c.email.empty()) c.email = text(member(event, "user"), "email");
  // Uses the form route's field names, so both kinds of crash can be read alike. report_id keeps
  // the id as it was sent, before normalising.
  c.fields = {{"prod", c.product}, {"ver", c.version}, {"build", c.build},
              {"exception_type", c.exceptionType}, {"report_id", given},
              {"release", text(event, "release")}, {"platform", text(event, "platform")}};
  if (member(event, "extra").is_object()) c.fields["extra"] = event["extra"];
  if (!c.email.empty()) c.fields["email"] = c.email;
  if (!c.comment.empty()) c.fields["comments"] = c.comment;
  upload.imageRecord = recordFromDebugMeta(event);
  // Kept whole: an envelope sent without its attachments is named from the event's frames.
  upload.files.push_back(UploadFile{"event", "event.json", "application/json",
                                    event.dump(-1, ' ', false, Json::error_handler_t::replace)});
  return upload;
}

// The id is inserted as given; "3f2a" is answered with CrashID=bp-3f2a and a line end.
std::string formAnswer(const std::string& reportId) { return "CrashID=bp-" + reportId + "\n"; }

std::string envelopeAnswer(const std::string& reportId) { return Json{{"id", reportId}}.dump(); }

}  // namespace collector
