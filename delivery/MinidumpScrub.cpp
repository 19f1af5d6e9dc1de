/*
 * Overwrites identifying text inside a minidump held in memory, keeping its length. scrubMinidump
 * checks the header and the stream directory, then hands each stream to the handler for its type:
 * module lists and the loader record lead through offsets to UTF-16 strings, while the /proc
 * copies are scrubbed as plain bytes. Every offset comes from the file itself, so a range must
 * pass Bytes::holds before it is read or written. The Bytes object refers to the caller's string,
 * which must keep its size meanwhile.
 */
#include "delivery/MinidumpScrub.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "minidump/Format.h"

namespace delivery {

namespace {

// The file's bytes, read as little-endian records at bounds-checked offsets.
class Bytes {
 public:
  explicit Bytes(std::string& bytes) : bytes_(bytes) {}
  // The offset is compared first so that the subtraction cannot wrap; adding offset and size
  // instead could overflow.
  bool holds(uint64_t offset, uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  // Does no bounds check of its own, so callers ask holds() first. The lowest byte comes first: 01
  // 02 00 00 reads as 513.
  uint32_t u32(uint64_t offset) const {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
      value = value << 8 | static_cast<unsigned char>(bytes_[offset + i]);
    return value;
  }
  char* at(uint64_t offset) { return bytes_.data() + offset; }

 private:
  std::string& bytes_;
};

// A MINIDUMP_STRING: its byte length, then UTF-16LE units.
void scrubString(Bytes& file, uint32_t rva, const Identity& identity) {
  if (!file.holds(rva, 4)) return;
  const uint32_t length = file.u32(rva);
  // An odd length cannot be whole UTF-16 units. The sum is widened to 64 bits because an rva near
  // the 32-bit limit would wrap to the start of the file.
  if (length % 2 != 0 || !file.holds(uint64_t(rva) + 4, length)) return;
  char* text = file.at(uint64_t(rva) + 4);
  // The units are copied out and written back byte by byte, so neither the alignment of the text
  // nor the byte order of the host matters.
  std::vector<char16_t> units(length / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(text[2 * i]) |
                                     static_cast<unsigned char>(text[2 * i + 1]) << 8);
  }
  scrubInPlace(units.data(), units.size(), identity);
  for (size_t i = 0; i < units.size(); ++i) {
    text[2 * i] = static_cast<char>(units[i] & 0xff);
    text[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
}

void scrubModules(Bytes& file, const minidump::Location& stream, const Identity& identity) {
  if (stream.size < 4 || !file.holds(stream.rva, stream.size)) return;
  const uint32_t count = file.u32(stream.rva);
  // Dividing the room after the 4-byte count shows whether all modules fit, so the loop below can
  // read each nameRva without another check.
  if ((uint64_t(stream.size) - 4) / minidump::kModuleSize < count) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t module = uint64_t(stream.rva) + 4 + uint64_t(i) * minidump::kModuleSize;
    scrubString(file, file.u32(module + offsetof(minidump::Module, nameRva)), identity);
  }
}

void scrubLinkMap(Bytes& file, const minidump::Location& stream, const Identity& identity) {
  if (stream.size < sizeof(minidump::Debug) || !file.holds(stream.rva, stream.size)) return;
  const uint32_t mapRva = file.u32(uint64_t(stream.rva) + offsetof(minidump::Debug, mapRva));
  const uint32_t count = file.u32(uint64_t(stream.rva) + offsetof(minidump::Debug, count));
  // The link map entries lie outside the stream, at an offset it names, so they need a range check
  // of their own.
  if (!file.holds(mapRva, uint64_t(count) * sizeof(minidump::LinkMap))) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t map = mapRva + uint64_t(i) * sizeof(minidump::LinkMap);
    scrubString(file, file.u32(map + offsetof(minidump::LinkMap, nameRva)), identity);
  }
}

}  // namespace

bool scrubMinidump(std::string& bytes, const Identity& identity) {
  Bytes file(bytes);
  // Only the low 16 bits of the version field are compared; the upper half may hold anything.
  if (!file.holds(0, sizeof(minidump::Header)) || file.u32(0) != minidump::kSignature ||
      (file.u32(offsetof(minidump::Header, version)) & 0xffff) != minidump::kVersion) {
    return false;
  }
  const uint32_t count = file.u32(offsetof(minidump::Header, streamCount));
  const uint32_t directory = file.u32(offsetof(minidump::Header, directoryRva));
  // Covers the whole directory at once, which is what lets the loop read each entry unchecked.
  if (!file.holds(directory, uint64_t(count) * sizeof(minidump::Directory))) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = directory + uint64_t(i) * sizeof(minidump::Directory);
    const uint32_t type = file.u32(entry + offsetof(minidump::Directory, type));
    const minidump::Location stream{file.u32(entry + offsetof(minidump::Directory, location) +
                                             offsetof(minidump::Location, size)),
                                    file.u32(entry + offsetof(minidump::Directory, location) +
                                             offsetof(minidump::Location, rva))};
    switch (type) {
      case minidump::kModuleListStream:
        scrubModules(file, stream, identity);
        break;
      case minidump::kLinuxDsoDebug:
        scrubLinkMap(file, stream, identity);
        break;
      case minidump::kLinuxMaps:
      case minidump::kLinuxCmdLine:
      case minidump::kLinuxProcStatus:
        if (file.holds(stream.rva, stream.size)) {
          scrubInPlace(file.at(stream.rva), stream.size, identity);
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace delivery
