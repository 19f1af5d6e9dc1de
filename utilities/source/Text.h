// Text that may be absent, and its rendering by "%@" (an absent value prints as "(null)").
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
