#include "utilities/source/Text.h"

#include "platform/text/Utf8.h"

namespace {

bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isBlankOrNewline(char32_t c) {
  return isBlank(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trimmed(std::string_view text, bool (*blank)(char32_t)) {
  size_t start = 0;
  size_t end = 0;  // where the last non-blank character ends
  bool leading = true;
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    const bool isBlankHere =
        blank(platform::decodeUtf8(text.data() + at, text.size() - at, length));
    // Only blanks before the first non-blank move the start; later ones just leave the end behind.
    // " a b " gives start 1 and end 4, so "a b".
    if (leading && isBlankHere) start = at + length;
    if (!isBlankHere) {
      leading = false;
      end = at + length;
    }
    // The scan advances only if the decoder sets a length above zero, for ill-formed bytes too.
    at += length;
  }
  // In all-blank text the start reaches the size while the end stays 0, so this test keeps the
  // subtraction from wrapping.
  return end > start ? std::string(text.substr(start, end - start)) : std::string();
}

}  // namespace

std::string validUtf8(std::string_view bytes) {
  // A byte that does not decode becomes three (U+FFFD), and the copy is terminated.
  std::string text(3 * bytes.size() + 1, '\0');
  text.resize(platform::copyAsValidUtf8(bytes.data(), bytes.size(), text.data(), text.size()));
  return text;
}

bool isValidUtf8(std::string_view bytes) {
  return platform::isValidUtf8(bytes.data(), bytes.size());
}

size_t characterCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if (!platform::isUtf8Continuation(c)) ++count;
  }
  return count;
}

std::string utf8Head(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // This indexes the first byte dropped. With "aé" and limit 2 it is the second byte of "é", so
  // the cut moves back to 1.
  size_t end = limit;
  while (end > 0 && platform::isUtf8Continuation(text[end])) --end;
  return std::string(text.substr(0, end));
}

std::string utf8Tail(std::string_view text, size_t keep) {
  if (text.size() <= keep) return std::string(text);
  size_t start = text.size() - keep;
  while (start < text.size() && platform::isUtf8Continuation(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string trimBlanks(std::string_view text) { return trimmed(text, isBlank); }

std::string trimBlanksAndNewlines(std::string_view text) { return trimmed(text, isBlankOrNewline); }

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // The rest after the last separator is a field even when empty, so "a," gives "a" and "",
      // and empty text gives one empty field.
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}
