// Reading ELF objects of this machine's class: a file mapped read-only (its symbol tables and its
// GNU build id), and the build id of an image loaded in the own process.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// The descriptor bytes of the GNU build-id note (NT_GNU_BUILD_ID) in a block of ELF notes;
// empty when the block holds none.
std::span<const uint8_t> gnuBuildIdInNotes(const uint8_t* notes, size_t size, size_t alignment);

// The GNU build id of a loaded image, read from its notes in memory; empty when it has none.
std::span<const uint8_t> loadedBuildId(const link_map* map);

// One symbol table of a file and the string table its names are in.
struct ElfSymbolTable {
  const ElfW(Sym)* symbols = nullptr;
  size_t count = 0;
  const char* strings = nullptr;
  size_t stringsSize = 0;
  // The name of symbol `i`, or null when its name lies outside the string table.
  const char* name(size_t i) const {
    const size_t at = symbols[i].st_name;
    return at < stringsSize ? strings + at : nullptr;
  }
};

// A whole ELF file mapped read-only. The mapping is lazy, so only the pages read are brought in;
// whatever points into it stays valid while the object lives.
class ElfFile {
 public:
  ElfFile() = default;
  ~ElfFile();
  ElfFile(ElfFile&& other) noexcept;
  ElfFile& operator=(ElfFile&& other) noexcept;
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // Maps the regular file at `path`; false when it cannot be read or is not a well-formed ELF
  // file of this machine's class with section headers.
  bool open(const char* path);
  bool isOpen() const { return data_ != nullptr; }

  const ElfW(Ehdr)& header() const { return *reinterpret_cast<const ElfW(Ehdr)*>(data_); }
  // The program headers, or empty when the file has none within its size.
  std::span<const ElfW(Phdr)> programHeaders() const;
  std::span<const uint8_t> buildId() const;
  // The first section of this type (SHT_SYMTAB, SHT_DYNSYM) with its linked string table; an
  // empty table when there is none or it does not lie within the file.
  ElfSymbolTable symbolTable(uint32_t type) const;
  // Whether the section a symbol refers to is loaded into memory (SHF_ALLOC); false for special
  // section indexes.
  bool isAllocatedSection(size_t index) const;

 private:
  std::span<const uint8_t> contents(const ElfW(Shdr)& section) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::span<const ElfW(Shdr)> sections_;
};

}  // namespace platform
