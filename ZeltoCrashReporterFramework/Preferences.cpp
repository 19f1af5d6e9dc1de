// The preference list and domain, the product preference with its throttle and switch, the
// workflow overrides and the user's report send preference.
//
// The list is written 0600 (it holds the user's id) and, when a process running as root writes
// into another user's Preferences folder, the file goes to that folder's owner so the user's own
// programs can still write it. A stored value of an unexpected kind counts as absent.
#include "ZeltoCrashReporterFramework/Preferences.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "logging/CRLogger.h"
#include "platform/storage/Files.h"
#include "platform/storage/Permissions.h"
#include "platform/system/User.h"
#include "platform/text/Uuid.h"
#include "utilities/source/Text.h"

using platform::plist::Dictionary;
using platform::plist::Value;

namespace {

constexpr const char* kPlistName = "com.zelto.crashreporter.plist";
constexpr const char* kUserLevelSetting = "User-level-client-setting";
constexpr const char* kPVBLevelSetting = "PVB-level-client-setting";
constexpr const char* kAlwaysNeverSend = "always_never_send";
// Fields are split at '_': the second is the product switch ("0" means off) and the third the
// throttle percentage. With this default the product is on, and 100 lets every bucket through,
// since ThrottleBucket gives 100 at most.
constexpr const char* kDefaultProductPreference = "0_1_100";

// The limits are tested before the cast, because converting a floating value outside the target
// range is undefined. NaN passes both tests, so callers must sort it out first, as numberValue
// does.
int32_t clampToInt32(long double v) {
  if (v >= static_cast<long double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<long double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The leading integer of a text: leading blanks skipped, an optional sign, then digits; no digits
// gives 0; values beyond 32 bits saturate.
int32_t leadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
    ++i;
  bool negative = false;
  // A single sign is consumed here, so "-5abc" gives -5, while "- 5" gives 0 because the blank
  // after the sign ends the digits.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping just past 2^32 keeps the 64-bit product from overflowing on long digit runs, and
    // the clamp still sees a value out of range: "99999999999" stops at 9999999999 and returns
    // 2147483647.
    if (value > int64_t(1) << 32) break;
  }
  return clampToInt32(static_cast<long double>(negative ? -value : value));
}

// A stored number as a 32-bit integer; texts and other kinds give nothing.
std::optional<int32_t> numberValue(const Value& value) {
  // A signed integer is narrowed by the cast, while the unsigned and real kinds below saturate at
  // the 32-bit limits.
  if (const int64_t* i = value.integer()) return static_cast<int32_t>(*i);
  if (const auto* u = std::get_if<platform::plist::Unsigned>(&value.v))
    return clampToInt32(static_cast<long double>(u->value));
  if (const double* d = value.real()) {
    // Only NaN differs from itself; it must leave here, as clampToInt32 would pass it on to an
    // undefined cast.
    if (*d != *d) return 0;
    return clampToInt32(static_cast<long double>(*d));
  }
  if (const bool* b = value.boolean()) return *b ? 1 : 0;
  return std::nullopt;
}

// A record read by integer conversion: numbers, and texts by their leading integer. Containers,
// data and dates have no integer value and count as absent.
std::optional<int32_t> integerConversion(const Value& value) {
  // The override records are read this way, so a text "0" works like the number 0.
  // GetCRReportSendPreference uses numberValue alone, and there a text counts as 0 whatever it
  // says.
  if (auto n = numberValue(value)) return n;
  if (const std::string* s = value.string()) return leadingInteger(*s);
  return std::nullopt;
}

// Falls back only when the product version is absent; an empty one stays empty in ProductKey and
// lastCrashKey. The dialog parts below treat the empty text differently, so the two pairs can't be
// swapped without changing key names already stored in users' lists.
std::string versionPart() {
  return zeltoProductVersion ? *zeltoProductVersion : textOf(sApplicationVersion);
}
std::string buildPart() { return zeltoProductBuild ? *zeltoProductBuild : "unspecified"; }

// The version and build of the per-version dialog keys: an empty product version stands for the
// bundle version, an empty or absent build for "unspecified", as the daemon and the crash
// reporter, which read these keys, name them (an absent build reaches them as the empty text).
std::string dialogVersionPart() {
  return zeltoProductVersion && zeltoProductVersion->empty() ? textOf(sApplicationVersion)
                                                             : textOf(zeltoProductVersion);
}
std::string dialogBuildPart() {
  return !zeltoProductBuild || zeltoProductBuild->empty() ? std::string("unspecified")
                                                          : *zeltoProductBuild;
}

// The presence of this key marks a version and build as already seeded. With the name "App",
// version "2.1" and no build it is "lastCrash_App_2.1_unspecified".
std::string lastCrashKey() {
  return "lastCrash_" + textOf(sApplicationName) + "_" + versionPart() + "_" + buildPart();
}

// The value under `key` at the top of `list`, or null.
const Value* valueIn(const Dictionary& list, const std::string& key) {
  // The pointer leads into `list` itself, so it must not be used once that entry is erased or the
  // list is gone.
  const auto found = list.find(key);
  return found == list.end() ? nullptr : &found->second;
}

// The running product's preference text from a "productPreferences" value, when every level has
// the expected kind.
std::optional<std::string> productPreferenceText(const Value* record) {
  if (!record) return std::nullopt;
  const Dictionary* prefs = record->dictionary();
  if (prefs == nullptr) return std::nullopt;
  // The product key is used twice: it names the product's entry, and inside that entry it names
  // the preference text. SeedProductPreference and the fetch's saveReplies write the same shape.
  const std::string key = ProductKey();
  auto entry = prefs->find(key);
  if (entry == prefs->end() || entry->second.dictionary() == nullptr) return std::nullopt;
  const Dictionary& fields = *entry->second.dictionary();
  auto text = fields.find(key);
  if (text == fields.end() || text->second.string() == nullptr) return std::nullopt;
  return *text->second.string();
}

std::string formatDouble(double value) {
  char buffer[64];
  // "%f" prints six decimals, so bucket 42 is logged as "42.000000".
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

bool savePlistChecked(const std::optional<std::string>& bytes) {
  if (!bytes) return false;
  const std::string path = GetZCRPlistPath();
  // Tested before anything is created or written, so a refused save leaves the disk as it was.
  if (platform::isSymbolicLink(path)) return false;
  const std::string folder = platform::deletingLastPathComponent(path);
  // A fresh home has no Preferences folder yet; the first save makes it. Folders a root process
  // makes inside another user's home go to that user (createDirectories sees to it), like the
  // file.
  if (!platform::createDirectories(folder)) return false;
  if (!platform::writeFileAtomically(path, *bytes, 0600)) return false;
  // Stays empty unless a root process writes into a folder owned by someone else; then that
  // folder's owner is handed to the last step.
  std::optional<platform::Owner> owner;
  if (platform::effectiveUserIsRoot()) {
    auto folderOwner = platform::ownerOf(folder);
    if (folderOwner && folderOwner->uid != 0) owner = folderOwner;
  }
  // Owner and mode are settled after the write, because the atomic write puts a new file in place.
  // A failure here also makes the save count as failed, though the new bytes are already written.
  return platform::secureRegularFile(path, 0600, owner);
}

}  // namespace

// The reads, the saves, the existence test and the lock name all take their path from here, so
// they agree on one location.
std::string GetZCRPlistPath() {
  return platform::expandTilde(userLibraryFolder() + "/Preferences/" + kPlistName);
}

namespace {
// The lock is a file of its own because each save replaces the list: a lock held on the list
// itself would stay with the replaced file. The folder is made first, since a fresh home may have
// none to hold the lock file.
std::string lockPathBesideList() {
  const std::string path = GetZCRPlistPath();
  (void)platform::createDirectories(platform::deletingLastPathComponent(path));
  return path + ".lock";
}
}  // namespace

PreferenceListLock::PreferenceListLock()
    : lock_(platform::FileLock::lockWithin(lockPathBesideList(), kPreferenceLockBound)) {
  if (!lock_.locked())
    CR_LOG_ERROR("The preference list's lock " + GetZCRPlistPath() + ".lock was not taken within " +
                 std::to_string(kPreferenceLockBound.count()) + " ms: going on without it");
}

// Takes no lock itself. A caller that means to write the result back must hold a
// PreferenceListLock before calling, or a change saved in between is lost.
Dictionary GetPlist() {
  std::optional<Value> root = platform::plist::readFile(GetZCRPlistPath());
  if (root) {
    // `root` is local, so its dictionary can be moved out rather than copied.
    if (Dictionary* dict = root->dictionary()) return std::move(*dict);
  }
  return Dictionary();
}

std::optional<Value> GetValueFromPlist(const std::string& key) {
  Dictionary list = GetPlist();
  auto found = list.find(key);
  if (found == list.end()) return std::nullopt;
  return std::move(found->second);
}

std::string SerializePlist(const Dictionary& list) { return platform::plist::toXml(Value(list)); }

void SavePlist(const std::optional<std::string>& bytes) { (void)savePlistChecked(bytes); }

bool SavePlistChecked(const Dictionary& list) { return savePlistChecked(SerializePlist(list)); }

// Tells a missing file (nothing) from an unreadable or empty one (an empty dictionary).
// GetPerUserId relies on the difference to decide whether a new id is stored.
std::optional<Dictionary> CopyPreferenceDomain() {
  if (!platform::pathExists(GetZCRPlistPath())) return std::nullopt;
  return GetPlist();
}

void SetPreferenceDomain(const Dictionary& domain) { SavePlist(SerializePlist(domain)); }

// Gives for instance "App;2.1;unspecified". ProductPreferencesRequestBody splits the key at ';'
// into product, version and build, so changing the separator or the order changes what is sent and
// which stored entries are found.
std::string ProductKey() {
  return textOf(sApplicationName) + ";" + versionPart() + ";" + buildPart();
}

// The existing records are moved out, completed and put back, so other products' entries survive.
// A "productPreferences" value that is not a dictionary is replaced by a new one.
void SeedProductPreference(Dictionary& list) {
  Dictionary prefs;
  if (auto found = list.find(kProductPreferences);
      found != list.end() && found->second.dictionary() != nullptr)
    prefs = std::move(*found->second.dictionary());
  const std::string key = ProductKey();
  auto entry = prefs.find(key);
  if (entry == prefs.end() || entry->second.dictionary() == nullptr) {
    // The entry is missing or of the wrong kind, so it is written whole, as {"App;2.1;7":
    // {"App;2.1;7": "0_1_100"}}.
    prefs.insert_or_assign(key, Value(Dictionary{{key, Value(kDefaultProductPreference)}}));
  } else {
    Dictionary& fields = *entry->second.dictionary();
    // Only a missing text is filled in; an existing one and the entry's other fields, such as the
    // PVB-level setting, are kept.
    if (fields.find(key) == fields.end()) fields.emplace(key, Value(kDefaultProductPreference));
  }
  // Needed even when nothing was added, because the value left in `list` has been moved from.
  list.insert_or_assign(kProductPreferences, Value(std::move(prefs)));
}

// The lock is taken in this form only: it is not reentrant, so a caller that already holds it must
// use the form on a list.
void SeedProductPreference() {
  const PreferenceListLock lock;
  Dictionary list = GetPlist();
  SeedProductPreference(list);
  SavePlist(SerializePlist(list));
}

void SeedNewProductVersion(Dictionary& list) {
  const std::string lastCrash = lastCrashKey();
  // Later starts of the same version and build end here, which keeps the choices made since, such
  // as the one SetCRReportSendPreference stores.
  if (list.count(lastCrash) > 0) return;
  // This suffix can differ from the one in `lastCrash`. With an empty product version and build
  // and bundle version "3.0", the marker is "lastCrash_App__" but the dialog keys end in
  // "App_3.0_unspecified".
  const std::string suffix =
      textOf(sApplicationName) + "_" + dialogVersionPart() + "_" + dialogBuildPart();
  list.insert_or_assign("search_solution", Value(0));
  // A new version or build puts the user's send preference back to 0, ask every time.
  list.insert_or_assign(kAlwaysNeverSend, Value(0));
  list.insert_or_assign("closeOnCRCNNotFoundFlag", Value(0));
  // Writing the marker is what makes the next call return early.
  list.insert_or_assign(lastCrash, Value("-1"));
  list.insert_or_assign("SuppressCrash_" + suffix, Value(0));
  list.insert_or_assign("CRDialogShown_" + suffix, Value(0));
  list.erase(kUserLevelSetting);
}

// The new-version keys and the removal of the user-level record go into one save: the file ends
// as the separate saves of the steps would leave it.
void SeedNewProductVersion() {
  const PreferenceListLock lock;
  Dictionary list = GetPlist();
  SeedNewProductVersion(list);
  SavePlist(SerializePlist(list));
}

std::optional<std::string> GetPerUserId(const Dictionary& list) {
  if (const Value* id = valueIn(list, "guid_" + platform::currentUserLoginName())) {
    if (const std::string* text = id->string()) return *text;
  }
  // This form takes the lock, so the caller must not hold it. A new id goes to the file, not into
  // `list`.
  return GetPerUserId();
}

std::optional<std::string> GetPerUserId() {
  const std::string key = "guid_" + platform::currentUserLoginName();
  // Held from the read to the save, so that of two processes starting together the second finds
  // the first one's id instead of storing its own.
  const PreferenceListLock lock;
  std::optional<Dictionary> domain = CopyPreferenceDomain();
  if (domain) {
    auto found = domain->find(key);
    if (found != domain->end() && found->second.string() != nullptr) return *found->second.string();
  }
  std::optional<std::string> id = platform::newUuidString();
  if (!id) return std::nullopt;
  // A UUID's text form is 36 characters long, 32 hex digits and 4 hyphens; anything beyond that is
  // cut off.
  id = id->substr(0, 36);
  if (domain) {
    domain->insert_or_assign(key, Value(*id));
    // The save's outcome is not looked at: the id is returned even if it could not be stored.
    SetPreferenceDomain(*domain);
  }
  return id;
}

int ThrottleBucket(const std::string& id) {
  // Gives 0 to 15 for a hex digit of either case and -1 for any other character.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;  // the id is lower-cased first
    return -1;
  };
  if (id.size() < 2) return -1;
  const int a = hex(id[0]);
  const int b = hex(id[1]);
  if (a < 0 || b < 0) return -1;
  // The two digits form a number n from 0 to 255, and the result is (n + 1) * 100 / 256 with the
  // fraction dropped, as 6.25 is 100 / 16 and 0.390625 is 100 / 256. For "a3" it is 62.5 + 1.5625
  // = 64.0625, so 64; "00" gives 0 and "ff" gives 100.
  return static_cast<int>(a * 6.25 + (b + 1) * 0.390625);
}

