/*
 * Checks, decodes and copies UTF-8 on top of one classifier, wellFormedUtf8Length, which judges
 * the bytes a text starts with. Its callers step on by the character's length or, where they
 * tolerate errors, by the ill-formed length, which is at least 1, so their loops move forward. It
 * reads the first byte before it looks at `length`, so the loops call it only while a byte is
 * left.
 */
#include "platform/text/Utf8.h"

#include <cstring>

namespace platform {

size_t wellFormedUtf8Length(const char* text, size_t length, size_t& illFormed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  size_t trailing = 0;
  // These bounds apply to the second byte only; some leads narrow them, and the loop below widens
  // them again for later bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    illFormed = 1;
    return 0;
  }
  size_t at = 1;
  for (; at <= trailing && at < length; ++at) {
    if (bytes[at] < low || bytes[at] > high) break;
    low = 0x80;
    high = 0xBF;
  }
  if (at == trailing + 1) return at;
  // E2 82 41 stops at the 41 and gives 2; E0 80 gives 1, as 80 is below A0.
  illFormed = at;
  return 0;
}

char32_t decodeUtf8(const char* text, size_t length, size_t& consumed) {
  size_t illFormed = 0;
  const size_t character = wellFormedUtf8Length(text, length, illFormed);
  if (character == 0) {
    consumed = illFormed;
    return 0xFFFD;
  }
  consumed = character;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (character == 1) return bytes[0];
  // The shift leaves the lead's payload bits: for E2 82 AC the mask is 0F, and 2, 82, 20AC are the
  // successive values.
  char32_t code = bytes[0] & (0x7F >> character);
  for (size_t i = 1; i < character; ++i) code = (code << 6) | (bytes[i] & 0x3F);
  return code;
}

bool isValidUtf8(const char* text, size_t length) {
  for (size_t at = 0; at < length;) {
    size_t illFormed = 0;
    const size_t character = wellFormedUtf8Length(text + at, length - at, illFormed);
    if (character == 0) return false;
    at += character;
  }
  return true;
}

size_t copyAsValidUtf8(const char* text, size_t length, char* out, size_t size) {
  if (size == 0) return 0;
  const size_t room = size - 1;
  size_t written = 0;
  size_t at = 0;
  while (at < length) {
    // Runs of ASCII go over whole, as far as they fit.
    size_t ascii = at;
    while (ascii < length && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii != at) {
      const size_t count = ascii - at < room - written ? ascii - at : room - written;
      std::memcpy(out + written, text + at, count);
      written += count;
      at += count;
      if (at != ascii) break;
      continue;
    }
    size_t illFormed = 0;
    const size_t character = wellFormedUtf8Length(text + at, length - at, illFormed);
    // U+FFFD takes 3 bytes even for a single bad byte, so the output can be longer than the input.
    const size_t width = character != 0 ? character : 3;
    if (width > room - written) break;
    if (character != 0) {
      std::memcpy(out + written, text + at, character);
      at += character;
    } else {
      std::memcpy(out + written, "\xEF\xBF\xBD", 3);
      at += illFormed;
    }
    written += width;
  }
  out[written] = '\0';
  return written;
}

}  // namespace platform
