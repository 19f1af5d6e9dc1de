#include "FileUtils.h"

#include "platform/Files.h"

namespace CRUtils {

void GetUserLibraryDir(std::string& out) {
  const std::string library = platform::expandTilde("~/Library");
  if (library.empty() || library[0] != '/') return;
  if (!platform::isDirectory(library) && !platform::createDirectories(library)) return;
  out = library;
}

}  // namespace CRUtils

namespace FileSystemUtils {

bool DoesPathExist(const std::string& path) {
  if (path.empty()) return false;
  return platform::pathExists(path);
}

}  // namespace FileSystemUtils
