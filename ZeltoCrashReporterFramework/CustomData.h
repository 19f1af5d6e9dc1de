// The host's key/value data file of this process.
#pragma once

#include <string>

// UserLibrary + "/Logs/Zelto/data_<pid>.txt", tilde expanded; outside the initial PID namespace
// "data_<pid>-ns<id>.txt" (platform/process/Namespace.h), so that two namespaces' process 2 keep apart.
std::string customDataFilePath();
// Deletes this process's custom-data file; a missing file or a failure is ignored.
void removeAdditionalDataFile();
