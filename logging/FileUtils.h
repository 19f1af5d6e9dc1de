// Small file-system helpers of the logging subsystem.
#pragma once

#include <string>

namespace CRUtils {
// The expanded user Library folder ("~/Library"), created when missing; unchanged when there is none.
void GetUserLibraryDir(std::string& out);
}  // namespace CRUtils

namespace FileSystemUtils {
bool DoesPathExist(const std::string& path);
}  // namespace FileSystemUtils
