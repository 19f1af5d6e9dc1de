// The custom-data file as ZeltoCrashReporterAddData meets it: the input's first line is the key,
// its second the value, the rest the content of the file this process already has (no file when
// the rest is empty). The file the call leaves never holds more than 8191 bytes.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/CustomData.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "fuzz/FuzzTarget.h"
#include "platform/process/Process.h"
#include "platform/storage/Files.h"

ZCR_FUZZ_TARGET(custom_data) {
  // The call asks whether a daemon runs: one launched task, long ended, still counts.
  static const bool prepared = [] {
    UserLibrary = "~/Library";
    int error = 0;
    daemonTask = platform::Task::launch("/bin/true", {}, error);
    return daemonTask != nullptr;
  }();
  if (!prepared) std::abort();

  const auto pieces = zcrfuzz::lines(data, size, 2);
  const std::string key(pieces[0]), value(pieces[1]);
  const std::string path = customDataFilePath();
  (void)platform::createDirectories(platform::deletingLastPathComponent(path));
  if (pieces[2].empty()) {
    (void)platform::removeItem(path);
  } else {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << pieces[2];
  }
  zcr::ZeltoCrashReporterAddData(key.c_str(), value.c_str());
  const auto written = platform::readFile(path);
  if (written && written->size() > 8191) std::abort();
  return 0;
}
