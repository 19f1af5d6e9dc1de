/*
 * Finds the file with the debug information for a build id by opening candidates and comparing the
 * id stored in them. The facts come from readElfFacts and are judged by BuildId::matches on each
 * route, so a file's name or place alone is never enough. find tries the routes in turn and stops
 * at the first hit. The finder keeps one index per folder and one debuginfod client, both made on
 * first use and changed without a lock, so an instance must not be shared between threads, and
 * files added to an indexed folder later are not seen by inFolderFiles.
 */
#include "tools/symbolicate/DebugFiles.h"

#include <elfutils/debuginfod.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace symbolicate {
namespace {

std::string hexOf(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool isRegularFile(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

}  // namespace

// An empty id on either side matches nothing. For a 16-byte id the file's id is brought to 32
// digits first: a 20-byte id loses its last 8 digits, an 8-byte id gains 16 zeros.
bool BuildId::matches(const std::string& fileId) const {
  if (hex.empty() || fileId.empty()) return false;
  if (whole) return fileId == hex;
  // The report's 16 bytes are the id's first 16, zero-padded when the id is shorter.
  std::string padded = fileId.substr(0, 32);
  padded.resize(32, '0');
  return padded == hex;
}

std::optional<ElfFacts> readElfFacts(const std::string& path) {
  if (!isRegularFile(path)) return std::nullopt;
  // Paths come from reports: a FIFO or device swapped in after the test neither blocks nor streams.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat opened {};
  // Asks the open descriptor, not the path, so the answer is about the very file that will be
  // read.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<ElfFacts> facts;
  // libelf requires this call before elf_begin.
  elf_version(EV_CURRENT);
  if (Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
    if (elf_kind(elf) == ELF_K_ELF) {
      // From here the result is set: an ELF file without a build id or with unreadable sections
      // gives empty facts, not nullopt.
      facts.emplace();
      const void* id = nullptr;
      // The id points into memory owned by elf, so it is copied as hex before elf_end. Zero or a
      // negative length leaves buildId empty.
      const ssize_t length = dwelf_elf_gnu_build_id(elf, &id);
      if (length > 0) facts->buildId = hexOf(static_cast<const unsigned char*>(id), length);
      size_t names = 0;
      if (elf_getshdrstrndx(elf, &names) == 0) {
        for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
          GElf_Shdr header;
          if (gelf_getshdr(section, &header) == nullptr) continue;
          const char* name = elf_strptr(elf, names, header.sh_name);
          // A SHT_NOBITS section has a size but no bytes in the file, so the name and size alone
          // would not do.
          if (name != nullptr && std::strcmp(name, ".debug_info") == 0 &&
              header.sh_type != SHT_NOBITS && header.sh_size > 0) {
            facts->hasDebugInfo = true;
          }
        }
      }
    }
    elf_end(elf);
  }
  ::close(fd);
  return facts;
}

struct DebugFinder::Debuginfod {
  debuginfod_client* client = nullptr;
  ~Debuginfod() {
    if (client != nullptr) debuginfod_end(client);
  }
};

DebugFinder::DebugFinder(std::vector<std::string> folders, std::string systemFolder,
                         bool imageFiles)
    : folders_(std::move(folders)),
      systemFolder_(std::move(systemFolder)),
      imageFiles_(imageFiles) {}

// Defined here, where Debuginfod is a complete type; unique_ptr could not delete it from the
// header.
DebugFinder::~DebugFinder() = default;

// The first two digits name the folder and the others the file: abcdef12 is looked up as
// .build-id/ab/cdef12.debug.
std::optional<DebugFile> DebugFinder::inBuildIdLayout(const std::string& root, const BuildId& id,
                                                      const std::string& from,
                                                      std::vector<Mismatch>& mismatches) {
  if (id.hex.size() < 4) return std::nullopt;
  const std::string folder = root + "/.build-id/" + id.hex.substr(0, 2);
  std::vector<std::string> candidates;
  if (id.whole) {
    candidates.push_back(folder + "/" + id.hex.substr(2) + ".debug");
  } else {
    // Only the first 16 bytes are known: any name in the folder that begins with the rest.
    const std::string rest = id.hex.substr(2);
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      // Compares only as many digits as both have. The rest is 30 digits long: a 20-byte id's name
      // has 38 and must begin with all 30, an 8-byte id's name has 14 and only those are compared.
      // matches checks the padding later.
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ".debug") == 0 &&
          name.rfind(rest.substr(0, std::min(rest.size(), name.size() - 6)), 0) == 0) {
        candidates.push_back(entry->path().string());
      }
    }
    // A shorter id than 16 bytes is zero-padded in the report: its name is a prefix of the rest.
  }
  for (const auto& path : candidates) {
    if (!isRegularFile(path)) continue;
    const auto facts = readElfFacts(path);
    // A file with the right id but no debug information is passed over without being reported as a
    // mismatch.
    if (facts && id.matches(facts->buildId) && facts->hasDebugInfo) {
      return DebugFile{path, facts->buildId, from};
    }
    if (!facts || !id.matches(facts->buildId)) {
      mismatches.push_back({path, facts ? facts->buildId : std::string()});
    }
  }
  return std::nullopt;
}

