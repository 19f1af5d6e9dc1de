// The host's key/value data file of this process.
#pragma once

#include <string>

// UserLibrary + "/Logs/Zelto/data_<pid>.txt", tilde expanded.
std::string customDataFilePath();
// Deletes this process's custom-data file; a missing file or a failure is ignored.
void removeAdditionalDataFile();
