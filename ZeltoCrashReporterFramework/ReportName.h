// The file name of a report, shared by the termination-signal reports and CrashHandler's fault
// reports: "<app>_<day>_<pid>_<host>" and an extension by OS version.
#pragma once

#include <string>

// The host-name part of a report's file name: blanks become "-", apostrophes go, and a "/"
// (which would make the name a path) becomes "-".
std::string reportHostName(const std::string& localizedName);

// "<app>_<day>_<pid>_<host>": a report's file name without its extension.
std::string reportFileStem(const std::string& app, const std::string& day, int pid,
                           const std::string& host);

// ".ips" for a report written on OS major version 12 or later, ".crash" before.
const char* reportFileExtension(long osMajor);
