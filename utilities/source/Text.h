// Text that may be absent, its rendering by "%@" (an absent value prints as "(null)"), and the
// small text rules the library applies in more than one place: UTF-8 repair, checks and cuts,
// trimming of blanks, and splitting at a separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Text = std::optional<std::string>;

inline std::string textOf(const Text& value) { return value ? *value : std::string("(null)"); }
// The same without a copy; the view lives as long as `value`.
inline std::string_view viewOf(const Text& value) {
  return value ? std::string_view(*value) : std::string_view("(null)");
}

// The bytes as valid UTF-8: each sequence that cannot be decoded (a maximal ill-formed part, as
// the Unicode standard counts them) becomes U+FFFD; valid text stays as it is.
std::string validUtf8(std::string_view bytes);
inline Text validUtf8Text(const Text& value) {
  return value ? Text(validUtf8(std::string_view(*value))) : Text();
}
// Whether the bytes are valid UTF-8 as they are (no overlong forms, surrogates or values above
// U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Characters counted as Unicode code points of UTF-8 text (every byte that starts one).
size_t characterCount(std::string_view text);
// The first `limit` bytes, shortened so that no UTF-8 character is split.
std::string utf8Head(std::string_view text, size_t limit);
// The last `keep` bytes, shortened at the front so that no UTF-8 character is split.
std::string utf8Tail(std::string_view text, size_t keep);

// Blanks are the tab and the Unicode space separators (the platform's whitespace set); the
// second set adds the line and paragraph breaks (its whitespace-and-newline set). Text is read
// as UTF-8: bytes that do not decode count as one non-blank character per ill-formed part.
std::string trimBlanks(std::string_view text);
std::string trimBlanksAndNewlines(std::string_view text);

// The fields between the separators: n separators give n + 1 fields, empty ones included.
std::vector<std::string> split(std::string_view text, char separator);
