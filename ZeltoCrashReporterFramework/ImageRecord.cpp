// The image record of termination reports.
#include "ZeltoCrashReporterFramework/ImageRecord.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/storage/Files.h"

namespace {

// Filled by `prepareImageRecord` while allocation is still allowed, then only read by
// `writeImageRecordBeside`.
std::string gRecord;
bool gPrepared = false;
// Fixed storage for the three paths, so that building them needs no heap. Each write reuses the
// buffers, so two writes must not overlap.
char gRecordPath[PATH_MAX];
char gTemporaryPath[PATH_MAX];
char gFolder[PATH_MAX];

std::string hexAddress(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Copies `text` after `at` in `buffer`; false when it does not fit.
// Context: threads stopped.
bool append(char* buffer, size_t& at, const char* text, size_t length) {
  // The extra byte is for the terminating zero, which is rewritten after every piece so that the
  // buffer is a complete string at each step.
  if (at + length + 1 > PATH_MAX) return false;
  std::memcpy(buffer + at, text, length);
  at += length;
  buffer[at] = '\0';
  return true;
}

}  // namespace

std::string imageRecordText(const std::vector<platform::LoadedImage>& loaded,
                            const std::vector<platform::LoadedImageExtent>& extents) {
  std::vector<std::pair<const platform::LoadedImage*, const platform::LoadedImageExtent*>> ordered;
  static const platform::LoadedImageExtent kUnknown;
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (loaded[i].header == 0) break;  // the report's list ends at the first image without one
    // The two lists come from separate calls, so a position counts only if the header address
    // agrees too. An image without a match still gets its entry, with the default extent.
    const bool matches = i < extents.size() && extents[i].header == loaded[i].header;
    ordered.emplace_back(&loaded[i], matches ? &extents[i] : &kUnknown);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first->header < b.first->header; });
  nlohmann::json images = nlohmann::json::array();
  for (const auto& [image, extent] : ordered) {
    const auto slash = image->path.rfind('/');
    images.push_back(
        {{"name", slash == std::string::npos ? image->path : image->path.substr(slash + 1)},
         {"path", image->path},
         {"base", hexAddress(image->header)},
         {"size", extent->size},
         {"buildId", extent->buildId}});
  }
  // Paths may hold bytes that are not UTF-8; the replace handler substitutes them, where the
  // default one would throw.
  return nlohmann::json{{"images", images}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace) +
         "\n";
}

void prepareImageRecord() {
  // The termination report's dispatch thread and the fault report's preparation may both come
  // here at the start.
  static std::mutex preparing;
  std::string record = imageRecordText(platform::loadedImages(), platform::loadedImageExtents());
  const std::lock_guard<std::mutex> lock(preparing);
  gRecord.swap(record);
  gPrepared = true;
}

void writeImageRecordBeside(const char* reportPath) {
  if (!gPrepared || reportPath == nullptr) return;
  const size_t length = std::strlen(reportPath);
  const char* slash = std::strrchr(reportPath, '/');
  if (slash == nullptr) return;
  const char* dot = std::strrchr(slash, '.');
  // The dot is searched for from the last slash, so dots in folder names do not count.
  // "/r/app.txt" has a stem of 6 characters and gives "/r/app.images.json"; a name whose only dot
  // comes first, such as "/r/.app", is kept whole.
  const size_t stem =
      dot != nullptr && dot > slash + 1 ? static_cast<size_t>(dot - reportPath) : length;
  static constexpr char kExtension[] = ".images.json";
  size_t at = 0;
  if (!append(gRecordPath, at, reportPath, stem) ||
      !append(gRecordPath, at, kExtension, sizeof kExtension - 1)) {
    return;
  }
  // The temporary name starts with "." in the same folder, so readers pass it over.
  const size_t folderLength = static_cast<size_t>(slash - reportPath);
  size_t t = 0;
  if (!append(gTemporaryPath, t, reportPath, folderLength + 1) ||
      !append(gTemporaryPath, t, ".", 1) ||
      !append(gTemporaryPath, t, gRecordPath + folderLength + 1, at - folderLength - 1)) {
    return;
  }
  size_t f = 0;
  if (!append(gFolder, f, reportPath, folderLength)) return;
  const int fd = platform::aboveStandardDescriptors(
      open(gTemporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd < 0) return;
  platform::giveToFolderOwner(fd, gFolder);
  const bool written = platform::writeAll(fd, gRecord);
  // The descriptor is closed even after a failed write. The rename is reached only when both write
  // and close succeeded, so the final name never receives a partly written record; any failure
  // removes the temporary file.
  if (close(fd) != 0 || !written || rename(gTemporaryPath, gRecordPath) != 0)
    unlink(gTemporaryPath);
}
