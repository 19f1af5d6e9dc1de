// Writes small binary property lists for tests: one dictionary of texts and integers. Texts of
// 7-bit characters are written as ASCII strings, others as UTF-16 ones, as writers do; the UTF-16
// form can carry what a list should never hold (U+0000, a lone surrogate).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zcrtest {

// `value` in `width` big-endian bytes.
inline std::string bigEndian(uint64_t value, unsigned width) {
  std::string bytes(width, '\0');
  for (unsigned i = 0; i < width; ++i) bytes[width - 1 - i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A binary list of `objects` (each its marker and payload, its references `refWidth` bytes
// wide), offsets four bytes wide, object `top` at the top.
inline std::string binaryPlist(const std::vector<std::string>& objects, unsigned refWidth,
                               uint64_t top = 0) {
  std::string bytes = "bplist00";
  std::string table;
  for (const std::string& object : objects) {
    table += bigEndian(bytes.size(), 4);
    bytes += object;
  }
  const uint64_t tableAt = bytes.size();
  bytes += table + std::string(6, '\0') + '\x04' + static_cast<char>(refWidth);
  bytes += bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(tableAt, 8);
  return bytes;
}

using BinaryPlistValue = std::variant<std::u16string, int64_t>;

// One dictionary (at most 127 entries, texts of at most 255 units).
inline std::string binaryPlistDictionary(
    const std::vector<std::pair<std::u16string, BinaryPlistValue>>& entries) {
  const auto withCount = [](unsigned kind, size_t count) {
    std::string bytes;
    if (count < 15) return bytes + static_cast<char>((kind << 4) | count);
    return bytes + static_cast<char>((kind << 4) | 0x0F) + '\x10' + static_cast<char>(count);
  };
  const auto text = [&](const std::u16string& s) {
    bool ascii = true;
    for (char16_t c : s) ascii = ascii && c > 0 && c < 0x80;
    std::string bytes = withCount(ascii ? 0x5 : 0x6, s.size());
    for (char16_t c : s) bytes += ascii ? std::string(1, static_cast<char>(c)) : bigEndian(c, 2);
    return bytes;
  };
  std::vector<std::string> objects{withCount(0xD, entries.size())};
  for (size_t i = 0; i < 2 * entries.size(); ++i) objects[0] += static_cast<char>(1 + i);
  for (const auto& entry : entries) objects.push_back(text(entry.first));
  for (const auto& entry : entries) {
    if (const auto* s = std::get_if<std::u16string>(&entry.second)) {
      objects.push_back(text(*s));
    } else {
      objects.push_back(std::string("\x13").append(
          bigEndian(static_cast<uint64_t>(std::get<int64_t>(entry.second)), 8)));
    }
  }
  return binaryPlist(objects, 1);
}

}  // namespace zcrtest
