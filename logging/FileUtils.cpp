#include "logging/FileUtils.h"

#include <sys/stat.h>

#include "platform/storage/Files.h"

namespace CRUtils {

void GetUserLibraryDir(std::string& out) {
  const std::string library = platform::expandTilde("~/Library");
  if (library.empty() || library[0] != '/') return;
  if (!platform::isDirectory(library) && !platform::createDirectories(library)) return;
  out = library;
}

}  // namespace CRUtils

namespace FileSystemUtils {

// A link counts by what it points to, so a link to nothing is no item.
bool DoesPathExist(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace FileSystemUtils
