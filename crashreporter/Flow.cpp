// The crash reporter's flow.
#include "crashreporter/Flow.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <type_traits>

#include "crashreporter/DialogContent.h"
#include "delivery/Consent.h"
#include "delivery/Preferences.h"
#include "delivery/Queue.h"
#include "delivery/QueueScan.h"
#include "delivery/Sender.h"
#include "platform/process/Process.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/FileLock.h"
#include "platform/storage/Files.h"
#include "platform/storage/HostSettings.h"

namespace crashreporter {

using Json = nlohmann::json;

namespace {

// The log callback is optional: calling an empty std::function would throw, so every progress line
// goes through this check.
void say(const FlowOptions& options, const std::string& line) {
  if (options.log) options.log(line);
}

// Ends an entry without sending it. The state is looked at again inside the update, so an entry
// that has left "pending" since handleEntry read it keeps its state and its lastResult.
void markState(const std::string& path, const std::string& state, const std::string& why) {
  delivery::updateEntry(path, [&](Json& e) {
    if (e.value("state", "") != "pending") return false;
    e["state"] = state;
    e["lastResult"] = why;
    return true;
  });
}

// Logvane gathers the crashed process's debug logs into the entry; a failure still sends.
void gatherLogs(const std::string& entry, const FlowOptions& options) {
  if (options.logvane.empty() || !platform::isRegularFile(options.logvane)) {
    say(options, "no Logvane: the report goes without logs");
    return;
  }
  int error = 0;
  const auto task = platform::Task::launch(options.logvane, {"--entry", entry}, error);
  if (!task) return;
  // At worst this holds up the report for about 65 seconds: 60 for the work, then 5 for the
  // process to end after terminate. FlowOptions::timeScale does not shorten these waits.
  if (!task->waitUntilExit(std::chrono::seconds(60))) {
    task->terminate();
    task->waitUntilExit(std::chrono::seconds(5));
    say(options, "Logvane did not finish: the report goes without logs");
  }
}

// The host's values as the daemon wrote them; one of another type reads as its default.
template <typename T>
T hostValue(const Json& host, const char* key, T fallback) {
  // On a value that is no JSON object find gives end(), so a malformed "host" yields the fallbacks
  // too.
  const auto found = host.find(key);
  if (found == host.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return found->is_string() ? found->get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return found->is_boolean() ? found->get<bool>() : fallback;
  } else {
    // Only whole numbers count: 2 is taken, while 2.0 or "2" gives the fallback.
    return found->is_number_integer() ? found->get<T>() : fallback;
  }
}
std::string hostText(const Json& host, const char* key) {
  return hostValue<std::string>(host, key, std::string());
}

// The path of the mark of the entry in hand, for the signal handler that removes it.
char gMark[PATH_MAX];
std::atomic<bool> gMarkSet{false};

std::string markPathOf(const std::string& entry) {
  return platform::deletingLastPathComponent(entry) + "/." + platform::lastPathComponent(entry) +
         ".attempt";
}

// The mark while a run works on an entry: made (and flushed to the disk) at the start, removed
// at every end of the work.
class AttemptMark {
 public:
  explicit AttemptMark(const std::string& entry) : path_(markPathOf(entry)) {
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      platform::writeAll(fd, pid);
      ::fsync(fd);
      ::close(fd);
    }
    if (path_.size() < sizeof gMark) {
      std::memcpy(gMark, path_.c_str(), path_.size() + 1);
      gMarkSet = true;
    }
  }
  ~AttemptMark() {
    gMarkSet = false;
    ::unlink(path_.c_str());
  }
  AttemptMark(const AttemptMark&) = delete;
  AttemptMark& operator=(const AttemptMark&) = delete;

 private:
  std::string path_;
};

// A mark an earlier run left: counted in the entry, which is set aside at the bound. True when
// it was.
bool setAsideAfterInterruptedRuns(const std::string& path, const FlowOptions& options) {
  const std::string mark = markPathOf(path);
  if (!platform::pathExists(mark)) return false;
  bool failed = false;
  delivery::updateEntry(path, [&](Json& e) {
    const auto found = e.find("interruptedRuns");
    const int runs = (found != e.end() && found->is_number_integer() ? found->get<int>() : 0) + 1;
    e["interruptedRuns"] = runs;
    if (runs >= kMaxInterruptedRuns && e.value("state", "") == "pending") {
      e["state"] = "failed";
      e["lastResult"] =
          "the crash reporter ended " + std::to_string(runs) + " times while it handled this entry";
      failed = true;
    }
    return true;
  });
  ::unlink(mark.c_str());
  say(options, failed ? "set aside after interrupted runs: " + path
                      : "an earlier run ended inside: " + path);
  return failed;
}

}  // namespace

