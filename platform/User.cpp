#include "platform/User.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

bool runningAsRoot() { return getuid() == 0; }

std::optional<std::string> consoleUserName() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) {
    std::free(session);
    return std::nullopt;
  }
  std::free(session);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name) {
    return std::string(found->pw_name);
  }
  return std::nullopt;
}

}  // namespace platform
