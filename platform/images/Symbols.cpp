// Frame text: the image, symbol and offset of a code address.
// Addresses are resolved through _dl_find_object and symbol tables read beforehand, never through
// dladdr: dladdr takes the loader's lock, which a stopped thread may hold (in dlopen, or on its
// first use of a loaded library's thread-local data), and the report is written while every other
// thread is stopped.
// Where dladdr names a symbol, the same one is chosen (the nearest dynamic symbol holding the
// address, the first in table order among equals), so names agree with dladdr's; only where it
// names none does the rest of the table speak, preferring functions. An image's own .symtab is
// used while its file still carries one; the separate debug file under /usr/lib/debug/.build-id
// is looked for only for a stripped file, since it holds the table that strip removed. A file is
// trusted only while its GNU build id is the loaded image's, as it may have been replaced.
// Demangling is libiberty's cplus_demangle_v3_callback, the demangler __cxa_demangle is built
// from, which hands out the text through a callback and keeps its work arrays on the stack, so it
// allocates nothing; like __cxa_demangle it refuses names of more than 1,024 characters, which
// bounds that stack use to a few hundred KiB.
#include "platform/images/Symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/images/Elf.h"
#include "platform/images/SymbolsTesting.h"
#include "platform/text/Decimal.h"
#include "platform/text/Utf8.h"

// libiberty.h declares basename unless told the C library does; <cstring> has declared it.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

namespace platform {
namespace {

constexpr size_t kImageColumnWidth = 35;

char gExecutablePath[4096];  // for frames of the main program, whose loader name is empty

// Context: threads stopped.
const char* executablePath() {
  if (gExecutablePath[0] == '\0') {
    ssize_t length = readlink("/proc/self/exe", gExecutablePath, sizeof gExecutablePath - 1);
    gExecutablePath[length > 0 ? length : 0] = '\0';
  }
  return gExecutablePath;
}

// Context: threads stopped.
const char* fileNameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A line built in the caller's buffer, cut where it is full; never more than its size less one
// byte, so a terminating zero always fits.
// Context: threads stopped.
class Line {
 public:
  Line(char* buffer, size_t size) : out_(buffer), room_(size - 1) {}

  size_t length() const { return length_; }

  void text(const char* text, size_t length) {
    const size_t count = std::min(length, room_ - length_);
    std::memcpy(out_ + length_, text, count);
    length_ += count;
  }
  void text(const char* text) { this->text(text, std::strlen(text)); }

  void padTo(size_t from, size_t width) {
    if (length_ - from >= width) return;
    const size_t count = std::min(width - (length_ - from), room_ - length_);
    std::memset(out_ + length_, ' ', count);
    length_ += count;
  }

