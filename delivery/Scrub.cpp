/*
 * Replaces a user's home directories and login name in text, either in a new string or directly in
 * a buffer whose length must not change. An Identity supplies the names, and one shared search
 * finds them, with boundary tests that leave longer names alone. Each path replaces the homes
 * first and the login second: masking the login first would turn "/home/al/x" into
 * "/home/<user>/x", where the home no longer matches.
 */
#include "delivery/Scrub.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace delivery {

namespace {

template <typename Unit>
bool isWordUnit(Unit u) {
  // Units of a non-ASCII character count as letters.
  const auto c = static_cast<std::make_unsigned_t<Unit>>(u);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

template <typename Unit>
bool isNameUnit(Unit u) {
  return isWordUnit(u) || u == '.' || u == '_' || u == '-';
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The homes worth replacing, longest first: "/home/al/x" must lose "/home/al", not "/home/a".
std::vector<std::string> homesOf(const Identity& identity) {
  std::vector<std::string> homes;
  for (const auto& home : identity.homes) {
    std::string h = withoutTrailingSlashes(home);
    // "/" is dropped because as a home it would match separators throughout the text.
    if (h.size() > 1 && std::find(homes.begin(), homes.end(), h) == homes.end()) homes.push_back(h);
  }
  std::stable_sort(homes.begin(), homes.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return homes;
}

// Keeps a home from matching the start of a longer name: "/home/al" is taken in "/home/al/x" and
// "/home/al:", but not in "/home/alice" or "/home/al-old".
template <typename Unit>
bool homeEndsAt(std::basic_string_view<Unit> text, size_t after) {
  return after == text.size() || text[after] == '/' || !isNameUnit(text[after]);
}

// Unlike the home test, '.', '_' and '-' end a word here, so login "al" is found in "al-laptop"
// but not in "alice".
template <typename Unit>
bool wholeWordAt(std::basic_string_view<Unit> text, size_t at, size_t length) {
  return (at == 0 || !isWordUnit(text[at - 1])) &&
         (at + length == text.size() || !isWordUnit(text[at + length]));
}

// Calls `replace(at)` for each place of `needle` in `text` that `whole` accepts, left to right,
// never overlapping one already replaced.
template <typename Unit, typename Whole, typename Replace>
void forEachWhole(std::basic_string_view<Unit> text, std::basic_string_view<Unit> needle,
                  Whole whole, Replace replace) {
  if (needle.empty()) return;
  size_t from = 0;
  for (size_t at = text.find(needle); at != text.npos; at = text.find(needle, at + 1)) {
    // The search advances by one unit, so a rejected place cannot hide a match overlapping it;
    // `from` skips places inside the last replacement.
    if (at < from || !whole(at)) continue;
    replace(at);
    from = at + needle.size();
  }
}

// Builds a mask of exactly `length` characters: 2 gives "<>", 3 gives "<u>", 8 gives "<user__>".
// The length must not be 0, since `length - 2` would wrap; scrubUnits returns early on an empty
// login.
std::string loginMask(size_t length) {
  if (length == 1) return "*";
  std::string inner = std::string("user").substr(0, length - 2);
  inner.resize(length - 2, '_');
  return "<" + inner + ">";
}

// UTF-8 to UTF-16; nothing for text that is not valid UTF-8.
std::u16string utf16Of(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (length == 0 || i + length > text.size()) return {};
    // The shift keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four.
    char32_t code = length == 1 ? c : c & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return {};
      code = code << 6 | (next & 0x3f);
    }
    i += length;
    // Codes above 0xFFFF need a surrogate pair: 0x1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (code >> 10));
      out += static_cast<char16_t>(0xdc00 + (code & 0x3ff));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

template <typename Unit>
void scrubUnits(Unit* units, size_t count, const std::vector<std::basic_string<Unit>>& homes,
                const std::basic_string<Unit>& login) {
  const std::basic_string_view<Unit> text(units, count);
  for (const auto& home : homes) {
    const std::basic_string_view<Unit> needle(home);
    forEachWhole(
        text, needle, [&](size_t at) { return homeEndsAt(text, at + needle.size()); },
        [&](size_t at) {
          units[at] = '~';
          // Slashes fill the rest of the home, so the size and all later offsets hold;
          // "/home/al/x" becomes "~////////x", which still reads as a path because repeated
          // slashes count as one.
          std::fill(units + at + 1, units + at + needle.size(), Unit('/'));
        });
  }
  if (login.empty()) return;
  const std::string mask = loginMask(login.size());
  const std::basic_string_view<Unit> needle(login);
  forEachWhole(
      text, needle, [&](size_t at) { return wholeWordAt(text, at, needle.size()); },
      [&](size_t at) { std::copy(mask.begin(), mask.end(), units + at); });
}

}  // namespace

Identity currentIdentity() {
  Identity identity;
  std::vector<std::string> candidates;
  if (const char* home = std::getenv("HOME")) candidates.push_back(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (found->pw_dir) candidates.push_back(found->pw_dir);
    if (found->pw_name) identity.login = found->pw_name;
  }
  // `n` is fixed first because the loop appends resolved paths to the same vector. Both spellings
  // are kept, as text may hold a home through a symlink or resolved; a path realpath cannot
  // resolve keeps only its own.
  for (size_t i = 0, n = candidates.size(); i < n; ++i) {
    if (char* resolved = realpath(candidates[i].c_str(), nullptr)) {
      candidates.push_back(resolved);
      std::free(resolved);
    }
  }
  for (auto& home : candidates) {
    home = withoutTrailingSlashes(home);
    if (home.size() > 1 && home.front() == '/' &&
        std::find(identity.homes.begin(), identity.homes.end(), home) == identity.homes.end()) {
      identity.homes.push_back(home);
    }
  }
  return identity;
}

std::string scrubText(const std::string& text, const Identity& identity) {
  std::string out = text;
  auto replaceAll = [&](const std::string& needle, const std::string& replacement, auto whole) {
    std::string replaced;
    replaced.reserve(out.size());
    size_t from = 0;
    // The view points into `out`, so `out` is reassigned only once the search has ended.
    const std::string_view view(out);
    forEachWhole(
        view, std::string_view(needle), [&](size_t at) { return whole(view, at); },
        [&](size_t at) {
          replaced.append(out, from, at - from);
          replaced += replacement;
          from = at + needle.size();
        });
    // Without a match nothing was copied, and `out` stays as it is.
    if (from == 0 && replaced.empty()) return;
    replaced.append(out, from, std::string::npos);
    out = std::move(replaced);
  };
  for (const auto& home : homesOf(identity)) {
    replaceAll(home, "~",
               [&](std::string_view t, size_t at) { return homeEndsAt(t, at + home.size()); });
  }
  if (!identity.login.empty()) {
    replaceAll(identity.login, "<user>", [&](std::string_view t, size_t at) {
      return wholeWordAt(t, at, identity.login.size());
    });
  }
  return out;
}

void scrubInPlace(char* bytes, size_t size, const Identity& identity) {
  scrubUnits(bytes, size, homesOf(identity), identity.login);
}

void scrubInPlace(char16_t* units, size_t count, const Identity& identity) {
  std::vector<std::u16string> homes;
  for (const auto& home : homesOf(identity)) {
    std::u16string wide = utf16Of(home);
    // A home that does not convert comes back empty and is left out. The longest-first order still
    // holds for nested homes, since a prefix is shorter in either encoding.
    if (!wide.empty()) homes.push_back(std::move(wide));
  }
  scrubUnits(units, count, homes, utf16Of(identity.login));
}

}  // namespace delivery
