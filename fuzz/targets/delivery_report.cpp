// A report as the crash reporter reads it before sending, with the entry's fields (after a line
// "--fields--", JSON), the image record beside it (after a line "--images.json--") and a
// server's answer (after a line "--answer--"), stretches written out (zcrfuzz::stretched), so
// lines and nestings run far beyond the fuzzer's input length: the text and the fields are
// scrubbed, both bodies are built from whatever the files hold, the event must serialise, and
// the answer's id and Retry-After must read without fault.
#include <string>

#include "delivery/ImageRecord.h"
#include "delivery/Payload.h"
#include "delivery/Report.h"
#include "delivery/Sender.h"
#include "delivery/Upload.h"
#include "fuzz/FuzzTarget.h"

namespace {

std::string cutAt(std::string& input, const std::string& marker) {
  const size_t at = input.find(marker);
  if (at == std::string::npos) return {};
  std::string tail = input.substr(at + marker.size());
  input.resize(at);
  return tail;
}

}  // namespace

ZCR_FUZZ_TARGET(delivery_report) {
  std::string input = zcrfuzz::stretched(data, size);
  const std::string answer = cutAt(input, "\n--answer--\n");
  const std::string record = cutAt(input, "\n--images.json--\n");
  const std::string fieldsText = cutAt(input, "\n--fields--\n");

  static const delivery::Scrubber scrub("/home/fuzz", "fuzz");
  const std::string text = scrub(input);
  delivery::Submission submission;
  submission.id = "5934BB12-52CE-48F1-8BC5-2180B460F546";
  submission.report = delivery::parseReport(text);
  nlohmann::json fields = nlohmann::json::parse(fieldsText, nullptr, false);
  if (!fields.is_object()) fields = nlohmann::json::object();
  // As the crash reporter takes an entry: a deep one is set aside, its deep values cut.
  if (delivery::nestsDeeperThan(fields)) delivery::boundNesting(fields);
  submission.fields = scrub(fields);
  submission.fields["prod"] = "fuzz";
  submission.fields["signal"] = submission.report.value("Signal Number").value_or("");
  submission.fields["comments"] = "c";
  submission.files = {{"upload_file_report", "r.crash", "text/plain", text}};
  if (!record.empty()) submission.images = delivery::parseImageRecord(record);
  if (const auto process = submission.report.value("Process"))
    (void)delivery::processIdOf(*process);
  (void)delivery::sentryEvent(submission)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto dsn = delivery::parseDsn("http://key@127.0.0.1:1/1");
  (void)delivery::envelopeBody(submission, *dsn, delivery::Attachments::kAll, "t");
  (void)delivery::multipartBody(submission, delivery::Attachments::kAll);
  (void)delivery::serverIdOf(answer);
  (void)delivery::parseRetryAfter(answer.substr(0, 64), 0);
  return 0;
}
