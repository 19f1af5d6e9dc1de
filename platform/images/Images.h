// The images (main program and shared objects) loaded in the own process, in loader order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct LoadedImage {
  std::string path;     // the loader's name; the main program's is the target of /proc/self/exe
  uint64_t header = 0;  // where the ELF header lies in memory (0: no segment maps it)
  std::optional<std::array<uint8_t, 16>>
      buildId;  // first 16 bytes of the GNU build id, zero padded
  std::optional<uint64_t>
      sourceVersion;  // A.B.C.D.E packed 24.10.10.10.10, from the real file name
};

std::vector<LoadedImage> loadedImages();

// What symbol servers match an image by, beside its header address: the extent of its PT_LOAD
// segments (lowest vaddr to highest vaddr + memsz, page aligned) and its whole GNU build id.
struct LoadedImageExtent {
  uint64_t header = 0;
  uint64_t size = 0;
  std::string buildId;  // lower-case hex; empty when it has none
};
// The same images as loadedImages(), in the same order.
std::vector<LoadedImageExtent> loadedImageExtents();

// A number that changes whenever an image is loaded or unloaded (the loader's counts of both), so
// what was gathered from the loaded images can be kept while it stays the same.
uint64_t loadedImagesGeneration();
// The same hint from the loader's list of images read without its lock, for code that may not
// wait for it: their count, load addresses and the loader's name records, mixed. A list that changes while it is read may
// give a number that matches neither state.
// Context: signal handler.
uint64_t loadedImagesFingerprint();

// A shared object: its file name ends in ".so" or contains ".so.".
bool isSharedObject(const std::string& path);

// The version after ".so." in a file name ("libz.so.1.2.13" gives 1.2.13), packed; nothing when
// the name carries none.
std::optional<uint64_t> sourceVersionOfFileName(const std::string& fileName);

// The 16 bytes in upper-case 8-4-4-4-12 form.
std::string uuidText(const std::array<uint8_t, 16>& bytes);

}  // namespace platform
