// The Crashpad capture framework's entry point, as a stub: it starts no capture and only keeps
// a record of each call in "InitCrashpad.calls" inside the dump folder, one line per argument
// (the dump folder, the second argument and the handler path), so a caller can be checked.
#include <cstdio>
#include <string>

extern "C" __attribute__((visibility("default"))) void InitCrashpad(const std::string& dumpFolder,
                                                                     const std::string& second,
                                                                     const std::string& handlerPath) {
  const std::string record = dumpFolder + "/InitCrashpad.calls";
  std::FILE* file = std::fopen(record.c_str(), "a");
  if (!file) return;
  std::fprintf(file, "%s\n%s\n%s\n", dumpFolder.c_str(), second.c_str(), handlerPath.c_str());
  std::fclose(file);
}
