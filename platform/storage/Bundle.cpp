// Bundles as folders. Paths are kept as the process sees them (made absolute and lexically
// normal, links not resolved), so a framework linked into an application is found where the
// application has it.
#include "platform/storage/Bundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "platform/storage/Files.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The size test comes first because the subtraction would wrap for a text shorter than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Lexical normalising keeps a trailing slash, which would hide a ".framework" ending and give an
// empty last component, so it is cut: "/a/./X.framework/" becomes "/a/X.framework". A lone "/"
// stays. If no absolute form can be had, the path is normalised as given.
std::string normalAbsolute(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// An address inside this library, for dladdr.
void ownAnchor() {}

}  // namespace

// infoPlistPath() depends on both root_ and layout_, so they must be set before the body runs. A
// file that is missing or whose top value is no dictionary leaves info_ empty.
Bundle::Bundle(std::string root, Layout layout) : root_(std::move(root)), layout_(layout) {
  if (auto value = plist::readFile(infoPlistPath())) {
    if (const auto* dictionary = value->dictionary()) info_ = *dictionary;
  }
}

std::optional<Bundle> Bundle::atPath(const std::string& path) {
  if (!isDirectory(path)) return std::nullopt;
  std::string root = normalAbsolute(path);
  // The suffix is tested before the Contents folder, so a framework that also holds a Contents
  // folder keeps the framework layout. An application needs no ".app" ending here, unlike in
  // ofExecutable.
  if (endsWith(root, ".framework")) return Bundle(std::move(root), Layout::Framework);
  if (isDirectory(root + "/Contents")) return Bundle(std::move(root), Layout::Application);
  return Bundle(std::move(root), Layout::Plain);
}

std::optional<Bundle> Bundle::main() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return ofExecutable(exe.string());
}

// Decides from the path's text alone, without looking at the folders:
// "/opt/Y.app/Contents/MacOS/tool" gives root "/opt/Y.app", while "/usr/bin/tool" gives a plain
// bundle at "/usr/bin".
Bundle Bundle::ofExecutable(const std::string& executable) {
  const fs::path exe = executable;
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path app = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      endsWith(app.filename().string(), ".app")) {
    return Bundle(app.string(), Layout::Application);
  }
  return Bundle(macos.string(), Layout::Plain);
}

std::optional<Bundle> Bundle::ownFramework(const std::string& identifier) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownAnchor), &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  // The loader may report a relative name; an absolute one lets the climb pass through every
  // parent. From "/a/Z.framework/Versions/A/libz.so" it starts at "A" and stops at "Z.framework".
  fs::path folder = fs::path(normalAbsolute(info.dli_fname)).parent_path();
  for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
    if (endsWith(folder.filename().string(), ".framework")) break;
  }
  if (folder.empty() || folder == folder.root_path()) return std::nullopt;
  auto bundle = atPath(folder.string());
  // Only the nearest framework is considered: a wrong or missing identifier ends the search and
  // does not continue further up.
  if (!bundle || bundle->identifier() != identifier) return std::nullopt;
  return bundle;
}

// The pointer refers into info_, so it must not outlive this bundle.
const plist::Value* Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  const auto found = info_.find(key);
  return found == info_.end() ? nullptr : &found->second;
}

std::optional<std::string> Bundle::stringForInfoDictionaryKey(const std::string& key) const {
  const auto* value = objectForInfoDictionaryKey(key);
  if (value == nullptr || value->string() == nullptr) return std::nullopt;
  return *value->string();
}

std::string Bundle::infoPlistPath() const {
  switch (layout_) {
    case Layout::Application: return root_ + "/Contents/Info.plist";
    case Layout::Framework: return root_ + "/Versions/A/Resources/Info.plist";
    case Layout::Plain: break;
  }
  return root_ + "/Info.plist";
}

std::string Bundle::executableFolder() const {
  switch (layout_) {
    case Layout::Application: return root_ + "/Contents/MacOS";
    case Layout::Framework: return root_ + "/Versions/A";
    case Layout::Plain: break;
  }
  return root_;
}

std::string Bundle::resourcesFolder() const {
  switch (layout_) {
    case Layout::Application: return root_ + "/Contents/Resources";
    case Layout::Framework: return root_ + "/Versions/A/Resources";
    case Layout::Plain: break;
  }
  return root_;
}

// In an application at "/opt/Y.app", "icon" with type "png" gives
// "/opt/Y.app/Contents/Resources/icon.png"; adding folder "Extras" gives
// "/opt/Y.app/Extras/icon.png", since a given folder counts from the root and not from the
// resources.
std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& folder) const {
  // An empty name without a type would otherwise match the folder itself.
  if (name.empty()) return std::nullopt;
  const std::string base = folder.empty() ? resourcesFolder() : root_ + "/" + folder;
  const std::string path = base + "/" + name + (type.empty() ? std::string() : "." + type);
  if (!pathExists(path)) return std::nullopt;
  return path;
}

std::optional<std::string> Bundle::executablePath() const {
  const auto name = stringForInfoDictionaryKey("CFBundleExecutable");
  if (!name || name->empty()) return std::nullopt;
  const std::string path = executableFolder() + "/" + *name;
  // A folder of that name does not count as the executable.
  if (!isRegularFile(path)) return std::nullopt;
  return path;
}

}  // namespace platform