void dropAttemptMark() {
  if (gMarkSet.load()) ::unlink(gMark);
}

EntryOutcome handleEntry(const std::string& path, const FlowOptions& options) {
  const auto entry = delivery::readEntry(path);
  if (!entry || entry->value("state", "") != "pending") {
    ::unlink(markPathOf(path).c_str());  // a mark outlives nothing but pending work
    return EntryOutcome::kSkipped;
  }
  if (delivery::setAsideIfTooDeep(path, *entry)) return EntryOutcome::kFailed;
  if (setAsideAfterInterruptedRuns(path, options)) return EntryOutcome::kFailed;
  const AttemptMark mark(path);
  // Logs gathered for a dialog that got no answer (this program ended meanwhile) go only with
  // the user's tick.
  if (!hostValue(*entry, "includeLogs", false)) dropGatheredLogs(path);
  const Json host = entry->value("host", Json::object());
  const auto list = delivery::readPreferences();
  const auto keys =
      delivery::productKeys(list, hostText(host, "appName"), hostText(host, "appVersion"),
                            hostText(host, "productVersion"), hostText(host, "productBuild"));
  delivery::ConsentInputs in;
  in.sendPreference = delivery::integerPreference(list, "always_never_send");
  in.suppressCrash = delivery::integerPreference(list, keys.suppressCrash);
  in.dialogShown = delivery::integerPreference(list, keys.dialogShown);
  in.dialogAnswer = delivery::integerPreference(list, keys.dialogAnswer);
  in.showOnlyOnce = hostValue(host, "showOnlyOnce", false);
  in.terminationReport = entry->value("kind", "termination") != "fault";
  in.dialogForSignals = hostValue(host, "dialogForSignals", true);
  in.displayPresent = options.display ? options.display() : delivery::displayPresent();

  // The address the daemon chose while the host ran, else this program's own choice.
  const auto chosen = host.find("uploadAddress");
  const std::string uploadAddress = chosen != host.end() && chosen->is_string()
                                        ? chosen->get<std::string>()
                                        : options.uploadAddress;

  const delivery::Consent consent = delivery::decideConsent(in);
  if (consent == delivery::Consent::kAsk && uploadAddress.empty()) {
    // Nowhere to send: asking would offer a Send that cannot happen.
    say(options, "no upload address: kept without asking: " + path);
    markState(path, "kept", "no upload address");
    return EntryOutcome::kKept;
  }
  if (consent == delivery::Consent::kKeep) {
    markState(path, "kept", "the user's choice keeps it");
    return EntryOutcome::kKept;
  }
  if (consent == delivery::Consent::kWait) {
    say(options, "waiting for consent: " + path);
    return EntryOutcome::kWaiting;
  }
  if (consent == delivery::Consent::kAsk) {
    // The logs are gathered first, so the dialog offers them only when there are some and shows
    // them as they would go; they stay behind unless the user ticks them.
    gatherLogs(path, options);
    const auto gathered = delivery::readEntry(path);
    const auto submission = gathered ? delivery::submissionFor(
                                           *gathered, delivery::Scrubber::forCurrentUser())
                                     : std::nullopt;
    if (!submission) {
      markState(path, "failed", "report unreadable, or not in the report folders");
      return EntryOutcome::kFailed;
    }
    DialogRequest request;
    request.title = hostText(host, "title");
    request.message = hostText(host, "message");
    request.iconPath = hostText(host, "icon");
    const int dialogOptions = hostValue(host, "dialogOptions", 0);
    request.commentField = (dialogOptions & 1) != 0;
    request.emailField = (dialogOptions & 2) != 0;
    request.email = hostText(host, "email");
    describeSubmission(request, *gathered, *submission, options.uploadAddress);
    request.scale = hostValue(host, "scale", 1);
    if (request.scale < 1 || request.scale > 3) request.scale = 1;
    request.waitSeconds = hostValue(host, "waitSeconds", 600);
    const DialogResult answer = options.ask(request);
    if (answer.answer != DialogAnswer::kSend || !answer.includeLogs) dropGatheredLogs(path);
    if (answer.answer == DialogAnswer::kNoAnswer || answer.answer == DialogAnswer::kNoDisplay) {
      say(options, "no answer: asked again at the next start");
      return EntryOutcome::kWaiting;
    }
    const bool send = answer.answer == DialogAnswer::kSend;
    delivery::changePreferences([&](platform::plist::Dictionary& prefs) {
      if (answer.remember)
        prefs.insert_or_assign("always_never_send", platform::plist::Value(send ? 1 : 2));
      if (in.showOnlyOnce) {
        prefs.insert_or_assign(keys.dialogShown, platform::plist::Value(1));
        prefs.insert_or_assign(keys.dialogAnswer, platform::plist::Value(send ? 1 : 2));
      }
      return answer.remember || in.showOnlyOnce;
    });
    if (!send) {
      markState(path, "kept", "Don't Send");
      return EntryOutcome::kKept;
    }
    delivery::updateEntry(path, [&](Json& e) {
      e["fields"]["comments"] = answer.comment;
      if (request.emailField) e["fields"]["email"] = answer.email;
      e["includeLogs"] = answer.includeLogs;
      return true;
    });
  }
  delivery::SendOptions send;
  send.uploadAddress = uploadAddress;
  send.timeScale = options.timeScale;
  send.log = options.log;
  switch (delivery::sendEntry(path, send)) {
    case delivery::SendOutcome::kSent:
      return EntryOutcome::kSent;
    case delivery::SendOutcome::kFailed:
      return EntryOutcome::kFailed;
    case delivery::SendOutcome::kKept:
      return EntryOutcome::kKept;
    case delivery::SendOutcome::kPending:
      break;
  }
  return EntryOutcome::kPending;
}

