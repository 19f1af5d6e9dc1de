// Loaded images from the loader's list of link maps, read without its lock (dl_iterate_phdr
// takes one that a suspended thread may hold, and the list is read while every other thread is
// suspended); each image's program headers come from its ELF header in memory. The source
// version comes from the real file name (links resolved) of a shared object, since ELF carries no
// version of its own; an object whose file cannot be resolved (the vDSO) uses its loader name.
#include "platform/images/Images.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/images/Elf.h"

namespace platform {
namespace {

std::string fileNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string executablePath() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string realFileName(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return fileNameOf(path);
  return fileNameOf(resolved);
}

LoadedImage imageOf(const link_map* map) {
  LoadedImage image;
  image.path = map->l_name && map->l_name[0] ? map->l_name : executablePath();
  for (const ElfW(Phdr) & segment : loadedProgramHeaders(map)) {
    if (segment.p_type == PT_LOAD && segment.p_offset == 0 && image.header == 0) {
      image.header = map->l_addr + segment.p_vaddr;
    }
  }
  // The first 16 bytes of the build id, zero padded.
  const std::span<const uint8_t> id = loadedBuildId(map);
  if (!id.empty()) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), id.data(), id.size() < bytes.size() ? id.size() : bytes.size());
    image.buildId = bytes;
  }
  if (isSharedObject(image.path))
    image.sourceVersion = sourceVersionOfFileName(realFileName(image.path));
  return image;
}

}  // namespace

uint64_t loadedImagesGeneration() {
  uint64_t generation = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* out) {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          *static_cast<uint64_t*>(out) =
              static_cast<uint64_t>(info->dlpi_adds) << 32 ^ static_cast<uint64_t>(info->dlpi_subs);
        }
        return 1;  // the counts are the same in every entry
      },
      &generation);
  return generation;
}

uint64_t loadedImagesFingerprint() {
  uint64_t mixed = 0;
  size_t count = 0;
  for (const link_map* map = _r_debug.r_map; map != nullptr && count < 65536;
       map = map->l_next, ++count) {
    mixed = (mixed ^ static_cast<uint64_t>(map->l_addr)) * 0x100000001b3ULL;
    mixed = (mixed ^ reinterpret_cast<uintptr_t>(map->l_name)) * 0x100000001b3ULL;
  }
  return mixed ^ count;
}

std::vector<LoadedImage> loadedImages() {
  std::vector<LoadedImage> images;
  images.reserve(256);
  for (const link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next) {
    images.push_back(imageOf(map));
  }
  return images;
}

std::vector<LoadedImageExtent> loadedImageExtents() {
  std::vector<LoadedImageExtent> extents;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (const link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next) {
    LoadedImageExtent extent;
    uint64_t low = UINT64_MAX, high = 0;
    for (const ElfW(Phdr) & segment : loadedProgramHeaders(map)) {
      if (segment.p_type != PT_LOAD) continue;
      if (segment.p_offset == 0 && extent.header == 0)
        extent.header = map->l_addr + segment.p_vaddr;
      low = std::min<uint64_t>(low, segment.p_vaddr);
      high = std::max<uint64_t>(high, segment.p_vaddr + segment.p_memsz);
    }
    if (high > low) extent.size = (high + page - 1) / page * page - low / page * page;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (uint8_t byte : loadedBuildId(map)) {
      extent.buildId += kDigits[byte >> 4];
      extent.buildId += kDigits[byte & 15];
    }
    extents.push_back(std::move(extent));
  }
  return extents;
}

bool isSharedObject(const std::string& path) {
  std::string name = fileNameOf(path);
  return (name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0) ||
         name.find(".so.") != std::string::npos;
}

std::optional<uint64_t> sourceVersionOfFileName(const std::string& fileName) {
  size_t at = fileName.find(".so.");
  if (at == std::string::npos) return std::nullopt;
  const char* text = fileName.c_str() + at + 4;
  static constexpr int kShift[5] = {40, 30, 20, 10, 0};
  static constexpr uint64_t kLimit[5] = {(1ULL << 24) - 1, 1023, 1023, 1023, 1023};
  uint64_t packed = 0;
  int parts = 0;
  while (parts < 5 && *text >= '0' && *text <= '9') {
    uint64_t value = 0;
    while (*text >= '0' && *text <= '9') {
      value = value * 10 + static_cast<uint64_t>(*text - '0');
      if (value > kLimit[parts]) value = kLimit[parts];
      ++text;
    }
    packed |= value << kShift[parts];
    ++parts;
    if (*text != '.') break;
    ++text;
  }
  if (parts == 0) return std::nullopt;
  return packed;
}

std::string uuidText(const std::array<uint8_t, 16>& b) {
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace platform
