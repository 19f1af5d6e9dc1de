// Image lines are written as UTF-8; bytes of a path that do not decode become U+FFFD. A bundle
// folder whose information dictionary lies in a Resources folder inside it (a framework's
// Versions/A) counts as a bundle with that dictionary.
#include "ZeltoCrashReporterFramework/Image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"

namespace {

std::string format(const char* pattern, unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Built by appending: GCC 12 at -O3 takes `"(" + std::string&&` for an overlapping copy.
std::string enclosed(const char* before, const std::string& middle, const char* after) {
  std::string text(before);
  text += middle;
  text += after;
  return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Turns the hex text back into a number, so that sorting compares values: as text, "FF0" would
// sort after "1000".
unsigned long long addressOf(const Image& image) {
  return std::strtoull(textOf(image.startAddress()).c_str(), nullptr, 16);
}

// `path` stays the image's outer folder even when `information` was read from the Resources folder
// inside it, because the later lookup tries climb from `path`.
struct FolderBundle {
  std::string path;
  std::optional<platform::Bundle> information;
};

std::optional<FolderBundle> bundleAt(const std::string& folder) {
  auto bundle = platform::Bundle::atPath(folder);
  if (!bundle) return std::nullopt;
  FolderBundle found{bundle->path(), std::nullopt};
  // An empty dictionary alone is not enough to redirect: the inner bundle is opened only when a
  // property list really exists there. Otherwise the outer bundle is kept, and its keys simply
  // read as missing.
  if (bundle->infoDictionary().empty() &&
      platform::isRegularFile(bundle->path() + "/Resources/Info.plist")) {
    found.information = platform::Bundle::atPath(bundle->path() + "/Resources");
  } else {
    found.information = std::move(bundle);
  }
  return found;
}

Text valueIn(const std::optional<FolderBundle>& bundle, const std::string& key) {
  if (!bundle || !bundle->information) return std::nullopt;
  return bundle->information->stringForInfoDictionaryKey(key);
}

}  // namespace

Image::Image(Text startAddress, Text endAddress, Text name, Text bundleIdentifier,
             Text shortVersionString, Text bundleVersion, Text version, Text UUID, Text path,
             Text source_version)
    : startAddress_(std::move(startAddress)),
      endAddress_(std::move(endAddress)),
      name_(std::move(name)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      shortVersionString_(std::move(shortVersionString)),
      bundleVersion_(std::move(bundleVersion)),
      version_(std::move(version)),
      UUID_(std::move(UUID)),
      path_(std::move(path)),
      dylib_lc_source_version_(std::move(source_version)) {}

std::string sourceVersionText(uint64_t packed) {
  const unsigned long long a = packed >> 40, b = (packed >> 30) & 0x3ff, c = (packed >> 20) & 0x3ff,
                           d = (packed >> 10) & 0x3ff, e = packed & 0x3ff;
  // Appended piece by piece, as in enclosed().
  std::string text = std::to_string(a);
  const auto part = [&text](unsigned long long value) {
    text += '.';
    text += std::to_string(value);
  };
  part(b);
  if (c != 0) part(c);
  if (c != 0 && d != 0) part(d);
  if (c != 0 && d != 0 && e != 0) part(e);
  return text;
}

// Each try runs only if the one before it lacked the key. For /F/X.framework/Versions/A/X, with
// bundle paths as given, the folders are /F/X.framework/Versions/A, then
// /F/X.framework/Versions/Resources, then /F/X.framework/Resources.
Text lookUpImageBundleValue(const std::string& imagePath, const std::string& key) {
  auto first = bundleAt(platform::deletingLastPathComponent(imagePath));
  // The first folder must open as a bundle, since both later paths are derived from its path;
  // without it no further folder is tried.
  if (!first) return std::nullopt;
  if (Text value = valueIn(first, key)) return value;
  const std::string& folder = first->path;
  std::string second =
      endsWith(folder, "MacOS") || endsWith(folder, "MacOS/")
          ? platform::deletingLastPathComponent(platform::deletingLastPathComponent(folder))
          : platform::deletingLastPathComponent(folder) + "/Resources";
  if (Text value = valueIn(bundleAt(second), key)) return value;
  // Derived from the second path as text, so this try is made even when no bundle was found there.
  std::string third =
      platform::deletingLastPathComponent(platform::deletingLastPathComponent(second)) +
      "/Resources";
  return valueIn(bundleAt(third), key);
}

std::vector<Image> gatherImages(const std::vector<platform::LoadedImage>& images,
                                const ImageBundleLookup& lookup) {
  std::vector<Image> records;
  records.reserve(images.size());
  for (const platform::LoadedImage& loaded : images) {
    Image image;
    const std::string path = validUtf8(loaded.path);
    image.setName(platform::lastPathComponent(path));
    image.setStartAddress(format("%llX", loaded.header));
    if (loaded.header == 0) break;
    if (loaded.sourceVersion)
      image.setDylib_lc_source_version(sourceVersionText(*loaded.sourceVersion));
    if (loaded.buildId) image.setUUID(enclosed(" <", platform::uuidText(*loaded.buildId), "> "));
    image.setPath(path);
    if (platform::isSharedObject(loaded.path)) {
      image.setVersion(enclosed("(", textOf(image.dylib_lc_source_version()), ")"));
    } else {
      Text shortVersion = lookup(loaded.path, "CFBundleShortVersionString");
      Text identifier = lookup(loaded.path, "CFBundleIdentifier");
      Text bundleVersion = lookup(loaded.path, "CFBundleVersion");
      image.setShortVersionString(shortVersion ? validUtf8Text(shortVersion) : Text("0.0"));
      image.setBundleVersion(bundleVersion ? validUtf8Text(bundleVersion) : Text("0.0"));
      image.setVersion(enclosed(
          "(", textOf(image.shortVersionString()) + "-" + textOf(image.bundleVersion()), ")"));
      if (identifier) image.setName(validUtf8Text(identifier));
    }
    records.push_back(std::move(image));
  }
  return records;
}

void orderImages(std::vector<Image>& images) {
  // The sort is stable, so images with equal start addresses keep their loader order. It must come
  // before the loop, which takes each end from the next neighbour.
  std::stable_sort(images.begin(), images.end(),
                   [](const Image& a, const Image& b) { return addressOf(a) < addressOf(b); });
  for (size_t i = 0; i < images.size(); ++i) {
    // Starts 1000 and 5000 give the first image the end 4fff. An end therefore includes any gap up
    // to the next image and is not the image's true size.
    images[i].setEndAddress(i + 1 < images.size() ? format("%llx", addressOf(images[i + 1]) - 1)
                                                  : format("%llX", 0x7FFFFFFFFFFFFFFFULL));
  }
}

std::string imageLine(const Image& image) {
  return "0x" + textOf(image.startAddress()) + "    - 0x" + textOf(image.endAddress()) + "   " +
         textOf(image.name()) + " " + textOf(image.version()) + "  " + textOf(image.UUID()) + "  " +
         textOf(image.path());
}

// The order of steps matters: `gatherImages` leaves the end addresses unset, and `orderImages`
// fills them in before the lines are formatted.
std::string binaryImageLines() {
  std::vector<Image> images = gatherImages(platform::loadedImages(), lookUpImageBundleValue);
  orderImages(images);
  std::string lines;
  for (const Image& image : images) lines += imageLine(image) + "\n";
  return lines;
}

void zeltoCrashReporterWriteBinaryImages(int reportFd) {
  platform::writeAll(reportFd, binaryImageLines());
}