  void decimal(uint64_t value) {
    char digits[24];
    size_t count = 0;
    putDecimal(digits, count, value);
    text(digits, count);
  }
  void signedDecimal(int64_t value) {
    if (value < 0) text("-", 1);
    decimal(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
  }

  void hex16(uint64_t value) {
    char digits[16];
    for (int i = 15; i >= 0; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 0xF];
    text(digits, sizeof digits);
  }

  // The text with each ill-formed part replaced by U+FFFD; only whole characters are written.
  void utf8(const char* text, size_t length) {
    length_ += copyAsValidUtf8(text, length, out_ + length_, room_ - length_ + 1);
  }

  size_t finish() {
    out_[length_] = '\0';
    return length_;
  }

 private:
  char* out_;
  size_t room_;
  size_t length_ = 0;
};

// The image column of a frame line: the file name of the path, valid UTF-8, cut to at most 35
// bytes at a character boundary.
// Context: threads stopped.
void imageColumnOf(const char* path, char (&column)[kImageColumnWidth + 1]) {
  const char* name = fileNameOf(path);
  copyAsValidUtf8(name, std::strlen(name), column, sizeof column);
}

// ---------------------------------------------------------------------------------------------
// Dynamic symbols, read from the image in memory.

struct DynamicSymbols {
  const ElfW(Sym) * symbols = nullptr;
  const char* strings = nullptr;
  size_t stringsSize = 0;
  size_t first = 0;  // dladdr looks at the symbols [first, count)
  size_t count = 0;
  bool gnuHash = false;
};

// The number of symbols a GNU hash table covers, and where its hashed symbols start.
// Context: threads stopped.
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

// Context: threads stopped.
bool readDynamicSymbols(const link_map* map, uintptr_t mapStart, DynamicSymbols& out) {
  // The loader relocates these entries in place, except in read-only dynamic sections (vDSO).
  auto pointer = [&](ElfW(Addr) value) { return value < mapStart ? value + map->l_addr : value; };
  const uint32_t* gnuHash = nullptr;
  const uint32_t* sysvHash = nullptr;
  for (const ElfW(Dyn)* entry = map->l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB:
        out.symbols = reinterpret_cast<const ElfW(Sym)*>(pointer(entry->d_un.d_ptr));
        break;
      case DT_STRTAB:
        out.strings = reinterpret_cast<const char*>(pointer(entry->d_un.d_ptr));
        break;
      case DT_STRSZ:
        out.stringsSize = entry->d_un.d_val;
        break;
      case DT_GNU_HASH:
        gnuHash = reinterpret_cast<const uint32_t*>(pointer(entry->d_un.d_ptr));
        break;
      case DT_HASH:
        sysvHash = reinterpret_cast<const uint32_t*>(pointer(entry->d_un.d_ptr));
        break;
      default:
        break;
    }
  }
  if (out.symbols == nullptr || out.strings == nullptr ||
      (gnuHash == nullptr && sysvHash == nullptr)) {
    return false;
  }
  out.gnuHash = gnuHash != nullptr;
  if (gnuHash != nullptr) {
    gnuHashRange(gnuHash, out.first, out.count);
  } else {
    out.first = 0;
    out.count = sysvHash[1];
  }
  return true;
}

// Whether dladdr would consider the symbol at all (it then takes the nearest that holds the
// address). Without a GNU hash table it looks at exported symbols only.
// Context: threads stopped.
bool dladdrConsiders(const DynamicSymbols& table, const ElfW(Sym) & symbol) {
  if (symbol.st_shndx == SHN_UNDEF && symbol.st_value == 0) return false;
  if (symbol.st_shndx == SHN_ABS || ELF64_ST_TYPE(symbol.st_info) == STT_TLS) return false;
  if (symbol.st_name >= table.stringsSize) return false;
  if (!table.gnuHash) {
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
    if (binding != STB_GLOBAL && binding != STB_WEAK) return false;
    if (visibility == STV_HIDDEN || visibility == STV_INTERNAL) return false;
  }
  return true;
}

// The size dladdr gives a symbol: an undefined one (a program's PLT entry) holds its start only.
// Context: threads stopped.
uint64_t dladdrSize(const ElfW(Sym) & symbol) {
  return symbol.st_shndx == SHN_UNDEF ? 0 : symbol.st_size;
}

// The nearest dynamic symbol holding the image-relative address `at`, chosen as dladdr chooses.
// Context: threads stopped.
const ElfW(Sym) * nearestDynamicSymbol(const DynamicSymbols& table, uint64_t at) {
  const ElfW(Sym)* match = nullptr;
  for (size_t i = table.first; i < table.count; ++i) {
    const ElfW(Sym)& symbol = table.symbols[i];
    if (!dladdrConsiders(table, symbol) || at < symbol.st_value) continue;
    const uint64_t size = dladdrSize(symbol);
    if (!(size == 0 ? at == symbol.st_value : at - symbol.st_value < size)) continue;
    if (match != nullptr && match->st_value >= symbol.st_value) continue;
    match = &symbol;
  }
  return match;
}

// ---------------------------------------------------------------------------------------------
// The prepared index of an image's whole symbol table: 12 bytes a symbol, on pages of its own,
// and nothing else of the tables kept resident (the file's pages read while indexing are given
// back; a report reads the names it needs from the file again).

// A symbol as the indexing collects it. Its rank orders symbols that hold the same address:
// dladdr's choices first (by their position in the dynamic table), then functions, then the
// stronger binding.
struct Candidate {
  uint64_t start;  // the symbol's value; the image's load bias is added when resolving
  const char* name;
  uint32_t nameOffset;  // in its string table
  bool fromFile;        // the file's .symtab, else the dynamic table in memory
  uint32_t size;
  uint32_t rank;
};

constexpr uint32_t kRankDynamic = 1u << 31;  // dladdr would consider it
constexpr uint32_t kRankFunction = 1u << 30;
constexpr uint32_t kRankBindingShift = 28;  // 2 global, 1 weak, 0 local
constexpr uint32_t kRankOrderMask = (1u << 28) - 1;

// One indexed symbol. The index is sorted by start; among symbols of the same start the better
// one comes later, so a search from above meets it first.
struct Entry {
  uint32_t start;  // from the image's index base
  uint32_t size;   // kSizeMask bits of size (0: holds its start only), and the two flags
  uint32_t name;   // kNameOffsetMask bits of offset into the string table kNameFromFile picks
};
static_assert(sizeof(Entry) == 12);

constexpr uint32_t kSizeDynamic = 1u << 31;
constexpr uint32_t kSizeFunction = 1u << 30;
constexpr uint32_t kSizeMask = kSizeFunction - 1;
constexpr uint32_t kNameFromFile = 1u << 31;
constexpr uint32_t kNameOffsetMask = kNameFromFile - 1;

// The highest end of every entry up to the end of a block of this many is kept once a block,
// so a search knows where it can stop.
constexpr size_t kReachBlock = 128;

uint32_t clampedOrder(size_t position) {
  return static_cast<uint32_t>(std::min<size_t>(position, kRankOrderMask));
}
uint32_t clampedSize(uint64_t size) {
  return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

// Symbols of a table other than dladdr's choices worth naming a frame by: code and data, with
// a size unless typed as a function (hand-written entry points such as a signal return).
bool namesCode(const ElfW(Sym) & symbol) {
  switch (ELF64_ST_TYPE(symbol.st_info)) {
    case STT_FUNC:
    case STT_GNU_IFUNC:
    case STT_OBJECT:
      return true;
    case STT_NOTYPE:
      return symbol.st_size != 0;
    default:
      return false;  // sections, files, thread-local data
  }
}

uint32_t otherRank(const ElfW(Sym) & symbol, size_t position) {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  const unsigned binding = ELF64_ST_BIND(symbol.st_info);
  const uint32_t strength = binding == STB_LOCAL ? 0 : binding == STB_WEAK ? 1 : 2;
  return (type == STT_FUNC || type == STT_GNU_IFUNC ? kRankFunction : 0) |
         strength << kRankBindingShift | clampedOrder(position);
}

// How much better `a` names an address it holds than another candidate of the same start:
// dladdr's choice first in table order, then functions, the stronger binding, the table order.
uint64_t goodnessAtSameStart(const Candidate& a) {
  const uint64_t order = kRankOrderMask - (a.rank & kRankOrderMask);
  if ((a.rank & kRankDynamic) != 0) return uint64_t{1} << 40 | order;
  return static_cast<uint64_t>(a.rank >> kRankBindingShift) << 28 | order;
}

// Memory straight from the kernel, given back whole when freed: the index and the work arrays
// of a large table would otherwise stay in the allocator's arenas after indexing.
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t count) {
    void* room = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(room);
  }
  void deallocate(T* room, size_t count) { munmap(room, count * sizeof(T)); }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};
template <typename T>
using PageVector = std::vector<T, PageAllocator<T>>;

enum class TableSource { None, OwnFile, DebugFile };

struct ImageSymbols {
  const link_map* map = nullptr;
  ElfW(Addr) bias = 0;
  const ElfW(Dyn) * dynamic = nullptr;
  uintptr_t mapStart = 0;
  std::string loaderName;
  char column[kImageColumnWidth + 1] = {};
  uint64_t base = 0;  // the entries' starts are counted from here
  PageVector<Entry> entries;
  // Per block of entries, the highest end so far, from base: a few hundred bytes, which a
  // mapping of its own would round up to a page.
  std::vector<uint32_t> reach;
  const char* dynamicStrings = nullptr;
  const char* fileStrings = nullptr;
  ElfFile file;  // the file whose .symtab is indexed; its names point into it
  TableSource source = TableSource::None;
  size_t tableSymbols = 0;  // in the tables read, indexed or not

