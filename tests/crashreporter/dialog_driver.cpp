// Shows the consent dialog for a request read from a JSON file and prints the answer as JSON.
// With --describe <path>, once the window is on screen it also writes what the window shows
// (title, texts, fields, parts, focus, scale, size, accessible names) to <path>, so tests know
// when to type and can compare the window with the request; a SIGUSR1 writes it again to
// <path>.now. With --repeat N it shows the dialog N times in one process, as a crash reporter
// with several reports does, and prints one answer per line; the k-th window is described in
// <path>.k from the second on.
//
//   dialog_driver <request.json> [--describe <path>] [--repeat N]
#include <clocale>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <glib-unix.h>

#include "tests/crashreporter/DialogDescription.h"

namespace {

using namespace zcrtest;

const char* answerName(DialogAnswer answer) {
  switch (answer) {
    case DialogAnswer::kSend:
      return "send";
    case DialogAnswer::kDontSend:
      return "dontSend";
    case DialogAnswer::kNoAnswer:
      return "noAnswer";
    case DialogAnswer::kNoDisplay:
      return "noDisplay";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: dialog_driver <request.json> [--describe <path>]\n";
    return 2;
  }
  std::string describeFirst;
  int repeat = 1;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--describe") describeFirst = argv[i + 1];
    if (std::string(argv[i]) == "--repeat") repeat = std::stoi(argv[i + 1]);
  }
  std::ifstream in(argv[1]);
  json r = json::parse(in);
  DialogRequest request;
  request.appName = r.value("appName", "");
  request.bundleIdentifier = r.value("bundleIdentifier", "");
  request.destination = r.value("destination", "");
  request.crashTime = r.value("crashTime", int64_t{0});
  request.now = r.value("now", int64_t{0});
  request.localeFolder = r.value("localeFolder", "");
  for (const auto& part : r.value("parts", json::array())) {
    const std::string kind = part.value("kind", "report");
    request.parts.push_back(DialogPart{kind == "minidump"  ? PartKind::kMinidump
                                       : kind == "log"     ? PartKind::kLog
                                       : kind == "summary" ? PartKind::kSummary
                                                           : PartKind::kReport,
                                       part.value("filename", ""),
                                       part.value("bytes", uint64_t{0})});
  }
  // The fields as the flow writes them: the request's, then the typed comment and e-mail.
  if (r.contains("fields")) {
    request.fieldsText = [fields = r.value("fields", "")](const std::string& comment,
                                                          const std::string& email) {
      return fields + "email: " + email + "\ncomments: " + comment + "\n";
    };
  }
  request.title = r.value("title", "");
  request.message = r.value("message", "");
  request.iconPath = r.value("iconPath", "");
  request.commentField = r.value("commentField", false);
  request.emailField = r.value("emailField", false);
  request.email = r.value("email", "");
  request.details = r.value("details", "");
  request.scale = r.value("scale", 1);
  request.waitSeconds = r.value("waitSeconds", 600);
  if (!describeFirst.empty()) g_unix_signal_add(SIGUSR1, describeAgain, nullptr);
  for (int k = 1; k <= repeat; ++k) {
    if (!describeFirst.empty()) {
      describePath = k == 1 ? describeFirst : describeFirst + "." + std::to_string(k);
      g_timeout_add(20, watchForWindow, nullptr);
    }
    DialogResult result = runDialog(request);
    json out = {{"answer", answerName(result.answer)}, {"remember", result.remember},
                {"comment", result.comment},           {"email", result.email},
                {"includeLogs", result.includeLogs},   {"locale", setlocale(LC_ALL, nullptr)}};
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