// Missing data never throttles: without a text, a third field or an id the answer is false. The id
// is asked for only after the text has proved usable, because asking may create and store one.
bool ApplyThrottling(const Dictionary& list) {
  std::optional<std::string> text = productPreferenceText(valueIn(list, kProductPreferences));
  if (!text) return false;
  std::vector<std::string> parts = split(*text, '_');
  if (parts.size() < 3 || parts[2].empty()) return false;
  std::optional<std::string> id = GetPerUserId(list);
  if (!id) return false;
  const int32_t percentage = leadingInteger(parts[2]);
  const int bucket = ThrottleBucket(*id);
  CR_LOG_INFO("Throttle percentage set in preference: " + std::to_string(percentage));
  CR_LOG_INFO("Throttle bucket for current UUID is " + formatDouble(bucket));
  // A bucket equal to the percentage still passes: with "0_1_40", bucket 40 reports and bucket 41
  // is throttled. The test for -1 is needed on its own because a negative percentage would
  // otherwise throttle ids that have no bucket.
  if (bucket == -1 || bucket <= percentage) return false;
  CR_LOG_ERROR("ZeltoCrashReporterInitialize:Client disabled by user throttling from CR server");
  disableCrashReporting = "1";
  return true;
}

bool ApplyThrottling() { return ApplyThrottling(GetPlist()); }