  // Context: threads stopped.
  const char* nameOf(const Entry& entry) const {
    const char* strings = (entry.name & kNameFromFile) != 0 ? fileStrings : dynamicStrings;
    return strings + (entry.name & kNameOffsetMask);
  }
};

// Whether `a`, lower in the index than `b`, names an address both hold better: only by being
// dladdr's choice, or a function where neither is.
// Context: threads stopped.
bool better(const Entry& a, const Entry& b) {
  const bool dynamicA = (a.size & kSizeDynamic) != 0;
  if (dynamicA != ((b.size & kSizeDynamic) != 0)) return dynamicA;
  return !dynamicA && (a.size & kSizeFunction) != 0 && (b.size & kSizeFunction) == 0;
}

// The entry that names the image-relative address `at`, or null.
// Context: threads stopped.
const Entry* nearestEntry(const ImageSymbols& image, uint64_t at) {
  if (at < image.base || image.entries.empty()) return nullptr;
  const uint64_t offset = at - image.base;
  const auto& entries = image.entries;
  auto above =
      std::upper_bound(entries.begin(), entries.end(), offset,
                       [](uint64_t value, const Entry& entry) { return value < entry.start; });
  const Entry* best = nullptr;
  for (auto i = static_cast<size_t>(above - entries.begin()); i-- > 0;) {
    const Entry& entry = entries[i];
    const uint64_t size = entry.size & kSizeMask;
    const bool holds = size == 0 ? entry.start == offset : offset - entry.start < size;
    if (holds && (best == nullptr || better(entry, *best))) best = &entry;
    // Leaving a block: nothing below it reaches this far, nor starts here.
    if (i % kReachBlock == 0 && i > 0) {
      const size_t below = i / kReachBlock - 1;
      if (entries[i - 1].start < offset && image.reach[below] <= offset) break;
    }
  }
  return best;
}

void addDynamicSymbols(PageVector<Candidate>& candidates, const DynamicSymbols& table) {
  candidates.reserve(candidates.size() + table.count);
  for (size_t i = 0; i < table.count; ++i) {
    const ElfW(Sym)& symbol = table.symbols[i];
    if (symbol.st_name > kNameOffsetMask) continue;
    if (i >= table.first && dladdrConsiders(table, symbol)) {
      candidates.push_back({symbol.st_value, table.strings + symbol.st_name, symbol.st_name, false,
                            clampedSize(dladdrSize(symbol)), kRankDynamic | clampedOrder(i)});
    } else if (symbol.st_shndx != SHN_UNDEF && symbol.st_shndx < SHN_LORESERVE &&
               namesCode(symbol) && symbol.st_name != 0 && symbol.st_name < table.stringsSize) {
      candidates.push_back({symbol.st_value, table.strings + symbol.st_name, symbol.st_name, false,
                            clampedSize(symbol.st_size), otherRank(symbol, i)});
    }
  }
}

void addFileSymbols(PageVector<Candidate>& candidates, const ElfFile& file,
                    const ElfSymbolTable& table) {
  candidates.reserve(candidates.size() + table.count);
  for (size_t i = 1; i < table.count; ++i) {
    const ElfW(Sym)& symbol = table.symbols[i];
    if (!namesCode(symbol) || !file.isAllocatedSection(symbol.st_shndx)) continue;
    const char* name = table.name(i);
    if (name == nullptr || name[0] == '\0' || symbol.st_name > kNameOffsetMask) continue;
    candidates.push_back({symbol.st_value, name, symbol.st_name, true, clampedSize(symbol.st_size),
                          otherRank(symbol, i)});
  }
}

// The candidates' positions in the order of their addresses, dynamic symbols first among equal
// ones (they are added first, and the sort is stable). A radix sort over the bits in which the
// addresses differ: an image spans a few MiB, so that is two or three passes.
PageVector<uint32_t> addressOrder(const PageVector<Candidate>& candidates) {
  struct Key {
    uint64_t offset;
    uint32_t position;
  };
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (const Candidate& candidate : candidates) {
    low = std::min(low, candidate.start);
    high = std::max(high, candidate.start);
  }
  PageVector<Key> keys(candidates.size());
  PageVector<Key> spare(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i)
    keys[i] = {candidates[i].start - low, static_cast<uint32_t>(i)};
  const uint64_t span = candidates.empty() ? 0 : high - low;
  for (unsigned shift = 0; shift < 64 && (span >> shift) != 0; shift += 8) {
    size_t counts[257] = {};
    for (const Key& key : keys) ++counts[((key.offset >> shift) & 0xFF) + 1];
    for (size_t digit = 1; digit < 257; ++digit) counts[digit] += counts[digit - 1];
    for (const Key& key : keys) spare[counts[(key.offset >> shift) & 0xFF]++] = key;
    keys.swap(spare);
  }
  PageVector<uint32_t> order(candidates.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].position;
  return order;
}

// Sorts the candidates by address, drops the file's copies of dynamic symbols (both tables list
// an exported symbol), orders each address's symbols worst first and packs them into the index
// with the blocks' reach. Starts more than 4 GiB above the lowest are left out.
void finishIndex(ImageSymbols& image, const PageVector<Candidate>& candidates) {
  const PageVector<uint32_t> order = addressOrder(candidates);
  PageVector<uint32_t> kept;
  kept.reserve(order.size());
  size_t runStart = 0;       // where the candidates of the current address start in `kept`
  size_t runDynamicEnd = 0;  // and where its dynamic ones end
  for (uint32_t position : order) {
    const Candidate& candidate = candidates[position];
    if (kept.empty() || candidates[kept.back()].start != candidate.start)
      runStart = runDynamicEnd = kept.size();
    if ((candidate.rank & kRankDynamic) != 0) {
      runDynamicEnd = kept.size() + 1;
    } else {
      bool copy = false;
      for (size_t d = runStart; d < runDynamicEnd && !copy; ++d) {
        const Candidate& dynamic = candidates[kept[d]];
        copy = dynamic.size == candidate.size && std::strcmp(dynamic.name, candidate.name) == 0;
      }
      if (copy) continue;
    }
    kept.push_back(position);
  }
  // Within each address, worst first.
  for (size_t from = 0; from < kept.size();) {
    size_t to = from + 1;
    while (to < kept.size() && candidates[kept[to]].start == candidates[kept[from]].start) ++to;
    if (to - from > 1) {
      std::stable_sort(kept.begin() + static_cast<ptrdiff_t>(from),
                       kept.begin() + static_cast<ptrdiff_t>(to), [&](uint32_t a, uint32_t b) {
                         return goodnessAtSameStart(candidates[a]) <
                                goodnessAtSameStart(candidates[b]);
                       });
    }
    from = to;
  }
  image.base = kept.empty() ? 0 : candidates[kept.front()].start;
  size_t fitting = 0;
  for (uint32_t position : kept) fitting += candidates[position].start - image.base <= UINT32_MAX;
  image.entries.reserve(fitting);
  image.reach.reserve(fitting / kReachBlock + 1);
  uint64_t reach = 0;
  for (uint32_t position : kept) {
    const Candidate& candidate = candidates[position];
    const uint64_t start = candidate.start - image.base;
    if (start > UINT32_MAX) continue;
    const uint32_t size = std::min(candidate.size, kSizeMask);
    const bool dynamic = (candidate.rank & kRankDynamic) != 0;
    const bool function = !dynamic && (candidate.rank & kRankFunction) != 0;
    image.entries.push_back({static_cast<uint32_t>(start),
                             size | (dynamic ? kSizeDynamic : 0) | (function ? kSizeFunction : 0),
                             candidate.nameOffset | (candidate.fromFile ? kNameFromFile : 0)});
    reach = std::max(reach, start + size);
    if (image.entries.size() % kReachBlock == 0) {
      image.reach.push_back(static_cast<uint32_t>(std::min<uint64_t>(reach, UINT32_MAX)));
    }
  }
}

std::string& debugFileRoot() {
  static auto* root = new std::string("/usr/lib/debug");
  return *root;
}

// The loaded image's file, by build id, or where the image has none, by its program headers.
bool isLoadedImage(ElfFile& file, const link_map* map, uintptr_t mapStart) {
  const auto loaded = loadedBuildId(map);
  if (!loaded.empty()) {
    const auto id = file.buildId();
    return std::equal(id.begin(), id.end(), loaded.begin(), loaded.end());
  }
  const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(mapStart);
  const auto headers = file.programHeaders();
  return file.header().e_type == elf->e_type && headers.size() == elf->e_phnum &&
         !headers.empty() &&
         std::memcmp(headers.data(), reinterpret_cast<const char*>(mapStart) + elf->e_phoff,
                     headers.size() * sizeof(ElfW(Phdr))) == 0;
}

std::string debugFilePath(std::span<const uint8_t> id) {
  static const char kHex[] = "0123456789abcdef";
  std::string path = debugFileRoot() + "/.build-id/";
  for (size_t i = 0; i < id.size(); ++i) {
    path += kHex[id[i] >> 4];
    path += kHex[id[i] & 0xF];
    if (i == 0) path += '/';
  }
  return path + ".debug";
}

std::unique_ptr<ImageSymbols> indexImage(const link_map* map, uintptr_t mapStart) {
  auto image = std::make_unique<ImageSymbols>();
  image->map = map;
  image->bias = map->l_addr;
  image->dynamic = map->l_ld;
  image->mapStart = mapStart;
  image->loaderName = map->l_name != nullptr ? map->l_name : "";
  const char* path = image->loaderName.empty() ? executablePath() : image->loaderName.c_str();
  imageColumnOf(path, image->column);

  PageVector<Candidate> candidates;
  DynamicSymbols dynamic;
  if (readDynamicSymbols(map, mapStart, dynamic)) {
    addDynamicSymbols(candidates, dynamic);
    image->dynamicStrings = dynamic.strings;
    image->tableSymbols += dynamic.count;
  }

  // Only a path names a file: the loader's bare names (the vDSO's) are no file of ours.
  ElfFile own;
  if (std::strchr(path, '/') != nullptr && own.open(path) && own.hasSection(SHT_SYMTAB) &&
      isLoadedImage(own, map, mapStart)) {
    const ElfSymbolTable table = own.symbolTable(SHT_SYMTAB);
    if (table.count > 1) {
      addFileSymbols(candidates, own, table);
      image->fileStrings = table.strings;
      image->tableSymbols += table.count;
      image->file = std::move(own);
      image->source = TableSource::OwnFile;
    }
  }
  const auto id = loadedBuildId(map);
  if (image->source == TableSource::None && id.size() >= 2) {
    ElfFile debug;
    if (debug.open(debugFilePath(id).c_str())) {
      const auto debugId = debug.buildId();
      const bool same = std::equal(debugId.begin(), debugId.end(), id.begin(), id.end());
      const ElfSymbolTable table = same ? debug.symbolTable(SHT_SYMTAB) : ElfSymbolTable{};
      if (table.count > 1) {
        addFileSymbols(candidates, debug, table);
        image->fileStrings = table.strings;
        image->tableSymbols += table.count;
        image->file = std::move(debug);
        image->source = TableSource::DebugFile;
      }
    }
  }
  finishIndex(*image, candidates);
  image->file.releaseResidentPages();
  return image;
}

// The prepared images, ordered by where their mapping starts; null until the first
// prepareSymbols. Never freed: a report may still be written while the process runs its exit
// handlers.
std::vector<std::unique_ptr<ImageSymbols>>* gImages = nullptr;

// Context: threads stopped.
const ImageSymbols* preparedImage(const link_map* map, uintptr_t mapStart) {
  if (gImages == nullptr) return nullptr;
  const auto& images = *gImages;
  auto at = std::lower_bound(images.begin(), images.end(), mapStart,
                             [](const std::unique_ptr<ImageSymbols>& image, uintptr_t start) {
                               return image->mapStart < start;
                             });
  if (at == images.end()) return nullptr;
  const ImageSymbols& image = **at;
  const bool same = image.mapStart == mapStart && image.map == map && image.bias == map->l_addr &&
                    image.dynamic == map->l_ld;
  return same ? &image : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Addresses resolved since the last prepareSymbols, so the same return address in many stacks,
// and the frame text and the symbol name of one frame, cost one search. It serves the thread
// that prepared it only, and only addresses of prepared images.

struct CacheSlot {
  uintptr_t address;
  const ImageSymbols* image;
  const Entry* entry;  // null: the image has no symbol for the address
  uint32_t generation;
};

constexpr unsigned kCacheBits = 13;
constexpr size_t kCacheSlots = size_t{1} << kCacheBits;
constexpr size_t kCacheProbes = 8;

CacheSlot* gCache = nullptr;
uint32_t gCacheGeneration = 0;
pthread_t gCacheThread{};
bool gCacheReady = false;  // set by prepareSymbols, cleared when the tables are forgotten

// Context: threads stopped.
CacheSlot* cacheSlots() {
  if (!gCacheReady || !pthread_equal(pthread_self(), gCacheThread)) return nullptr;
  return gCache;
}

// Names demangled since the last prepareSymbols, under the same rules: the C++ frames of a report
// repeat across its threads, and demangling one name costs microseconds. Each slot keeps the
// mangled name and its readable form in a fixed arena; once the arena is full, names are
// demangled afresh.
struct DemangledSlot {
  uint64_t hash;
  uint32_t at;  // where the mangled name starts in the arena; its readable form follows it
  uint32_t mangledLength;
  uint32_t readableLength;
  uint32_t generation;
  bool demangles;
};

constexpr size_t kDemangledSlots = 1024;
constexpr size_t kDemangledArena = 256 * 1024;

DemangledSlot* gDemangled = nullptr;
char* gDemangledArena = nullptr;
size_t gDemangledUsed = 0;

// Context: threads stopped.
uint64_t nameHash(const char* text, size_t length) {
  uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
  for (size_t i = 0; i < length; ++i)
    hash = (hash ^ static_cast<unsigned char>(text[i])) * 0x100000001B3ull;
  return hash;
}

// Context: threads stopped.
size_t cacheHome(uintptr_t address) {
  return static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> (64 - kCacheBits));
}

// Context: threads stopped.
const Entry* nearestEntryCached(const ImageSymbols& image, uintptr_t address) {
  CacheSlot* slots = cacheSlots();
  CacheSlot* free = nullptr;
  if (slots != nullptr) {
    const size_t home = cacheHome(address);
    for (size_t probe = 0; probe < kCacheProbes; ++probe) {
      CacheSlot& slot = slots[(home + probe) & (kCacheSlots - 1)];
      if (slot.generation != gCacheGeneration) {
        free = &slot;
        break;
      }
      if (slot.address == address && slot.image == &image) return slot.entry;
    }
  }
  const Entry* entry = nearestEntry(image, address - image.bias);
  if (free != nullptr) *free = {address, &image, entry, gCacheGeneration};
  return entry;
}

struct Resolved {
  const char* path = nullptr;    // the loader's name of the image
  const char* column = nullptr;  // the prepared image column, when the image is prepared
  uintptr_t base = 0;            // where the image's mapping starts
  const char* symbol = nullptr;
  uintptr_t symbolAddress = 0;
};

// The image holding the address and its nearest symbol.
// Context: threads stopped.
bool resolve(const void* address, Resolved& out) {
  dl_find_object
      found;  // filled when found; left uninitialised, as clearing it costs as much as the search
  if (_dl_find_object(const_cast<void*>(address), &found) != 0 || found.dlfo_link_map == nullptr) {
    return false;
  }
  const link_map* map = found.dlfo_link_map;
  const auto start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
  const auto at = reinterpret_cast<uintptr_t>(address);
  out.path = map->l_name;
  out.base = start;
  if (const ImageSymbols* image = preparedImage(map, start)) {
    out.column = image->column;
    if (const Entry* entry = nearestEntryCached(*image, at)) {
      out.symbol = image->nameOf(*entry);
      out.symbolAddress = image->bias + image->base + entry->start;
    }
    return true;
  }
  DynamicSymbols table;
  if (!readDynamicSymbols(map, start, table)) return true;
  if (const ElfW(Sym)* symbol = nearestDynamicSymbol(table, at - map->l_addr)) {
    out.symbol = table.strings + symbol->st_name;
    out.symbolAddress = map->l_addr + symbol->st_value;
  }
  return true;
}

struct DemangledText {
  char* out;
  size_t size;
  size_t length;
  bool overflow;
};

// Context: threads stopped.
void appendDemangled(const char* piece, size_t length, void* opaque) {
  auto& text = *static_cast<DemangledText*>(opaque);
  if (text.overflow || length >= text.size - text.length) {
    text.overflow = true;
    return;
  }
  std::memcpy(text.out + text.length, piece, length);
  text.length += length;
}

// Room for the caches, given by the kernel as untouched zero pages: a host that never has a
// report pays no memory for them. All-zero bytes are free slots of these plain records.
template <typename T>
T* zeroPages(size_t count) {
  void* room =
      mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return new T[count]();
  return static_cast<T*>(room);
}

}  // namespace

