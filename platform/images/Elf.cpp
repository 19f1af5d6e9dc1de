// A file's headers and notes are read with pread; only a file whose symbol table is wanted is
// mapped, so the many stripped libraries of a process cost no mapping at all.
#include "platform/images/Elf.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace {

size_t alignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Whether [offset, offset + count * size) lies within a block of `total` bytes.
bool within(uint64_t offset, uint64_t count, uint64_t size, uint64_t total) {
  if (offset > total) return false;
  return size == 0 || count <= (total - offset) / size;
}

}  // namespace

std::span<const uint8_t> gnuBuildIdInNotes(const uint8_t* notes, size_t size, size_t alignment) {
  if (alignment != 8) alignment = 4;
  size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) note;
    std::memcpy(&note, notes + at, sizeof note);
    const size_t name = at + sizeof note;
    if (note.n_namesz > size - name) break;
    const size_t desc = name + alignUp(note.n_namesz, alignment);
    if (desc > size || note.n_descsz > size - desc) break;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
        std::memcmp(notes + name, "GNU", 4) == 0) {
      return {notes + desc, note.n_descsz};
    }
    at = desc + alignUp(note.n_descsz, alignment);
  }
  return {};
}

std::span<const ElfW(Phdr)> loadedProgramHeaders(const link_map* map) {
  if (map == nullptr || map->l_ld == nullptr) return {};
  dl_find_object found{};
  if (_dl_find_object(const_cast<ElfW(Dyn)*>(map->l_ld), &found) != 0) return {};
  const auto* start = static_cast<const uint8_t*>(found.dlfo_map_start);
  const auto span = static_cast<size_t>(static_cast<const uint8_t*>(found.dlfo_map_end) - start);
  const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(start);
  if (span < sizeof *elf || std::memcmp(elf->e_ident, ELFMAG, SELFMAG) != 0 ||
      elf->e_phentsize != sizeof(ElfW(Phdr)) ||
      !within(elf->e_phoff, elf->e_phnum, sizeof(ElfW(Phdr)), span)) {
    return {};
  }
  return {reinterpret_cast<const ElfW(Phdr)*>(start + elf->e_phoff), elf->e_phnum};
}

std::span<const uint8_t> loadedBuildId(const link_map* map) {
  for (const ElfW(Phdr) & header : loadedProgramHeaders(map)) {
    if (header.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const uint8_t*>(map->l_addr + header.p_vaddr);
    auto id = gnuBuildIdInNotes(notes, header.p_memsz, header.p_align);
    if (!id.empty()) return id;
  }
  return {};
}

ElfFile::~ElfFile() { release(); }

void ElfFile::release() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  if (fd_ >= 0) close(fd_);
  data_ = nullptr;
  fd_ = -1;
}

ElfFile::ElfFile(ElfFile&& other) noexcept { *this = std::move(other); }

ElfFile& ElfFile::operator=(ElfFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    header_ = other.header_;
    sections_ = std::move(other.sections_);
    buildId_ = std::move(other.buildId_);
    buildIdRead_ = std::exchange(other.buildIdRead_, false);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

namespace {

bool readAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

bool ElfFile::open(const char* path) {
  *this = ElfFile();
  // Non-blocking, so a FIFO put in a library's place cannot hold the caller.
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct stat status {};
  if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) ||
      !readAt(fd_, &header_, sizeof header_, 0)) {
    release();
    return false;
  }
  size_ = static_cast<size_t>(status.st_size);
  const ElfW(Ehdr)& elf = header_;
  const bool usable = std::memcmp(elf.e_ident, ELFMAG, SELFMAG) == 0 &&
                      elf.e_ident[EI_CLASS] == ELFCLASS64 && elf.e_ident[EI_DATA] == ELFDATA2LSB &&
                      elf.e_machine == EM_X86_64 && elf.e_shentsize == sizeof(ElfW(Shdr)) &&
                      elf.e_shnum > 0 &&
                      within(elf.e_shoff, elf.e_shnum, sizeof(ElfW(Shdr)), size_);
  sections_.resize(usable ? elf.e_shnum : 0);
  if (!usable ||
      !readAt(fd_, sections_.data(), sections_.size() * sizeof(ElfW(Shdr)), elf.e_shoff)) {
    *this = ElfFile();
    return false;
  }
  return true;
}