bool IsProductSwitchedOff(const Dictionary& list) {
  std::optional<std::string> text = productPreferenceText(valueIn(list, kProductPreferences));
  if (!text) return false;
  std::vector<std::string> parts = split(*text, '_');
  // Compared as text, so only exactly "0" switches the product off, as in "0_0_100". Two fields
  // are enough here, while the throttle needs three.
  if (parts.size() < 2 || parts[1] != "0") return false;
  CR_LOG_INFO("ZeltoCrashReporterInitialize:Client disabled in product preferences");
  CR_LOG_ERROR(
      "CRClient is disabled from server side either using product preference or the user is "
      "throttled");
  return true;
}

bool IsProductSwitchedOff() { return IsProductSwitchedOff(GetPlist()); }

// Each workflow answers to one value: 0 for Always Disable, 1 for Enable For Marking Session, 2
// for Always Enable. Other values and unknown names give false.
bool IsClientDisabledForWorkflow(int32_t value, const std::string& workflow) {
  if (workflow == kWorkflowAlwaysDisable) {
    if (value != 0) return false;
    CR_LOG_ERROR("Always Disable is set in prefernce");
    return true;
  }
  if (workflow == kWorkflowEnableForMarkingSession) {
    if (value != 1) return false;
    CR_LOG_INFO("Enable for marking session");
    // A match here has a side effect besides the answer: it sets the same flag as a throttle.
    // IsClientDisabledByWorkflowOverrides does not stop on this match, so the flag is what carries
    // the result.
    disableCrashReporting = "1";
    return true;
  }
  if (workflow == kWorkflowAlwaysEnable) {
    if (value == 2) CR_LOG_INFO("Always Enable is set in prefernce");
    // This workflow can't disable anything; a match only leaves a log line.
    return false;
  }
  return false;
}

