// Takes the user's identity out of what the machine wrote before it leaves the machine: the home
// folder becomes "~" and the login name "<user>". One rule for the crash reporter and Logvane:
// a home folder goes where it is a whole path prefix (what follows is "/", the end, or no byte of
// a file name: letters, digits, non-ASCII, ".", "_", "-"), longest first; the login where it is a
// whole word (no letter, digit or non-ASCII byte on either side), so "guid_alice" and
// "alice.old" lose it and "malice", "alice2" and "alicé" keep it. A home of "/" or "" and an
// empty login are left alone. Needs nothing but the C library, so Logvane takes it on its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace delivery {

struct Identity {
  std::vector<std::string> homes;  // the home folder as each source spells it
  std::string login;
};

// This process's user: $HOME, the password database's home and their resolved forms; the
// password database's login name.
Identity currentIdentity();

std::string scrubText(const std::string& text, const Identity& identity);

// The same rule without changing the length, for text inside a binary file whose offsets must
// stay valid: a home becomes "~" and as many "/" as it had characters more (a path that still
// reads as one), the login a mask of its own length ("<user>" cut or padded with "_" inside the
// brackets; "*" for one character).
void scrubInPlace(char* bytes, size_t size, const Identity& identity);
// UTF-16 text, such as a minidump's strings: the home and login matched as UTF-16.
void scrubInPlace(char16_t* units, size_t count, const Identity& identity);

}  // namespace delivery
