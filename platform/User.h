// Who runs the process and who sits at the console.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The real user id is 0.
bool runningAsRoot();

// The login name of the user of the active session on seat0 (sd-login); nothing when there is
// no such session, or no seat management at all.
std::optional<std::string> consoleUserName();

}  // namespace platform
