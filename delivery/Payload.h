// What goes over the wire: the privacy-scrubbed text, the multipart form Breakpad-style servers
// take, the Sentry envelope, and gzip.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/ImageRecord.h"
#include "delivery/Report.h"
#include "delivery/Scrub.h"

namespace delivery {

// Deeper JSON than this is no value of ours: the fields, host values and records are a few levels
// deep, and nesting tens of thousands deep makes every recursive walk (copy, dump) overflow.
constexpr size_t kMaxJsonDepth = 32;

// Replaces every value nested deeper than `limit` (the outermost value is at depth 1) with null,
// without recursion; true when it did.
bool boundNesting(nlohmann::json& value, size_t limit = kMaxJsonDepth);
// Whether some value lies deeper than `limit`, without recursion.
bool nestsDeeperThan(const nlohmann::json& value, size_t limit = kMaxJsonDepth);

// The home folder becomes "~" and the login name "<user>" (the rule of delivery/Scrub.h), in
// what is sent.
class Scrubber {
 public:
  explicit Scrubber(Identity identity);
  Scrubber(std::string home, std::string login);
  static Scrubber forCurrentUser();
  std::string operator()(const std::string& text) const;
  // Every string inside, keys included, without recursion; values nested deeper than
  // kMaxJsonDepth become null.
  nlohmann::json operator()(const nlohmann::json& value) const;
  const Identity& identity() const { return identity_; }

 private:
  Identity identity_;
};

struct FilePart {
  std::string field;     // "upload_file_report", "upload_file_minidump", "upload_file_log"
  std::string filename;  // shown to the server
  std::string contentType;
  std::string bytes;
};

// Everything one upload carries, already scrubbed.
struct Submission {
  std::string id;                                 // the report id (a UUID)
  nlohmann::json fields;                          // text fields; "custom" holds the custom data
  std::vector<FilePart> files;                    // the report first
  Report report;                                  // parsed from the scrubbed text
  std::optional<std::vector<ImageFacts>> images;  // from the image record
};

// The standard text fields, in the order they are sent.
const std::vector<std::string>& standardFields();

// The text "Details" shows: exactly what is sent (the fields, then the report text).
std::string detailsText(const Submission& submission);

struct Body {
  std::string contentType;
  std::string bytes;
  std::vector<std::string> headers;  // extra "Name: value" lines
};

// Which files a body carries: all, all but the minidump, or the report alone (what a server that
// found the upload too large is sent next).
enum class Attachments { kAll, kWithoutMinidump, kReportOnly };
bool carries(Attachments which, const FilePart& file);

// multipart/form-data; the custom data as one field per key (a key naming a standard field is
// left out), then the files `which` keeps.
Body multipartBody(const Submission& submission, Attachments which);

struct Dsn {
  std::string scheme, publicKey, host, pathPrefix, project;  // host includes any port
  std::string envelopeUrl() const;
  std::string text;
};
// A Sentry DSN: "<scheme>://<key>@<host>[:port]/[path/]<project>"; nothing for other addresses.
std::optional<Dsn> parseDsn(const std::string& address);

// The envelope: the event built from the report, the report text as an attachment, logs and the
// minidump as attachments (those `which` keeps), and the comment as a feedback item.
Body envelopeBody(const Submission& submission, const Dsn& dsn, Attachments which,
                  const std::string& sentAt);
// The event alone (also for tests).
nlohmann::json sentryEvent(const Submission& submission);

std::optional<std::string> gzip(const std::string& bytes);

}  // namespace delivery
