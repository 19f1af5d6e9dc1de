// Who runs the process, their home folder and login name, and who sits at the console. Users are
// looked up in the password database by the real user id, as the library names files after the
// user who started the host, not after a set-user-id owner.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The real user id is 0: the host was started by root.
bool realUserIsRoot();
// The effective user id is 0: the process has root's rights over files.
// Context: threads stopped.
bool effectiveUserIsRoot();

// The home folder of the real user id: $HOME when set and not empty, else its password entry.
std::string homeDirectory();
// The home folder of user `name` from the password database; nothing for an unknown user.
std::optional<std::string> homeDirectoryOf(const std::string& name);
// The login name of the real user id; empty when it has no password entry.
std::string currentUserLoginName();

// The login name of the user of the active session on seat0 (sd-login); nothing when there is
// no such session, or no seat management at all.
std::optional<std::string> consoleUserName();

}  // namespace platform
