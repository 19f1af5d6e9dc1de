// An upload read into a crash: the multipart form's fields and files, or a Sentry envelope's
// event, attachments and feedback. Everything here is outside input: sizes are bounded by the
// caller, names are kept only as text, and anything that does not parse is refused whole.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/Storage.h"

namespace collector {

struct UploadFile {
  std::string kind;  // "report", "minidump", "log", "attachment"
  std::string name;
  std::string contentType;
  std::string bytes;
};

struct Upload {
  NewCrash crash;  // without files: they are stored by the caller
  std::vector<UploadFile> files;
  std::optional<std::string> imageRecord;  // {"images":[...]} from an envelope's debug_meta
};

// A form part as the HTTP layer hands it over.
struct FormPart {
  std::string name;
  std::string filename;  // "" for a text field
  std::string contentType;
  std::string bytes;
};

// The items of an envelope: its header line, then per item a header line (an object with a
// "type") and a payload of the header's length (or up to the next line end when it gives none).
// False when the body is no such envelope.
bool splitEnvelope(const std::string& body, nlohmann::json& header,
                   std::vector<std::pair<nlohmann::json, std::string>>& items);

// The report id in the form both routes share: lower-case hex without dashes; "" when the text
// is no such id (1 to 64 hex digits once dashes are gone).
std::string normalisedReportId(const std::string& text);

// nullopt with `problem` set when the form is no crash upload (no report and no minidump).
std::optional<Upload> formUpload(const std::vector<FormPart>& parts, std::string& problem);
// nullopt with `problem` set when the body is no envelope or carries no event.
std::optional<Upload> envelopeUpload(const std::string& body, const std::string& project,
                                     std::string& problem);

// The answer each route gives for a stored crash (the same for a resend).
std::string formAnswer(const std::string& reportId);
std::string envelopeAnswer(const std::string& reportId);

}  // namespace collector
