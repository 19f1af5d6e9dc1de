// The consent dialog of the crash reporter application: one window per report, asking whether to
// send it. Runs on the calling thread and returns when the user answers or the wait ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crashreporter {

inline constexpr const char* kDialogDefaultTitle = "Crash Report";
// The catalogues' domain: <locale folder>/<language>/LC_MESSAGES/<domain>.mo.
inline constexpr const char* kDialogTextDomain = "zelto-crash-reporter";

// kSummary: the crash as a Sentry server reads it (threads, images, the fields), made from the
// report; only in an envelope.
enum class PartKind { kReport, kMinidump, kLog, kSummary };

// One part that goes with the report, as the server receives it.
struct DialogPart {
  PartKind kind = PartKind::kReport;
  std::string filename;
  uint64_t bytes = 0;
};

struct DialogRequest {
  std::string appName;           // the host's executable name: the window's class
  std::string bundleIdentifier;  // the host's; names its icon in the desktop's icon theme
  std::string title;             // the host's name for its dialog: the headline and the title;
                                 // blank: appName
  std::string message;           // the host's default description, plain text under the headline
  std::string iconPath;          // the host's icon; empty or unreadable: the theme's, else none
  bool commentField = false;     // dialog options bit 0: a comment field that holds the focus
  bool emailField = false;       // dialog options bit 1: an e-mail field
  std::string email;             // prefills the e-mail field
  std::string destination;       // the server's host name
  int64_t crashTime = 0;         // seconds since 1970; 0: not known
  // The text fields as sent, for the comment and e-mail the user has typed so far; empty: none.
  std::function<std::string(const std::string& comment, const std::string& email)> fieldsText;
  std::string details;            // exactly the report text that will be sent, under "Details"
  std::vector<DialogPart> parts;  // every part sent; the logs only go when the user ticks them
  // The summary's size for the comment and e-mail typed so far (it holds the e-mail); empty: as
  // its part says.
  std::function<uint64_t(const std::string& comment, const std::string& email)> summaryBytes;
  int scale = 1;             // 1, 2 or 3 (else 1); the desktop's own is taken when larger
  int waitSeconds = 600;     // how long the dialog waits for an answer (1 to 600, else 600)
  std::string localeFolder;  // the catalogues; empty: Resources/locale of the program's bundle
  int64_t now = 0;           // the time the dialog compares crashTime with; 0: the clock's
};

enum class DialogAnswer {
  kSend,
  kDontSend,   // the button, Escape or closing the window
  kNoAnswer,   // the wait ended
  kNoDisplay,  // no display could be opened: nothing was shown
};

struct DialogResult {
  DialogAnswer answer = DialogAnswer::kNoDisplay;
  bool remember = false;     // "_Remember my choice"
  std::string comment;       // empty without the comment field
  std::string email;         // the field's text; without the field, the request's e-mail
  bool includeLogs = false;  // false unless the request had logs and they were ticked
};

// Names of the window's widgets (their CSS ids too), for accessibility tools and tests.
inline constexpr const char* kDialogIconName = "zcr-icon";
inline constexpr const char* kDialogHeadlineName = "zcr-headline";
inline constexpr const char* kDialogMessageName = "zcr-message";
inline constexpr const char* kDialogDestinationName = "zcr-destination";
inline constexpr const char* kDialogTimeName = "zcr-time";
inline constexpr const char* kDialogCommentName = "zcr-comment";
inline constexpr const char* kDialogEmailName = "zcr-email";
inline constexpr const char* kDialogExpanderName = "zcr-expander";
inline constexpr const char* kDialogPartsName = "zcr-parts";
inline constexpr const char* kDialogDetailsName = "zcr-details";
inline constexpr const char* kDialogIncludeLogsName = "zcr-include-logs";
inline constexpr const char* kDialogRememberName = "zcr-remember";
inline constexpr const char* kDialogDontSendName = "zcr-dont-send";
inline constexpr const char* kDialogSendName = "zcr-send";

DialogResult runDialog(const DialogRequest& request);

}  // namespace crashreporter