int runQueue(const std::vector<std::string>& named, const FlowOptions& options) {
  const std::string folder = delivery::queueFolder();
  std::vector<std::string> entries;
  for (const auto& path : named) {
    // Only entries of the queue itself: a path from the command line names nothing else.
    const std::string name = platform::lastPathComponent(path);
    if (platform::deletingLastPathComponent(path) != folder || name.empty() || name[0] == '.' ||
        name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) {
      say(options, "not an entry of the queue: " + path);
      continue;
    }
    entries.push_back(path);
  }
  // Reports a host left with no entry (its daemon ended with it, or could not write one).
  delivery::queueUnqueuedReportsFor(options.crashReporter, delivery::nowSeconds());
  std::set<std::string> done;
  for (;;) {
    {
      auto lock = platform::FileLock::tryLock(delivery::sendLockPath(options.crashReporter));
      if (!lock.locked()) return 0;  // the sending instance rescans before it ends
      for (;;) {
        std::vector<std::string> work;
        for (const auto& path : entries) {
          if (!done.count(path)) work.push_back(path);
        }
        const auto due = delivery::dueEntries(delivery::nowSeconds(), options.crashReporter);
        for (const auto& path : due) {
          if (!done.count(path)) work.push_back(path);
        }
        if (work.empty()) break;
        for (const auto& path : work) {
          if (done.insert(path).second) handleEntry(path, options);
        }
      }
    }
    // An entry queued after the last scan by a crash reporter that found the lock held.
    bool more = false;
    for (const auto& path : delivery::dueEntries(delivery::nowSeconds(), options.crashReporter)) {
      if (!done.count(path)) more = true;
    }
    if (!more) return 0;
  }
}

FlowOptions optionsFromFramework() {
  FlowOptions options;
  const auto framework = platform::Bundle::ownFramework("com.zelto.ZeltoCrashReporter");
  // No host application here: the environment, then the framework.
  if (const auto chosen = platform::resolveSetting(platform::kUploadAddressSetting, nullptr,
                                                   framework ? &*framework : nullptr))
    options.uploadAddress = chosen->value;
  if (framework) {
    options.logvane = framework->path() + "/Versions/A/Logvane.app/Contents/MacOS/Logvane";
  }
  options.crashReporter =
      platform::executablePathOf(platform::currentProcessId()).value_or(std::string());
  if (const char* scale = std::getenv("ZCR_DELIVERY_TIME_SCALE")) {
    const double value = std::atof(scale);
    if (value >= 1) options.timeScale = value;
  }
  return options;
}

}  // namespace crashreporter
