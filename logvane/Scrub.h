// Takes the user's identity out of text that leaves the machine: the home folder becomes "~"
// and the login name "<user>".
#pragma once

#include <string>
#include <vector>

namespace logvane {

struct Identity {
  std::vector<std::string> homes;  // the home folder as each source spells it
  std::string login;
};

// This process's user: $HOME, the password database's home and their resolved forms; the
// password database's login name.
Identity currentIdentity();

// A home folder is replaced where it is a whole path prefix (what follows is "/" or no part of a
// file name), longest first; the login where it is a whole word (no letter or digit on either
// side), so "guid_alice" loses it and "malice" keeps it. A home of "/" or "" and an empty login
// are left alone.
std::string scrub(const std::string& text, const Identity& identity);

}  // namespace logvane