bool IsClientDisabledUsingGlobalOverrideForWorkflow(const Dictionary& list,
                                                    const std::string& workflow) {
  const Value* record = valueIn(list, kUserLevelSetting);
  if (!record) return false;
  std::optional<int32_t> value = integerConversion(*record);
  if (!value) return false;
  if (!IsClientDisabledForWorkflow(*value, workflow)) return false;
  CR_LOG_ERROR("Client is disabled in CR preference for workflow " + workflow +
               " with override key: " + kUserLevelSetting);
  return true;
}

bool IsClientDisabledUsingPVBLevelOverrideForWorkflow(const Dictionary& list,
                                                      const std::string& workflow) {
  const Value* record = valueIn(list, kProductPreferences);
  if (!record || record->dictionary() == nullptr) return false;
  const Dictionary& prefs = *record->dictionary();
  auto entry = prefs.find(ProductKey());
  if (entry == prefs.end() || entry->second.dictionary() == nullptr) return false;
  const Dictionary& fields = *entry->second.dictionary();
  // The setting lies beside the preference text in the running product's entry, under its own
  // fixed name.
  auto setting = fields.find(kPVBLevelSetting);
  if (setting == fields.end()) return false;
  std::optional<int32_t> value = integerConversion(setting->second);
  if (!value) return false;
  return IsClientDisabledForWorkflow(*value, workflow);
}

