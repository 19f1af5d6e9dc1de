#include "ZeltoCrashReporterFramework/ReportName.h"

std::string reportHostName(const std::string& localizedName) {
  std::string name;
  name.reserve(localizedName.size());
  for (const char c : localizedName) {
    if (c == ' ' || c == '/')
      name += '-';
    else if (c != '\'')
      name += c;
  }
  return name;
}

std::string reportFileStem(const std::string& app, const std::string& day, int pid,
                           const std::string& host) {
  return app + "_" + day + "_" + std::to_string(pid) + "_" + host;
}

const char* reportFileExtension(long osMajor) { return osMajor >= 12 ? ".ips" : ".crash"; }
