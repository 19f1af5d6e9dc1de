/*
 * Answers who the process and the console belong to, from user ids, the environment and the
 * password database. Names and folders from the database come through fromPasswordEntry, which
 * pairs a look-up bound to a uid or name with a function that picks one field. consoleUserName
 * first gets its uid from sd-login through the systemd function table.
 */
#include "platform/system/User.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/system/Systemd.h"

namespace platform {

namespace {

// One password-database look-up by `lookUp` (getpwuid_r or getpwnam_r bound to its key), with a
// buffer grown while the entry does not fit; what `field` takes from the entry, or nothing when
// there is no entry.
template <typename LookUp, typename Field>
std::optional<std::string> fromPasswordEntry(LookUp lookUp, Field field) {
  std::vector<char> buffer(16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = lookUp(&entry, buffer.data(), buffer.size(), &found);
    // The size goes 16384, 65536, 262144, 1048576; ERANGE at the last one ends the look-up with
    // nothing.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // An unknown user is no error to these calls: they return 0 and leave `found` null.
    if (error != 0 || found == nullptr) return std::nullopt;
    const char* value = field(*found);
    if (value == nullptr) return std::nullopt;
    // The field points into `buffer`, which dies with this call, so the text is copied out.
    return std::string(value);
  }
}

auto byUid(uid_t uid) {
  return [uid](passwd* entry, char* buffer, size_t size, passwd** found) {
    return getpwuid_r(uid, entry, buffer, size, found);
  };
}

const char* homeField(const passwd& entry) { return entry.pw_dir; }
const char* nameField(const passwd& entry) { return entry.pw_name; }

}  // namespace

bool realUserIsRoot() { return getuid() == 0; }

bool effectiveUserIsRoot() { return geteuid() == 0; }

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  return fromPasswordEntry(byUid(getuid()), homeField).value_or(std::string());
}

std::optional<std::string> homeDirectoryOf(const std::string& name) {
  return fromPasswordEntry(
      [&name](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwnam_r(name.c_str(), entry, buffer, size, found);
      },
      homeField);
}

std::string currentUserLoginName() {
  return fromPasswordEntry(byUid(getuid()), nameField).value_or(std::string());
}

std::optional<std::string> consoleUserName() {
  const systemd::Functions* sd = systemd::functions();
  if (sd == nullptr) return std::nullopt;
  char* session = nullptr;
  uid_t uid = 0;
  if (sd->seatGetActive("seat0", &session, &uid) < 0 || session == nullptr) {
    std::free(session);
    return std::nullopt;
  }
  // sd-login allocates the session id for the caller to free; only the uid is used further.
  std::free(session);
  auto name = fromPasswordEntry(byUid(uid), nameField);
  if (name && name->empty()) return std::nullopt;
  return name;
}

}  // namespace platform
