// The image record written beside a report ("<report stem>.images.json"): each image's whole
// build id and true extent, which the report's own layout cannot carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace delivery {

struct ImageFacts {
  std::string name;
  std::string path;
  uint64_t base = 0;
  uint64_t size = 0;
  std::string buildId;  // lowercase hex, empty when the image has none
};

// The record's images in the report's order; nothing when the file is missing or malformed.
std::optional<std::vector<ImageFacts>> readImageRecord(const std::string& path);
// The same from the record's text.
std::optional<std::vector<ImageFacts>> parseImageRecord(const std::string& text);

// The record's path for a report: its extension replaced by ".images.json".
std::string imageRecordPathFor(const std::string& reportPath);
// The minidump's path for a report: its extension replaced by ".dmp".
std::string minidumpPathFor(const std::string& reportPath);

// Debug identifiers as symbol servers match ELF files: the first 16 bytes of the build id
// (zero-padded) as a little-endian GUID, lowercase with dashes; empty for no build id.
std::string debugIdOf(const std::string& buildIdHex);

}  // namespace delivery
