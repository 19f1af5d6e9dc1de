// Reading ELF objects of this machine's class: a file mapped read-only (its symbol tables and its
// GNU build id), and the build id of an image loaded in the own process.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// The descriptor bytes of the GNU build-id note (NT_GNU_BUILD_ID) in a block of ELF notes;
// empty when the block holds none.
std::span<const uint8_t> gnuBuildIdInNotes(const uint8_t* notes, size_t size, size_t alignment);

// The program headers of a loaded image, read from its ELF header in memory (found through the
// mapping that holds its dynamic section, without the loader's lock); empty when they cannot be
// found there.
std::span<const ElfW(Phdr)> loadedProgramHeaders(const link_map* map);

// The GNU build id of a loaded image, read from its notes in memory; empty when it has none.
std::span<const uint8_t> loadedBuildId(const link_map* map);

// One symbol table of a file and the string table its names are in.
struct ElfSymbolTable {
  const ElfW(Sym) * symbols = nullptr;
  size_t count = 0;
  const char* strings = nullptr;
  size_t stringsSize = 0;
  // The name of symbol `i`, or null when its name lies outside the string table.
  const char* name(size_t i) const {
    const size_t at = symbols[i].st_name;
    return at < stringsSize ? strings + at : nullptr;
  }
};

// An ELF file: its headers are read at open, and the whole file is mapped read-only only when a
// symbol table is asked for, so a stripped file costs a few reads and no mapping. The mapping is
// lazy (only the pages read are brought in); whatever points into it stays valid while the object
// lives.
class ElfFile {
 public:
  ElfFile() = default;
  ~ElfFile();
  ElfFile(ElfFile&& other) noexcept;
  ElfFile& operator=(ElfFile&& other) noexcept;
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // Opens the regular file at `path`; false when it cannot be read or is not a well-formed ELF
  // file of this machine's class with section headers.
  bool open(const char* path);
  bool isOpen() const { return fd_ >= 0 || data_ != nullptr; }

  const ElfW(Ehdr) & header() const { return header_; }
  // The program headers, or none when the file has none within its size.
  std::vector<ElfW(Phdr)> programHeaders() const;
  std::span<const uint8_t> buildId();
  // Whether the file has a section of this type (SHT_SYMTAB, SHT_DYNSYM).
  bool hasSection(uint32_t type) const;
  // The first section of this type with its linked string table; an empty table when there is
  // none or it does not lie within the file.
  ElfSymbolTable symbolTable(uint32_t type);
  // Whether the section a symbol refers to is loaded into memory (SHF_ALLOC); false for special
  // section indexes.
  bool isAllocatedSection(size_t index) const;
  // Gives back the pages of the mapping read so far; what points into it stays valid, and a
  // later read brings its page in again from the file.
  void releaseResidentPages();

 private:
  void release();
  bool map();
  std::span<const uint8_t> contents(const ElfW(Shdr) & section) const;

  int fd_ = -1;  // open until the file is mapped
  size_t size_ = 0;
  ElfW(Ehdr) header_{};
  std::vector<ElfW(Shdr)> sections_;
  std::vector<uint8_t> buildId_;
  bool buildIdRead_ = false;
  const uint8_t* data_ = nullptr;  // the mapping, once made
};

}  // namespace platform
