// Frame text: the image, symbol and offset of a code address.
// Addresses are resolved as dladdr resolves them, but through _dl_find_object and the object's
// dynamic symbol table: dladdr takes the loader's lock, which a suspended thread may hold (in
// dlopen, or on its first use of a loaded library's thread-local data), and the report is written
// while every other thread is suspended.
#include "platform/Symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

char gExecutablePath[4096];  // for frames of the main program, whose loader name is empty

const char* executablePath() {
  if (gExecutablePath[0] == '\0') {
    ssize_t length = readlink("/proc/self/exe", gExecutablePath, sizeof gExecutablePath - 1);
    gExecutablePath[length > 0 ? length : 0] = '\0';
  }
  return gExecutablePath;
}

struct Resolved {
  const char* path = nullptr;   // the loader's name of the image
  uintptr_t base = 0;           // where the image's mapping starts
  const char* symbol = nullptr;
  uintptr_t symbolAddress = 0;
};

// The number of symbols a GNU hash table covers, and where its hashed symbols start.
void gnuHashRange(const uint32_t* table, size_t& first, size_t& count) {
  const uint32_t buckets = table[0];
  const uint32_t offset = table[1];
  const uint32_t bloomWords = table[2];
  const auto* bucket = reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomWords);
  const uint32_t* chain = bucket + buckets;
  uint32_t last = 0;
  for (uint32_t i = 0; i < buckets; ++i) last = std::max(last, bucket[i]);
  first = offset;
  if (last < offset) {
    count = offset;
    return;
  }
  while ((chain[last - offset] & 1) == 0) ++last;
  count = last + 1;
}

// The image holding the address and its nearest dynamic symbol, chosen as dladdr chooses it.
bool resolve(const void* address, Resolved& out) {
  dl_find_object found{};
  if (_dl_find_object(const_cast<void*>(address), &found) != 0 || found.dlfo_link_map == nullptr) {
    return false;
  }
  const link_map* map = found.dlfo_link_map;
  const auto start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
  out.path = map->l_name;
  out.base = start;
  // The loader relocates these entries in place, except in read-only dynamic sections (vDSO).
  auto pointer = [&](ElfW(Addr) value) { return value < start ? value + map->l_addr : value; };
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  size_t stringsSize = 0;
  const uint32_t* gnuHash = nullptr;
  const uint32_t* sysvHash = nullptr;
  for (const ElfW(Dyn)* entry = map->l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(pointer(entry->d_un.d_ptr)); break;
      case DT_STRTAB: strings = reinterpret_cast<const char*>(pointer(entry->d_un.d_ptr)); break;
      case DT_STRSZ: stringsSize = entry->d_un.d_val; break;
      case DT_GNU_HASH: gnuHash = reinterpret_cast<const uint32_t*>(pointer(entry->d_un.d_ptr)); break;
      case DT_HASH: sysvHash = reinterpret_cast<const uint32_t*>(pointer(entry->d_un.d_ptr)); break;
      default: break;
    }
  }
  if (symbols == nullptr || strings == nullptr || (gnuHash == nullptr && sysvHash == nullptr)) return true;
  size_t first = 0;
  size_t count = 0;
  if (gnuHash != nullptr) {
    gnuHashRange(gnuHash, first, count);
  } else {
    count = sysvHash[1];
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  const ElfW(Sym)* match = nullptr;
  for (size_t i = first; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (symbol.st_shndx == SHN_UNDEF && symbol.st_value == 0) continue;
    if (symbol.st_shndx == SHN_ABS || ELF64_ST_TYPE(symbol.st_info) == STT_TLS) continue;
    if (symbol.st_name >= stringsSize) continue;
    const uintptr_t value = map->l_addr + symbol.st_value;
    if (at < value) continue;
    const bool sizeless = symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0;
    if (!((sizeless && at == value) || at < value + symbol.st_size)) continue;
    if (match != nullptr && match->st_value >= symbol.st_value) continue;
    match = &symbol;
  }
  if (match != nullptr) {
    out.symbol = strings + match->st_name;
    out.symbolAddress = map->l_addr + match->st_value;
  }
  return true;
}

const char* fileNameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void prepareSymbols() { executablePath(); }

// Provisional: abi::__cxa_demangle allocates.
bool demangle(const char* mangled, char* out, size_t size) {
  if (mangled == nullptr || out == nullptr || size == 0) return false;
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  const bool fits = length < size;
  if (fits) std::memcpy(out, name, length + 1);
  std::free(name);
  return fits;
}

size_t formatFrame(char* buffer, size_t size, int number, const void* address) {
  if (size == 0) return 0;
  const auto value = reinterpret_cast<uintptr_t>(address);
  char image[36] = "???";
  const char* symbol = "0x0";
  uintptr_t offset = value;
  Resolved found;
  if (resolve(address, found) && found.path != nullptr) {
    const char* path = found.path[0] != '\0' ? found.path : executablePath();
    const char* name = fileNameOf(path);
    size_t length = std::min(std::strlen(name), sizeof image - 1);
    std::memcpy(image, name, length);
    image[length] = '\0';
    if (found.symbol != nullptr) {
      symbol = found.symbol;
      offset = value - found.symbolAddress;
    } else {
      symbol = image;
      offset = value - found.base;
    }
  }
  int written = std::snprintf(buffer, size, "%-4d%-35s 0x%016lx %s + %lu", number, image,
                              static_cast<unsigned long>(value), symbol,
                              static_cast<unsigned long>(offset));
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
}

const char* symbolName(const void* address) {
  Resolved found;
  if (!resolve(address, found)) return nullptr;
  return found.symbol;
}

}  // namespace platform