bool symbolsPrepared() { return gImages != nullptr; }

void prepareSymbols() {
  // The termination report's dispatch thread and the fault report's preparation may both come
  // here at the start.
  static std::mutex preparing;
  const std::lock_guard<std::mutex> lock(preparing);
  executablePath();
  if (gImages == nullptr) gImages = new std::vector<std::unique_ptr<ImageSymbols>>();
  auto& images = *gImages;
  std::vector<std::unique_ptr<ImageSymbols>> next;
  for (const link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next) {
    dl_find_object found{};
    if (map->l_ld == nullptr || _dl_find_object(const_cast<ElfW(Dyn)*>(map->l_ld), &found) != 0 ||
        found.dlfo_link_map != map) {
      continue;
    }
    const auto start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
    const char* name = map->l_name != nullptr ? map->l_name : "";
    auto kept =
        std::find_if(images.begin(), images.end(), [&](const std::unique_ptr<ImageSymbols>& image) {
          return image && image->map == map && image->mapStart == start &&
                 image->bias == map->l_addr && image->dynamic == map->l_ld &&
                 image->loaderName == name;
        });
    next.push_back(kept != images.end() ? std::move(*kept) : indexImage(map, start));
  }
  std::sort(next.begin(), next.end(),
            [](const auto& a, const auto& b) { return a->mapStart < b->mapStart; });
  images = std::move(next);

  if (gCache == nullptr) gCache = zeroPages<CacheSlot>(kCacheSlots);
  if (gDemangled == nullptr) {
    gDemangled = zeroPages<DemangledSlot>(kDemangledSlots);
    gDemangledArena = zeroPages<char>(kDemangledArena);
  }
  gDemangledUsed = 0;
  // A slot of an earlier generation is free; the first generation in use is 1.
  if (++gCacheGeneration == 0) {
    std::fill(gCache, gCache + kCacheSlots, CacheSlot{});
    std::fill(gDemangled, gDemangled + kDemangledSlots, DemangledSlot{});
    gCacheGeneration = 1;
  }
  gCacheThread = pthread_self();
  gCacheReady = true;
}

