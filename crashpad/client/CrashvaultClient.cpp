// Placeholder Crashpad capture framework until its recording entry point is built.
#include <string>

extern "C" __attribute__((visibility("default"))) void InitCrashpad(const std::string&,
                                                                     const std::string&,
                                                                     const std::string&) {}