void ElfFile::releaseResidentPages() {
  if (data_ != nullptr) madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
}

bool ElfFile::map() {
  if (data_ != nullptr) return true;
  if (fd_ < 0) return false;
  void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  close(fd_);
  fd_ = -1;
  if (mapped == MAP_FAILED) return false;
  data_ = static_cast<const uint8_t*>(mapped);
  return true;
}

std::vector<ElfW(Phdr)> ElfFile::programHeaders() const {
  const ElfW(Ehdr)& elf = header_;
  std::vector<ElfW(Phdr)> headers;
  if (elf.e_phentsize != sizeof(ElfW(Phdr)) ||
      !within(elf.e_phoff, elf.e_phnum, sizeof(ElfW(Phdr)), size_)) {
    return headers;
  }
  headers.resize(elf.e_phnum);
  const size_t bytes = headers.size() * sizeof(ElfW(Phdr));
  const bool read = data_ != nullptr
                        ? (std::memcpy(headers.data(), data_ + elf.e_phoff, bytes), true)
                        : readAt(fd_, headers.data(), bytes, elf.e_phoff);
  if (!read) headers.clear();
  return headers;
}

std::span<const uint8_t> ElfFile::contents(const ElfW(Shdr) & section) const {
  if (data_ == nullptr || section.sh_type == SHT_NOBITS ||
      !within(section.sh_offset, section.sh_size, 1, size_)) {
    return {};
  }
  return {data_ + section.sh_offset, section.sh_size};
}

std::span<const uint8_t> ElfFile::buildId() {
  if (!buildIdRead_) {
    buildIdRead_ = true;
    for (const ElfW(Shdr) & section : sections_) {
      // Build-id notes are a few dozen bytes; a larger note section is read only once mapped.
      if (section.sh_type != SHT_NOTE || !within(section.sh_offset, section.sh_size, 1, size_))
        continue;
      std::vector<uint8_t> notes(section.sh_size);
      const bool read =
          data_ != nullptr
              ? (std::memcpy(notes.data(), data_ + section.sh_offset, notes.size()), true)
              : readAt(fd_, notes.data(), notes.size(), section.sh_offset);
      const auto id = read ? gnuBuildIdInNotes(notes.data(), notes.size(), section.sh_addralign)
                           : std::span<const uint8_t>();
      if (!id.empty()) {
        buildId_.assign(id.begin(), id.end());
        break;
      }
    }
  }
  return buildId_;
}

bool ElfFile::hasSection(uint32_t type) const {
  return std::any_of(sections_.begin(), sections_.end(),
                     [type](const ElfW(Shdr) & section) { return section.sh_type == type; });
}

ElfSymbolTable ElfFile::symbolTable(uint32_t type) {
  for (const ElfW(Shdr) & section : sections_) {
    if (section.sh_type != type) continue;
    if (section.sh_entsize != sizeof(ElfW(Sym)) || section.sh_link >= sections_.size() || !map())
      return {};
    const auto symbols = contents(section);
    const auto strings = contents(sections_[section.sh_link]);
    if (symbols.empty() || strings.empty() ||
        reinterpret_cast<uintptr_t>(symbols.data()) % alignof(ElfW(Sym)) != 0) {
      return {};
    }
    // Names are read up to their terminating zero: a table whose end is not one ends at its last.
    size_t stringsSize = strings.size();
    while (stringsSize > 0 && strings[stringsSize - 1] != 0) --stringsSize;
    return {reinterpret_cast<const ElfW(Sym)*>(symbols.data()), symbols.size() / sizeof(ElfW(Sym)),
            reinterpret_cast<const char*>(strings.data()), stringsSize};
  }
  return {};
}

bool ElfFile::isAllocatedSection(size_t index) const {
  return index != SHN_UNDEF && index < SHN_LORESERVE && index < sections_.size() &&
         (sections_[index].sh_flags & SHF_ALLOC) != 0;
}

}  // namespace platform