void setDebugFileRootForTesting(const char* root) {
  debugFileRoot() = root;
  if (gImages != nullptr) gImages->clear();
  gCacheReady = false;
}

SymbolIndexFigures symbolIndexFigures() {
  SymbolIndexFigures figures;
  if (gImages == nullptr) return figures;
  for (const auto& image : *gImages) {
    ++figures.images;
    figures.symbols += image->entries.size();
    figures.tableSymbols += image->tableSymbols;
    figures.indexBytes +=
        image->entries.size() * sizeof(Entry) + image->reach.size() * sizeof(uint32_t);
    if (image->source == TableSource::OwnFile) ++figures.ownTables;
    if (image->source == TableSource::DebugFile) ++figures.debugFiles;
  }
  return figures;
}

bool demangle(const char* mangled, char* out, size_t size) {
  if (mangled == nullptr || out == nullptr || size == 0) return false;
  const size_t length = std::strlen(mangled);
  DemangledSlot* free = nullptr;
  uint64_t hash = 0;
  if (gDemangled != nullptr && cacheSlots() != nullptr) {
    hash = nameHash(mangled, length);
    for (size_t probe = 0; probe < kCacheProbes; ++probe) {
      DemangledSlot& slot = gDemangled[(hash + probe) & (kDemangledSlots - 1)];
      if (slot.generation != gCacheGeneration) {
        free = &slot;
        break;
      }
      if (slot.hash != hash || slot.mangledLength != length ||
          std::memcmp(gDemangledArena + slot.at, mangled, length) != 0) {
        continue;
      }
      const bool fits = slot.demangles && slot.readableLength < size;
      if (fits) std::memcpy(out, gDemangledArena + slot.at + length, slot.readableLength);
      out[fits ? slot.readableLength : 0] = '\0';
      return fits;
    }
  }
  // The options __cxa_demangle passes: parameter lists, and type names as well as symbols.
  DemangledText text{out, size, 0, false};
  const bool done =
      cplus_demangle_v3_callback(mangled, DMGL_PARAMS | DMGL_TYPES, appendDemangled, &text) != 0;
  const size_t readable = done ? text.length : 0;
  if (free != nullptr && !text.overflow && length + readable <= kDemangledArena - gDemangledUsed) {
    std::memcpy(gDemangledArena + gDemangledUsed, mangled, length);
    std::memcpy(gDemangledArena + gDemangledUsed + length, out, readable);
    *free = {hash,
             static_cast<uint32_t>(gDemangledUsed),
             static_cast<uint32_t>(length),
             static_cast<uint32_t>(readable),
             gCacheGeneration,
             done};
    gDemangledUsed += length + readable;
  }
  out[done && !text.overflow ? text.length : 0] = '\0';
  return done && !text.overflow;
}

