// A report as the crash reporter reads it before sending, with the image record beside it
// (after a line "--images.json--", if there is one) and a server's answer (after a line
// "--answer--"): both bodies are built from whatever the files hold, the event must serialise,
// and the answer's id and Retry-After must read without fault.
#include <fstream>
#include <string>

#include "delivery/ImageRecord.h"
#include "delivery/Payload.h"
#include "delivery/Report.h"
#include "delivery/Sender.h"
#include "delivery/Upload.h"
#include "fuzz/FuzzTarget.h"

ZCR_FUZZ_TARGET(delivery_report) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string answer;
  static const std::string kAnswer = "\n--answer--\n";
  if (const size_t at = input.find(kAnswer); at != std::string::npos) {
    answer = input.substr(at + kAnswer.size());
    input.resize(at);
  }
  std::string record;
  static const std::string kRecord = "\n--images.json--\n";
  if (const size_t at = input.find(kRecord); at != std::string::npos) {
    record = input.substr(at + kRecord.size());
    input.resize(at);
  }

  delivery::Submission submission;
  submission.id = "5934BB12-52CE-48F1-8BC5-2180B460F546";
  submission.report = delivery::parseReport(input);
  submission.fields = {{"prod", "fuzz"},
                       {"signal", submission.report.value("Signal Number").value_or("")},
                       {"comments", "c"},
                       {"custom", {{"k", "v"}}}};
  submission.files = {{"upload_file_report", "r.crash", "text/plain", input}};
  if (!record.empty()) {
    static const std::string path = zcrfuzz::scratchFolder("delivery_report") + "/r.images.json";
    std::ofstream(path, std::ios::trunc | std::ios::binary) << record;
    submission.images = delivery::readImageRecord(path);
  }
  if (const auto process = submission.report.value("Process"))
    (void)delivery::processIdOf(*process);
  (void)delivery::sentryEvent(submission)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto dsn = delivery::parseDsn("http://key@127.0.0.1:1/1");
  (void)delivery::envelopeBody(submission, *dsn, true, "t");
  (void)delivery::multipartBody(submission, true);
  (void)delivery::serverIdOf(answer);
  (void)delivery::parseRetryAfter(answer.substr(0, 64), 0);
  return 0;
}
