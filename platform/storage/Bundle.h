// Bundles on Linux, kept in the macOS folder layouts:
//   application  X.app:       Contents/Info.plist, Contents/MacOS/<CFBundleExecutable>, Contents/Resources
//   framework    X.framework: Versions/A/Resources/Info.plist, Versions/A/<CFBundleExecutable>,
//                             resources in Versions/A/Resources
//   plain folder (any other): Info.plist, <CFBundleExecutable> and resources in the folder itself
// Information-dictionary lookups read the dictionary as it stands; there are no localised
// variants. A bundle reads its information dictionary once, when it is made.
#pragma once

#include <optional>
#include <string>

#include "platform/storage/Plist.h"

namespace platform {

class Bundle {
 public:
  // The bundle of the running program, from /proc/self/exe: Y.app when the executable lies in
  // Y.app/Contents/MacOS/, otherwise the executable's folder with an Info.plist beside the
  // executable (none: an empty dictionary). Nothing only when /proc/self/exe cannot be read.
  static std::optional<Bundle> main();
  // The same for the program at `executable` (another process's, say).
  static Bundle ofExecutable(const std::string& executable);
  // The framework that holds this library: the nearest *.framework above the shared object
  // (from dladdr of a function of its own), provided its information dictionary carries
  // CFBundleIdentifier `identifier`. Nothing otherwise (also when the library is linked
  // statically into a program outside any framework).
  static std::optional<Bundle> ownFramework(const std::string& identifier);
  // The bundle at `path`: nothing unless it is a folder. An unreadable Info.plist gives an
  // empty information dictionary.
  static std::optional<Bundle> atPath(const std::string& path);

  const std::string& path() const { return root_; }
  const plist::Dictionary& infoDictionary() const { return info_; }
  // The value under `key` in the information dictionary, or null.
  const plist::Value* objectForInfoDictionaryKey(const std::string& key) const;
  // The string under `key`, or nothing when it is absent or not a string.
  std::optional<std::string> stringForInfoDictionaryKey(const std::string& key) const;
  std::optional<std::string> identifier() const { return stringForInfoDictionaryKey("CFBundleIdentifier"); }

  // Contents/Resources, Versions/A/Resources, or the folder itself.
  std::string resourcesFolder() const;
  // <root>/<folder>/<name>.<type> when a folder is given, else <resources>/<name>.<type>; with
  // no type, <name> alone. Nothing unless an item exists there.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type = {},
                                             const std::string& folder = {}) const;
  // The executable named by CFBundleExecutable; nothing when the key is missing or no file is
  // there.
  std::optional<std::string> executablePath() const;
  // Where the information dictionary is read from, and where CFBundleExecutable is looked for.
  std::string infoPlistPath() const;
  std::string executableFolder() const;

 private:
  enum class Layout { Application, Framework, Plain };
  Bundle(std::string root, Layout layout);

  std::string root_;
  Layout layout_;
  plist::Dictionary info_;
};

}  // namespace platform