size_t formatFrame(char* buffer, size_t size, int number, const void* address, bool returnAddress) {
  if (size == 0) return 0;
  const auto value = reinterpret_cast<uintptr_t>(address);
  const void* named =
      returnAddress && value > 0 ? reinterpret_cast<const void*>(value - 1) : address;
  char column[kImageColumnWidth + 1] = "???";
  const char* image = column;
  const char* symbol = "0x0";
  uintptr_t offset = value;
  Resolved found;
  if (resolve(named, found) && found.path != nullptr) {
    if (found.column != nullptr) {
      image = found.column;
    } else {
      imageColumnOf(found.path[0] != '\0' ? found.path : executablePath(), column);
    }
    if (found.symbol != nullptr) {
      symbol = found.symbol;
      offset = value - found.symbolAddress;
    } else {
      symbol = image;
      offset = value - found.base;
    }
  }
  // "%-4d%-35s 0x%016lx %s + %lu", except that a number of four or more characters keeps one
  // blank before the image, so a reader that splits at blanks still finds both.
  Line line(buffer, size);
  line.signedDecimal(number);
  const size_t numberLength = line.length();
  line.padTo(0, 4);
  if (numberLength >= 4) line.padTo(0, numberLength + 1);
  const size_t imageStart = line.length();
  line.utf8(image, std::strlen(image));
  line.padTo(imageStart, kImageColumnWidth);
  line.text(" 0x");
  line.hex16(value);
  line.text(" ");
  line.utf8(symbol, std::strlen(symbol));
  line.text(" + ");
  line.decimal(offset);
  return line.finish();
}

const char* symbolName(const void* address) {
  Resolved found;
  if (!resolve(address, found)) return nullptr;
  return found.symbol;
}

}  // namespace platform
