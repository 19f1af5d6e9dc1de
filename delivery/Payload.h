// What goes over the wire: the privacy-scrubbed text, the multipart form Breakpad-style servers
// take, the Sentry envelope, and gzip.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/ImageRecord.h"
#include "delivery/Report.h"

namespace delivery {

// The home folder becomes "~" and the login name "<user>" (as a whole word), in what is sent.
class Scrubber {
 public:
  Scrubber(std::string home, std::string login);
  static Scrubber forCurrentUser();
  std::string operator()(const std::string& text) const;
  nlohmann::json operator()(const nlohmann::json& value) const;  // every string inside

 private:
  std::string home_, login_;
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

// multipart/form-data; the custom data as one field per key (a key naming a standard field is
// left out). `withAttachments` false keeps only the text fields and the report.
Body multipartBody(const Submission& submission, bool withAttachments);

struct Dsn {
  std::string scheme, publicKey, host, pathPrefix, project;  // host includes any port
  std::string envelopeUrl() const;
  std::string text;
};
// A Sentry DSN: "<scheme>://<key>@<host>[:port]/[path/]<project>"; nothing for other addresses.
std::optional<Dsn> parseDsn(const std::string& address);

// The envelope: the event built from the report, the report text as an attachment, logs and the
// minidump as attachments, and the comment as a feedback item. `withAttachments` false drops
// the attachments.
Body envelopeBody(const Submission& submission, const Dsn& dsn, bool withAttachments,
                  const std::string& sentAt);
// The event alone (also for tests).
nlohmann::json sentryEvent(const Submission& submission);

std::optional<std::string> gzip(const std::string& bytes);

}  // namespace delivery
