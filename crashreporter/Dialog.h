// The consent dialog of the crash reporter application: one window per report, asking whether to
// send it. Runs on the calling thread and returns when the user answers or the wait ends.
#pragma once

#include <optional>
#include <string>

namespace crashreporter {

inline constexpr const char* kDialogDefaultTitle = "Crash Report";

struct DialogRequest {
  std::string title;          // the host's dialog name; blank: kDialogDefaultTitle
  std::string message;        // the host's default description; blank: one naming the title
  std::string iconPath;       // the host's icon; empty or unreadable: no icon
  bool commentField = false;  // dialog options bit 0: a comment field that holds the focus
  bool emailField = false;    // dialog options bit 1: an e-mail field
  std::string email;          // prefills the e-mail field
  std::string details;        // exactly the text that will be sent, shown under "Details"
  bool offerLogs = false;     // show "Include diagnostic logs" (off by default)
  int scale = 1;              // 1, 2 or 3 (else 1): scales the window and its text
  int waitSeconds = 600;      // how long the dialog waits for an answer (1 to 600, else 600)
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
  bool includeLogs = false;  // false unless offered and ticked
};

// Names of the window's widgets (their CSS ids too), for accessibility tools and tests.
inline constexpr const char* kDialogIconName = "zcr-icon";
inline constexpr const char* kDialogMessageName = "zcr-message";
inline constexpr const char* kDialogCommentName = "zcr-comment";
inline constexpr const char* kDialogEmailName = "zcr-email";
inline constexpr const char* kDialogDetailsName = "zcr-details";
inline constexpr const char* kDialogIncludeLogsName = "zcr-include-logs";
inline constexpr const char* kDialogRememberName = "zcr-remember";
inline constexpr const char* kDialogDontSendName = "zcr-dont-send";
inline constexpr const char* kDialogSendName = "zcr-send";

DialogResult runDialog(const DialogRequest& request);

}  // namespace crashreporter
