/*
 * Finds how the current user's home folder and login are spelled, and replaces both in a text.
 * currentIdentity gathers the spellings; scrub makes one pass over the text for each home, then
 * one for the login. The homes go first because a home path often holds the login: with login
 * "al", "/home/al/x" becomes "~/x", while the login first would leave "/home/<user>/x", which no
 * home matches.
 */
#include "logvane/Scrub.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace logvane {
namespace {

bool isWordByte(unsigned char c) {
  // Bytes of a multibyte UTF-8 character count as letters.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

bool isNameByte(unsigned char c) { return isWordByte(c) || c == '.' || c == '_' || c == '-'; }

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// `needle` must not be empty, since an empty one is found at every position; scrub drops such
// values before calling.
template <typename Boundary>
std::string replaceWhole(const std::string& text, const std::string& needle,
                         const std::string& replacement, Boundary whole) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // The search moves on by one byte, as a rejected hit may overlap a good one: for login "a-a" in
  // "xa-a-a" the hit at 1 fails after "x" and the one at 3 is replaced. Hits before `from` overlap
  // text already replaced.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    if (at < from || !whole(text, at, needle.size())) continue;
    out.append(text, from, at - from);
    out += replacement;
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

Identity currentIdentity() {
  Identity identity;
  std::vector<std::string> candidates;
  if (const char* home = std::getenv("HOME")) candidates.push_back(home);
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null. The entry's strings lie in `buffer`, so
  // they are copied out here.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (found->pw_dir) candidates.push_back(found->pw_dir);
    if (found->pw_name) identity.login = found->pw_name;
  }
  // `n` is fixed beforehand because the loop appends to the list it walks. A path that does not
  // resolve keeps just its given spelling.
  for (size_t i = 0, n = candidates.size(); i < n; ++i) {
    if (char* resolved = realpath(candidates[i].c_str(), nullptr)) {
      candidates.push_back(resolved);
      free(resolved);
    }
  }
  for (auto& home : candidates) {
    // Trimmed before the comparison, so "/home/al/" and "/home/al" count as one.
    home = withoutTrailingSlashes(home);
    if (home.size() > 1 && home.front() == '/' &&
        std::find(identity.homes.begin(), identity.homes.end(), home) == identity.homes.end()) {
      identity.homes.push_back(home);
    }
  }
  return identity;
}

std::string scrub(const std::string& text, const Identity& identity) {
  std::vector<std::string> homes;
  for (const auto& home : identity.homes) {
    std::string h = withoutTrailingSlashes(home);
    if (h.size() > 1) homes.push_back(h);
  }
  // "/home/al/x" must lose "/home/al" and not "/home/a" first.
  std::sort(homes.begin(), homes.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out = text;
  for (const auto& home : homes) {
    out = replaceWhole(out, home, "~", [](const std::string& t, size_t at, size_t n) {
      return at + n == t.size() || t[at + n] == '/' ||
             !isNameByte(static_cast<unsigned char>(t[at + n]));
    });
  }
  if (!identity.login.empty()) {
    out =
        replaceWhole(out, identity.login, "<user>", [](const std::string& t, size_t at, size_t n) {
          return (at == 0 || !isWordByte(static_cast<unsigned char>(t[at - 1]))) &&
                 (at + n == t.size() || !isWordByte(static_cast<unsigned char>(t[at + n])));
        });
  }
  return out;
}

}  // namespace logvane
