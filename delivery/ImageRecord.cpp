// Reads image records and derives debug identifiers.
#include "delivery/ImageRecord.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/storage/Files.h"

namespace delivery {

namespace {

// A dot before the last slash belongs to a folder name: "/a.b/report" gets the extension appended,
// while "/a/report.crash" has ".crash" replaced.
std::string replacedExtension(const std::string& path, const std::string& extension) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + extension;
  }
  return path.substr(0, dot) + extension;
}

// Takes an unsigned JSON number or a string. Base 0 lets the prefix choose the radix, so "0x1f"
// gives 31. Trailing characters, as in "0x1fz", give nothing, and so do empty and overflowing
// strings, for which stoull throws.
std::optional<uint64_t> hexNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  size_t used = 0;
  try {
    const uint64_t n = std::stoull(text, &used, 0);
    if (used != text.size()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string imageRecordPathFor(const std::string& reportPath) {
  return replacedExtension(reportPath, ".images.json");
}

std::string minidumpPathFor(const std::string& reportPath) {
  return replacedExtension(reportPath, ".dmp");
}

std::optional<std::vector<ImageFacts>> readImageRecord(const std::string& path) {
  const auto bytes = platform::readRegularFile(path, 16 << 20);
  if (!bytes) return std::nullopt;
  return parseImageRecord(*bytes);
}

std::optional<std::vector<ImageFacts>> parseImageRecord(const std::string& bytes) {
  // The `false` makes a syntax error come back as a discarded value instead of an exception.
  const auto record = nlohmann::json::parse(bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object() || !record.contains("images") ||
      !record["images"].is_array()) {
    return std::nullopt;
  }
  std::vector<ImageFacts> images;
  for (const auto& item : record["images"]) {
    if (!item.is_object()) continue;
    // A field of another type than the record's reads as absent.
    auto text = [&](const char* key) {
      const auto found = item.find(key);
      return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // By reference: a copy of a value nested thousands deep recurses as deep.
    static const nlohmann::json absent;
    auto field = [&](const char* key) -> const nlohmann::json& {
      const auto found = item.find(key);
      return found != item.end() ? *found : absent;
    };
    ImageFacts facts;
    facts.name = text("name");
    facts.path = text("path");
    facts.base = hexNumber(field("base")).value_or(0);
    const nlohmann::json& size = field("size");
    facts.size = size.is_number_unsigned() ? size.get<uint64_t>() : hexNumber(size).value_or(0);
    facts.buildId = text("buildId");
    // One character that is not hex drops the whole id: debugIdOf would skip it and build an
    // identifier from shifted digits.
    if (facts.buildId.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      facts.buildId.clear();
    }
    images.push_back(std::move(facts));
  }
  return images;
}

std::string debugIdOf(const std::string& buildIdHex) {
  if (buildIdHex.empty()) return {};
  std::string hex;
  for (char c : buildIdHex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // Pads a short id and cuts a long one to 16 bytes: "abcd" gets 28 zeros, a 40-digit id loses its
  // last 8 digits.
  hex.resize(32, '0');
  hex.resize(32);
  auto swapped = [&](size_t from, size_t bytes) {
    std::string out;
    for (size_t i = bytes; i-- > 0;) out += hex.substr(from + 2 * i, 2);
    return out;
  };
  // The first three groups are byte-swapped and the last two keep their order:
  // "0123456789abcdef0123456789abcdef" gives "67452301-ab89-efcd-0123-456789abcdef".
  return swapped(0, 4) + "-" + swapped(8, 2) + "-" + swapped(12, 2) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

}  // namespace delivery
