// Builds the bodies of both protocols.
#include "delivery/Payload.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <tuple>
#include <vector>

#include "platform/session/SystemInfo.h"
#include "platform/text/Uuid.h"

namespace delivery {

using Json = nlohmann::json;

namespace {

// Adds "0x" but no leading zeros: 4096 gives "0x1000".
std::string hex16(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Drops everything that is not a hex digit, which turns a dashed UUID into its 32 bare digits.
std::string lowerHex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// A missing field and a null both read as empty text; a value that is no string is given as JSON,
// so the number 11 becomes "11".
std::string fieldText(const Json& fields, const std::string& name) {
  const auto found = fields.find(name);
  if (found == fields.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

// Replaces containers that nest too deep by null and tells whether it did. The outermost value has
// depth 1, so with a limit of 2 {"a":{"b":1}} becomes {"a":null}. An empty container at the limit
// stays, as it holds nothing deeper. The explicit work list takes the place of recursion, which
// input nested thousands deep could drive out of stack.
bool boundNesting(Json& value, size_t limit) {
  bool cut = false;
  std::vector<std::pair<Json*, size_t>> work = {{&value, 1}};
  while (!work.empty()) {
    const auto [at, depth] = work.back();
    work.pop_back();
    if (!at->is_structured()) continue;
    if (depth >= limit) {
      if (!at->empty()) {
        *at = nullptr;
        cut = true;
      }
      continue;
    }
    for (auto& item : *at) work.emplace_back(&item, depth + 1);
  }
  return cut;
}

// Measures depth as boundNesting does, so a value that has been through it with the same limit
// gives false here.
bool nestsDeeperThan(const Json& value, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> work = {{&value, 1}};
  while (!work.empty()) {
    const auto [at, depth] = work.back();
    work.pop_back();
    if (!at->is_structured() || at->empty()) continue;
    if (depth >= limit) return true;
    for (const auto& item : *at) work.emplace_back(&item, depth + 1);
  }
  return false;
}

Scrubber::Scrubber(Identity identity) : identity_(std::move(identity)) {}

Scrubber::Scrubber(std::string home, std::string login)
    : identity_{{std::move(home)}, std::move(login)} {}

Scrubber Scrubber::forCurrentUser() { return Scrubber(currentIdentity()); }

std::string Scrubber::operator()(const std::string& text) const {
  return scrubText(text, identity_);
}

// Copies the value while scrubbing its strings and object keys, with a work list of source, target
// and depth instead of recursion. Numbers, booleans and nulls are copied as they are. Containers
// beyond kMaxJsonDepth, and those at it that are not empty, become null.
Json Scrubber::operator()(const Json& value) const {
  Json out;
  std::vector<std::tuple<const Json*, Json*, size_t>> work = {{&value, &out, 1}};
  while (!work.empty()) {
    const auto [from, to, depth] = work.back();
    work.pop_back();
    if (from->is_string()) {
      *to = (*this)(from->get_ref<const std::string&>());
    } else if (!from->is_structured()) {
      *to = *from;
    } else if (depth > kMaxJsonDepth || (depth == kMaxJsonDepth && !from->empty())) {
      *to = nullptr;
    } else if (from->is_array()) {
      *to = Json::array();
      // The array gets its full length before any element's address is taken: a later push_back
      // could move the elements and leave the pointers in `work` dangling.
      for (size_t i = 0; i < from->size(); ++i) to->push_back(nullptr);
      for (size_t i = 0; i < from->size(); ++i)
        work.emplace_back(&(*from)[i], &(*to)[i], depth + 1);
    } else {
      *to = Json::object();
      for (const auto& [key, item] : from->items()) {
        // Two keys can scrub to the same text and then share one target. Since the list works from
        // its end, the later key's whole subtree is finished before the earlier key overwrites it,
        // so no pointer into replaced data is left in `work`.
        work.emplace_back(&item, &(*to)[(*this)(key)], depth + 1);
      }
    }
  }
  return out;
}

// The order here is the order of the lines in detailsText and of the parts in multipartBody.
// multipartBody also uses the list to turn away custom fields that repeat one of these names.
const std::vector<std::string>& standardFields() {
  static const std::vector<std::string> names = {
      "prod",           "ver",       "build",  "guid",      "email", "comments", "pid",
      "exception_type", "report_id", "signal", "session_id"};
  return names;
}

// Puts the fields, the custom fields and the report into one readable text. A standard field
// without a value still gets its line, with nothing after the colon.
std::string detailsText(const Submission& submission) {
  std::string text;
  for (const auto& name : standardFields()) {
    text += name + ": " + fieldText(submission.fields, name) + "\n";
  }
  if (submission.fields.contains("custom") && submission.fields["custom"].is_object()) {
    for (const auto& [key, value] : submission.fields["custom"].items()) {
      text += key + ": " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
    }
  }
  for (const auto& file : submission.files) {
    if (file.field == "upload_file_report") text += "\n" + file.bytes;
  }
  return text;
}

bool carries(Attachments which, const FilePart& file) {
  switch (which) {
    case Attachments::kAll:
      return true;
    case Attachments::kWithoutMinidump:
      return file.field != "upload_file_minidump";
    case Attachments::kReportOnly:
      return file.field == "upload_file_report";
  }
  // Reached only by a value that is none of the enumerators; it then carries no file.
  return false;
}

// Writes the standard fields, then the custom ones, then the files that `which` lets through. A
// standard field is sent even when it is empty, so the receiver finds the same names in each body.
Body multipartBody(const Submission& submission, Attachments which) {
  // The boundary must not occur in the content, hence a fresh UUID for each body. Without one a
  // fixed text takes its place.
  const std::string boundary =
      "----zcr-" + lowerHex(platform::newUuidString().value_or("0123456789abcdef"));
  std::string body;
  // The line ends matter: each header line closes with CRLF, an empty line separates the headers
  // from the value, and the CRLF after the value belongs to the next boundary.
  auto part = [&](const std::string& name, const std::string& value,
                  const std::string* filename = nullptr, const std::string* type = nullptr) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename != nullptr) body += "; filename=\"" + *filename + "\"";
    body += "\r\n";
    if (type != nullptr) body += "Content-Type: " + *type + "\r\n";
    body += "\r\n" + value + "\r\n";
  };
  for (const auto& name : standardFields()) part(name, fieldText(submission.fields, name));
  if (submission.fields.contains("custom") && submission.fields["custom"].is_object()) {
    const auto& standard = standardFields();
    for (const auto& [key, value] : submission.fields["custom"].items()) {
      // A field name is a header parameter: quotes and line ends would end it early.
      if (key.empty() || key.find_first_of("\"\r\n") != std::string::npos) continue;
      // A custom field with a standard name would put a second part of that name into the form.
      if (std::find(standard.begin(), standard.end(), key) != standard.end()) continue;
      // Names with this prefix are those of the file parts, so a custom field may not pose as one;
      // rfind from position 0 tests the start of the key.
      if (key.rfind("upload_file_", 0) == 0) continue;
      part(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  for (const auto& file : submission.files) {
    if (!carries(which, file)) continue;
    part(file.field, file.bytes, &file.filename, &file.contentType);
  }
  // The two dashes after the boundary mark the end of the whole form.
  body += "--" + boundary + "--\r\n";
  return Body{"multipart/form-data; boundary=" + boundary, std::move(body), {}};
}

// The prefix goes before "/api/": with prefix "/sub" and project "42" the path is
// "/sub/api/42/envelope/".
std::string Dsn::envelopeUrl() const {
  return scheme + "://" + host + pathPrefix + "/api/" + project + "/envelope/";
}

// Splits the address into its parts, or gives nothing when it does not match as a whole. The last
// path component is the project and what precedes it the prefix, so "/sub/42" gives "/sub" and
// "42". A port stays part of the host. A second key after a colon is accepted but kept only in
// `text`.
std::optional<Dsn> parseDsn(const std::string& address) {
  static const std::regex re(
      R"(^(https?)://([A-Za-z0-9]+)(?::[A-Za-z0-9]*)?@([^/?#@]+)(/[^?#]*)?/([0-9A-Za-z_-]+)/?$)");
  std::smatch m;
  if (!std::regex_match(address, m, re)) return std::nullopt;
  Dsn dsn;
  dsn.scheme = m[1];
  dsn.publicKey = m[2];
  dsn.host = m[3];
  dsn.pathPrefix = m[4].matched ? m[4].str() : "";
  dsn.project = m[5];
  dsn.text = address;
  return dsn;
}

// Builds the event from the parsed report, with the submitted fields filling in what the report
// lacks. The id must be derived as in envelopeBody, whose header and feedback item refer to this
// event by it.
Json sentryEvent(const Submission& submission) {
  const Report& report = submission.report;
  const Json& fields = submission.fields;
  const std::string eventId = lowerHex(submission.id);
  Json event = {{"event_id", eventId}, {"platform", "native"}, {"level", "fatal"}};
  const auto when = fields.find("timestamp");
  if (when != fields.end() && when->is_number()) event["timestamp"] = *when;

  auto frameJson = [&](const Frame& frame) {
    Json out = {{"instruction_addr", hex16(frame.address)}};
    if (frame.image != "???") {
      std::string package = frame.image;
      for (const auto& image : report.images) {
        if (frame.address >= image.start && frame.address <= image.end) package = image.path;
      }
      out["package"] = package;
      if (!frame.symbol.empty() && frame.symbol != frame.image) out["function"] = frame.symbol;
    }
    if (!frame.file.empty()) {
      out["filename"] = frame.file;
      out["lineno"] = frame.line;
    }
    return out;
  };
  auto stacktrace = [&](const Thread& thread) {
    Json frames = Json::array();
    // Sentry lists the outermost frame first.
    for (auto it = thread.frames.rbegin(); it != thread.frames.rend(); ++it) {
      frames.push_back(frameJson(*it));
    }
    return Json{{"frames", frames}};
  };

  Json threads = Json::array();
  // The crashed thread is recognised below by its address, so the loop must go over report.threads
  // by reference; a copy would never compare equal.
  const Thread* crashed = report.crashedThread();
  for (const auto& thread : report.threads) {
    Json t = {{"id", thread.number}, {"crashed", &thread == crashed}};
    if (&thread == crashed) t["current"] = true;
    if (!thread.frames.empty()) t["stacktrace"] = stacktrace(thread);
    threads.push_back(t);
  }
  event["threads"] = {{"values", threads}};

  const std::string type =
      report.value("Exception Type").value_or(fieldText(fields, "exception_type"));
  std::string value = report.value("Exception Codes").value_or("");
  // A report without exception codes still gets a value, such as "Signal 11".
  if (value.empty()) value = "Signal " + fieldText(fields, "signal");
  Json exception = {{"type", type},
                    {"value", value},
                    {"mechanism", {{"type", "signalhandler"}, {"handled", false}}}};
  if (crashed != nullptr) {
    exception["thread_id"] = crashed->number;
    if (!crashed->frames.empty()) exception["stacktrace"] = stacktrace(*crashed);
  }
  const std::string signal = fieldText(fields, "signal");
  // At most three characters, all digits, is what keeps std::stoi from throwing; a signal given as
  // a name adds no number.
  if (!signal.empty() && signal.size() <= 3 &&
      signal.find_first_not_of("0123456789") == std::string::npos) {
    exception["mechanism"]["meta"] = {{"signal", {{"number", std::stoi(signal)}}}};
  }
  event["exception"] = {{"values", Json::array({exception})}};

  Json images = Json::array();
  // The record is preferred whenever it is there, even when it lists no images.
  if (submission.images) {
    for (const auto& image : *submission.images) {
      Json i = {{"type", "elf"},
                {"code_file", image.path},
                {"image_addr", hex16(image.base)},
                {"image_size", image.size}};
      if (!image.buildId.empty()) {
        i["code_id"] = lowerHex(image.buildId);
        i["debug_id"] = debugIdOf(image.buildId);
      }
      images.push_back(i);
    }
  } else {
    // Without the record only the report's 16 bytes of each build id and the gap to the next
    // image are known.
    for (const auto& image : report.images) {
      // The end address is part of the image, hence the added 1: 0x1000 to 0x1fff gives 4096. An
      // end before the start gives 0 instead of a wrapped unsigned difference.
      Json i = {{"type", "elf"},
                {"code_file", image.path},
                {"image_addr", hex16(image.start)},
                {"image_size", image.end >= image.start ? image.end - image.start + 1 : 0}};
      if (!image.uuid.empty()) i["debug_id"] = debugIdOf(lowerHex(image.uuid));
      images.push_back(i);
    }
  }
  event["debug_meta"] = {{"images", images}};

  // The machine that sends, which is the one that crashed: its kernel and its distribution.
  Json os = {{"name", "Linux"}};
  if (const auto release = platform::kernelRelease()) {
    os["version"] = *release;
    os["kernel_version"] = *release;
  }
  if (const auto distribution = platform::operatingSystemRelease()) {
    if (!distribution->id.empty()) os["distribution_name"] = distribution->id;
    if (!distribution->versionId.empty()) os["distribution_version"] = distribution->versionId;
    if (!distribution->prettyName.empty())
      os["distribution_pretty_name"] = distribution->prettyName;
  }
  if (const auto version = report.value("OS Version")) os["raw_description"] = *version;
  event["contexts"] = {{"os", os}, {"device", {{"arch", "x86_64"}}}};
  event["tags"] = {{"product", fieldText(fields, "prod")},
                   {"version", fieldText(fields, "ver")},
                   {"build", fieldText(fields, "build")}};
  const std::string version = fieldText(fields, "ver");
  // A release reads "product@version"; without a version none is set.
  if (!version.empty()) event["release"] = fieldText(fields, "prod") + "@" + version;
  Json user = Json::object();
  if (!fieldText(fields, "guid").empty()) user["id"] = fieldText(fields, "guid");
  if (!fieldText(fields, "email").empty()) user["email"] = fieldText(fields, "email");
  if (!user.empty()) event["user"] = user;
  Json extra = Json::object();
  if (fields.contains("custom") && fields["custom"].is_object()) extra = fields["custom"];
  // Set after the custom fields are copied, so these three replace custom entries of the same
  // name.
  extra["session_id"] = fieldText(fields, "session_id");
  extra["pid"] = fieldText(fields, "pid");
  extra["report_id"] = submission.id;
  event["extra"] = extra;
  return event;
}

// An envelope is a header line followed by items, each a header line, its payload and a line end.
// The event comes first, then the attachments that `which` admits, and a feedback item if the user
// left a comment.
Body envelopeBody(const Submission& submission, const Dsn& dsn, Attachments which,
                  const std::string& sentAt) {
  const std::string eventId = lowerHex(submission.id);
  std::string bytes =
      Json{{"event_id", eventId}, {"dsn", dsn.text}, {"sent_at", sentAt}}.dump() + "\n";
  auto item = [&](Json header, const std::string& payload) {
    // The length counts the payload without the line end after it, which lets a payload such as a
    // minidump contain line ends itself. The header is taken by value because it is changed here.
    header["length"] = payload.size();
    bytes += header.dump() + "\n" + payload + "\n";
  };
  // The `replace` handler puts a replacement character where text is not valid UTF-8; the default
  // one would throw and no body would be built.
  item({{"type", "event"}, {"content_type", "application/json"}},
       sentryEvent(submission).dump(-1, ' ', false, Json::error_handler_t::replace));
  for (const auto& file : submission.files) {
    if (!carries(which, file)) continue;
    Json header = {
        {"type", "attachment"}, {"filename", file.filename}, {"content_type", file.contentType}};
    // This type tells the server to process the file as a minidump rather than only store it.
    if (file.field == "upload_file_minidump") header["attachment_type"] = "event.minidump";
    item(header, file.bytes);
  }
  const std::string comment = fieldText(submission.fields, "comments");
  if (!comment.empty()) {
    Json feedback = {{"message", comment}, {"associated_event_id", eventId}};
    const std::string email = fieldText(submission.fields, "email");
    if (!email.empty()) feedback["contact_email"] = email;
    // The feedback is an event with an id of its own, tied to the crash by associated_event_id. If
    // no UUID can be made, the added "f" still keeps the two ids apart.
    const Json feedbackEvent = {
        {"event_id", lowerHex(platform::newUuidString().value_or(submission.id + "f"))},
        {"platform", "native"},
        {"level", "info"},
        {"contexts", {{"feedback", feedback}}}};
    item({{"type", "feedback"}, {"content_type", "application/json"}},
         feedbackEvent.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return Body{"application/x-sentry-envelope",
              std::move(bytes),
              {"X-Sentry-Auth: Sentry sentry_version=7, sentry_client=zelto-crash-reporter/1.0, "
               "sentry_key=" +
               dsn.publicKey}};
}

// Compresses in a single call and gives nothing when zlib fails. The zeroed stream selects zlib's
// own allocators, and adding 16 to the window bits of 15 asks for a gzip header and trailer
// instead of the zlib ones.
std::optional<std::string> gzip(const std::string& bytes) {
  z_stream stream{};
  // Level 6: level 9 takes nearly three times as long for about 6% fewer bytes.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives the largest possible output, so one deflate call with Z_FINISH has room to
  // end the stream.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&stream, Z_FINISH);
  const size_t produced = out.size() - stream.avail_out;
  deflateEnd(&stream);
  // Checked only after deflateEnd, so the compressor's memory is released on failure too.
  if (r != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace delivery
