// Loaded images from the loader's list of link maps, read without its lock (dl_iterate_phdr
// takes one that a suspended thread may hold, and the list is read while every other thread is
// suspended); each image's program headers come from its ELF header in memory. The source
// version comes from the real file name (links resolved) of a shared object, since ELF carries no
// version of its own; an object whose file cannot be resolved (the vDSO) uses its loader name.
#include "platform/Images.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

size_t alignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

std::optional<std::array<uint8_t, 16>> buildIdIn(const uint8_t* notes, size_t size,
                                                 size_t alignment) {
  if (alignment != 8) alignment = 4;
  size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) note;
    std::memcpy(&note, notes + at, sizeof note);
    size_t name = at + sizeof note;
    size_t desc = name + alignUp(note.n_namesz, alignment);
    size_t next = desc + alignUp(note.n_descsz, alignment);
    if (desc > size || note.n_descsz > size - desc) break;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
        std::memcmp(notes + name, "GNU", 4) == 0) {
      std::array<uint8_t, 16> id{};
      std::memcpy(id.data(), notes + desc, note.n_descsz < 16 ? note.n_descsz : 16);
      return id;
    }
    at = next;
  }
  return std::nullopt;
}

// The ELF header and program headers of the object, found from the mapping that holds its
// dynamic section.
bool programHeaders(const link_map* map, const ElfW(Phdr) * &headers, size_t& count) {
  if (map->l_ld == nullptr) return false;
  dl_find_object found{};
  if (_dl_find_object(const_cast<ElfW(Dyn)*>(map->l_ld), &found) != 0) return false;
  const auto* elf = static_cast<const ElfW(Ehdr)*>(found.dlfo_map_start);
  if (std::memcmp(elf->e_ident, ELFMAG, SELFMAG) != 0 || elf->e_phentsize != sizeof(ElfW(Phdr)))
    return false;
  const auto* start = static_cast<const char*>(found.dlfo_map_start);
  if (elf->e_phoff + elf->e_phnum * sizeof(ElfW(Phdr)) >
      static_cast<size_t>(static_cast<const char*>(found.dlfo_map_end) - start)) {
    return false;
  }
  headers = reinterpret_cast<const ElfW(Phdr)*>(start + elf->e_phoff);
  count = elf->e_phnum;
  return true;
}

LoadedImage imageOf(const link_map* map) {
  LoadedImage image;
  image.path = map->l_name && map->l_name[0] ? map->l_name : executablePath();
  const ElfW(Phdr)* headers = nullptr;
  size_t count = 0;
  if (programHeaders(map, headers, count)) {
    for (size_t i = 0; i < count; ++i) {
      const ElfW(Phdr)& segment = headers[i];
      if (segment.p_type == PT_LOAD && segment.p_offset == 0 && image.header == 0) {
        image.header = map->l_addr + segment.p_vaddr;
      } else if (segment.p_type == PT_NOTE && !image.buildId) {
        const auto* notes = reinterpret_cast<const uint8_t*>(map->l_addr + segment.p_vaddr);
        image.buildId = buildIdIn(notes, segment.p_memsz, segment.p_align);
      }
    }
  }
  if (isSharedObject(image.path))
    image.sourceVersion = sourceVersionOfFileName(realFileName(image.path));
  return image;
}

}  // namespace

std::vector<LoadedImage> loadedImages() {
  std::vector<LoadedImage> images;
  images.reserve(256);
  for (const link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next) {
    images.push_back(imageOf(map));
  }
  return images;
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
