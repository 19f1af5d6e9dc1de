#include "Text.h"

namespace {

// The range the second byte of a sequence led by `lead` must lie in (the later ones always lie
// in 80..BF), and the sequence's length; 0 for a byte that leads nothing.
size_t sequenceOf(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;  // no surrogates
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string validUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    unsigned char low = 0, high = 0;
    const size_t length = sequenceOf(static_cast<unsigned char>(bytes[i]), low, high);
    size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      if (next < low || next > high) break;
      low = 0x80;
      high = 0xBF;
      ++valid;
    }
    if (length > 0 && valid == length) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text += "\xEF\xBF\xBD";
      i += valid > 0 ? valid : 1;
    }
  }
  return text;
}
