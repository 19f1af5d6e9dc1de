// The crash reporter's per-user preference list, the product preference with its throttle and
// switch, and the workflow overrides. The list is one file shared with the daemon and the sibling
// applications; the preference domain "com.zelto.crashreporter" is the same file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/storage/FileLock.h"
#include "platform/storage/Plist.h"

// --- The preference list ------------------------------------------------------------------

// UserLibrary + "/Preferences/com.zelto.crashreporter.plist", tilde expanded.
std::string GetZCRPlistPath();
// The list read afresh from its file. A missing or unreadable file, or one that is not a
// property list with a dictionary at its top, gives an empty dictionary.
platform::plist::Dictionary GetPlist();
// The top-level value under `key` of a fresh GetPlist(), or nothing.
std::optional<platform::plist::Value> GetValueFromPlist(const std::string& key);
// The whole list in the XML encoding, as SavePlist expects it.
std::string SerializePlist(const platform::plist::Dictionary& list);
// Replaces the file atomically with `bytes`; nothing for absent bytes or when the location is a
// symbolic link. Failures are silent.
void SavePlist(const std::optional<std::string>& bytes);
// Serialises `list` and saves it; true when the file holds it afterwards.
bool SavePlistChecked(const platform::plist::Dictionary& list);

// Held around every read-modify-write of the list, from the read to the save: flock on
// "<list>.lock", which the daemon and the crash reporter take too, so no writer loses another's
// change. Not reentrant (a second lock in the same process waits for the first), and never
// taken on the crash path. It is waited for at most kPreferenceLockBound: a holder that keeps it
// longer (another program stuck, or a lock on a network home) costs the host's start no more
// than that, and the list is read and written without it, which is logged.
constexpr std::chrono::milliseconds kPreferenceLockBound{2000};
class PreferenceListLock {
 public:
  PreferenceListLock();

 private:
  platform::FileLock lock_;
};

// The preference domain: the same file. Absent when the file does not exist.
std::optional<platform::plist::Dictionary> CopyPreferenceDomain();
// Writes the domain back whole through SavePlist.
void SetPreferenceDomain(const platform::plist::Dictionary& domain);

// sApplicationName;version;build — version falls back to sApplicationVersion, build to
// "unspecified".
std::string ProductKey();

// --- Product preferences and throttling, in the order the initialisation runs them ---------
//
// Each step has two forms: one on a list the caller holds (the initialisation reads the list
// once, seeds it in memory and saves it once, and its later steps read what it saved) and one
// on the file, read afresh and, for the seedings, saved.

// Puts the default "0_1_100" under the product key when there is none.
void SeedProductPreference(platform::plist::Dictionary& list);
void SeedProductPreference();  // and saves, always
// On the first initialisation of this product version and build (no "lastCrash_%@_%@_%@" key),
// sets the new-version keys and drops "User-level-client-setting".
void SeedNewProductVersion(platform::plist::Dictionary& list);
void SeedNewProductVersion();  // and saves, always

// The per-user id under "guid_%@" of the login name, made and stored when absent. With no
// preference file the new id is not stored. Nothing when none can be had.
std::optional<std::string> GetPerUserId();
// The same, taken from `list` (the file's content) when it holds one.
std::optional<std::string> GetPerUserId(const platform::plist::Dictionary& list);
// 0..100 from the first two hex digits of the id, or -1 when they are not both hex digits.
int ThrottleBucket(const std::string& id);
// Throttling: true when the user is throttled. Logs the percentage and bucket, and on a throttle
// logs the refusal and sets disableCrashReporting to "1"; the caller then skips the switch.
bool ApplyThrottling(const platform::plist::Dictionary& list);
bool ApplyThrottling();
// The product switch: true when the product is switched off; then both messages are logged and
// the caller stops the initialisation.
bool IsProductSwitchedOff(const platform::plist::Dictionary& list);
bool IsProductSwitchedOff();

// --- Workflow overrides --------------------------------------------------------------------

// The preference list key of the per-product records.
inline constexpr const char* kProductPreferences = "productPreferences";

inline constexpr const char* kWorkflowAlwaysDisable = "Always Disable";
inline constexpr const char* kWorkflowEnableForMarkingSession = "Enable For Marking Session";
inline constexpr const char* kWorkflowAlwaysEnable = "Always Enable";

// One override value matched against one workflow name.
bool IsClientDisabledForWorkflow(int32_t value, const std::string& workflow);
// The user-level record ("User-level-client-setting") against the workflow.
bool IsClientDisabledUsingGlobalOverrideForWorkflow(const platform::plist::Dictionary& list,
                                                    const std::string& workflow);
// The running product's "PVB-level-client-setting" against the workflow.
bool IsClientDisabledUsingPVBLevelOverrideForWorkflow(const platform::plist::Dictionary& list,
                                                      const std::string& workflow);
// The whole chain, user level first. True when the initialisation must stop: the stop message
// "CR is disabled, Zelto CR Daemon will not be launched" has then been logged here already.
bool IsClientDisabledByWorkflowOverrides(const platform::plist::Dictionary& list);
bool IsClientDisabledByWorkflowOverrides();