std::optional<DebugFile> DebugFinder::inFolderFiles(const std::string& folder, const BuildId& id) {
  auto made = indexes_.find(folder);
  if (made == indexes_.end()) {
    std::map<std::string, std::string> index;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      if (!entry->is_regular_file(error)) continue;
      const std::string path = entry->path().string();
      const auto facts = readElfFacts(path);
      if (facts && facts->hasDebugInfo && !facts->buildId.empty()) {
        // emplace keeps the first path when two files carry the same build id.
        index.emplace(facts->buildId, path);
      }
    }
    made = indexes_.emplace(folder, std::move(index)).first;
  }
  // A scan, not a lookup: the keys are whole ids, which a 16-byte id need not equal.
  for (const auto& [fileId, path] : made->second) {
    if (id.matches(fileId)) return DebugFile{path, fileId, folder};
  }
  return std::nullopt;
}

std::optional<DebugFile> DebugFinder::fromDebuginfod(const BuildId& id,
                                                     std::vector<Mismatch>& mismatches) {
  const char* urls = std::getenv("DEBUGINFOD_URLS");
  if (!id.whole || urls == nullptr || *urls == '\0') return std::nullopt;
  // The client is kept for later calls. If debuginfod_begin fails, the null client is kept too and
  // is not asked for again.
  if (!debuginfod_) {
    debuginfod_ = std::make_unique<Debuginfod>();
    debuginfod_->client = debuginfod_begin();
  }
  if (debuginfod_->client == nullptr) return std::nullopt;
  char* path = nullptr;
  // A length of 0 takes the id as hex text.
  const int fd = debuginfod_find_debuginfo(
      debuginfod_->client, reinterpret_cast<const unsigned char*>(id.hex.c_str()), 0, &path);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  // The library allocates the path with malloc, so it is copied and then freed here.
  std::string found = path != nullptr ? path : "";
  std::free(path);
  const auto facts = readElfFacts(found);
  if (!facts || !id.matches(facts->buildId)) {
    mismatches.push_back({found, facts ? facts->buildId : std::string()});
    return std::nullopt;
  }
  if (!facts->hasDebugInfo) return std::nullopt;
  return DebugFile{found, facts->buildId, std::string("debuginfod (") + urls + ")"};
}

std::optional<DebugFile> DebugFinder::find(const BuildId& id, const std::string& imagePath,
                                           std::vector<Mismatch>& mismatches) {
  if (id.hex.empty()) return std::nullopt;
  for (const auto& folder : folders_) {
    // The layout goes first because it opens only files named after the id, while the index reads
    // every file below the folder.
    if (auto file = inBuildIdLayout(folder, id, folder, mismatches)) return file;
    if (auto file = inFolderFiles(folder, id)) return file;
  }
  if (!systemFolder_.empty()) {
    if (auto file = inBuildIdLayout(systemFolder_, id, systemFolder_, mismatches)) return file;
  }
  // On the machine that built it, the image itself may still carry its debug information.
  if (imageFiles_) {
    // The path may now hold another build of the image, so a different id here is expected and not
    // reported.
    if (const auto facts = readElfFacts(imagePath);
        facts && facts->hasDebugInfo && id.matches(facts->buildId)) {
      return DebugFile{imagePath, facts->buildId, "the image's own file"};
    }
  }
  return fromDebuginfod(id, mismatches);
}

}  // namespace symbolicate
