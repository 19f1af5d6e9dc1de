// The binary images section of a report: one line per loaded image, ordered by load address.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/images/Images.h"
#include "utilities/source/Text.h"

class Image {
 public:
  Image() = default;
  Image(Text startAddress, Text endAddress, Text name, Text bundleIdentifier,
        Text shortVersionString, Text bundleVersion, Text version, Text UUID, Text path,
        Text source_version);

  const Text& startAddress() const { return startAddress_; }
  const Text& endAddress() const { return endAddress_; }
  const Text& name() const { return name_; }
  const Text& bundleIdentifier() const { return bundleIdentifier_; }
  const Text& shortVersionString() const { return shortVersionString_; }
  const Text& bundleVersion() const { return bundleVersion_; }
  const Text& version() const { return version_; }
  const Text& UUID() const { return UUID_; }
  const Text& path() const { return path_; }
  const Text& dylib_lc_source_version() const { return dylib_lc_source_version_; }

  void setStartAddress(Text value) { startAddress_ = std::move(value); }
  void setEndAddress(Text value) { endAddress_ = std::move(value); }
  void setName(Text value) { name_ = std::move(value); }
  void setBundleIdentifier(Text value) { bundleIdentifier_ = std::move(value); }
  void setShortVersionString(Text value) { shortVersionString_ = std::move(value); }
  void setBundleVersion(Text value) { bundleVersion_ = std::move(value); }
  void setVersion(Text value) { version_ = std::move(value); }
  void setUUID(Text value) { UUID_ = std::move(value); }
  void setPath(Text value) { path_ = std::move(value); }
  void setDylib_lc_source_version(Text value) { dylib_lc_source_version_ = std::move(value); }

 private:
  Text startAddress_;
  Text endAddress_;
  Text name_;
  Text bundleIdentifier_;
  Text shortVersionString_;
  Text bundleVersion_;
  Text version_;
  Text UUID_;
  Text path_;
  Text dylib_lc_source_version_;
};

// "A.B" followed by ".C", ".D" and ".E" while each of them and those before it are not zero.
std::string sourceVersionText(uint64_t packed);

// The value under `key` in the bundle information that belongs to the image at `imagePath`.
using ImageBundleLookup = std::function<Text(const std::string& imagePath, const std::string& key)>;

// The bundle lookup with its three tries: the image's folder, then the folder above it (for an
// executable in Contents/MacOS, the application itself) or its Resources, then the Resources
// two levels further up.
Text lookUpImageBundleValue(const std::string& imagePath, const std::string& key);

// Records in loader order, up to the first image without a header address. Names and paths are
// made valid UTF-8.
std::vector<Image> gatherImages(const std::vector<platform::LoadedImage>& images,
                                const ImageBundleLookup& lookup);
// Ascending start addresses; each end one below the next start, the last 7FFFFFFFFFFFFFFF.
void orderImages(std::vector<Image>& images);
std::string imageLine(const Image& image);

// The image lines of the loaded images, each followed by a newline; gathered before the first
// suspension of a report (bundle lookups read property lists).
std::string binaryImageLines();
// Writes those lines to the report, open for appending.
void zeltoCrashReporterWriteBinaryImages(int reportFd);