// User-level 0 stops at once. User-level 1 sets disableCrashReporting, skips the product level and
// returns false. With any other user-level value, 2 included, or none, the product level decides,
// and there only 0 stops. The Always Enable calls are made just for their log line.
bool IsClientDisabledByWorkflowOverrides(const Dictionary& list) {
  bool stop = IsClientDisabledUsingGlobalOverrideForWorkflow(list, kWorkflowAlwaysDisable);
  if (!stop) {
    (void)IsClientDisabledUsingGlobalOverrideForWorkflow(list, kWorkflowAlwaysEnable);
    if (!IsClientDisabledUsingGlobalOverrideForWorkflow(list, kWorkflowEnableForMarkingSession)) {
      stop = IsClientDisabledUsingPVBLevelOverrideForWorkflow(list, kWorkflowAlwaysDisable);
      if (!stop) {
        (void)IsClientDisabledUsingPVBLevelOverrideForWorkflow(list, kWorkflowAlwaysEnable);
        (void)IsClientDisabledUsingPVBLevelOverrideForWorkflow(list,
                                                               kWorkflowEnableForMarkingSession);
      }
    }
  }
  if (stop) CR_LOG_ERROR("CR is disabled, Zelto CR Daemon will not be launched");
  return stop;
}

bool IsClientDisabledByWorkflowOverrides() {
  // The file is read once, so all the steps of the chain judge the same content.
  return IsClientDisabledByWorkflowOverrides(GetPlist());
}

namespace zcr {

int GetCRReportSendPreference() {
  std::optional<Value> value = GetValueFromPlist(kAlwaysNeverSend);
  if (!value) return 0;
  // Absent and non-numeric records read as 0, ask every time. The range is not checked here: a
  // number outside 0 to 2 written by another program is returned as it stands.
  return numberValue(*value).value_or(0);
}

bool SetCRReportSendPreference(int value) {
  static const char* const kMessages[] = {
      "Setting always_never_send to 0 in CR preference: ASK_EVERY_TIME",
      "Setting always_never_send to 1 in CR preference: ALWAYS_SEND",
      "Setting always_never_send to 2 in CR preference: NEVER_SEND",
  };
  // Must come before the log line below, which uses `value` as an index into the three messages.
  if (value < 0 || value > 2) {
    CR_LOG_ERROR("SetCRReportSendPreference: unsupported value " + std::to_string(value));
    return false;
  }
  CR_LOG_INFO(kMessages[value]);
  // Taken only after the range check, so a refused value neither waits for the lock nor touches
  // the file.
  const PreferenceListLock lock;
  Dictionary list = GetPlist();
  list.insert_or_assign(kAlwaysNeverSend, Value(static_cast<int64_t>(value)));
  // The value counts as stored only once the file holds it.
  return savePlistChecked(SerializePlist(list));
}

}  // namespace zcr
