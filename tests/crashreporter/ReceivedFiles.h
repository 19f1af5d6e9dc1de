// The files one upload brought the collector, by the name the sender gave each, with their sizes
// as stored: the form's file parts, or the envelope's attachments.
#pragma once

#include <map>
#include <string>

#include "tests/support/DeliveryScenario.h"

namespace zcrtest {

inline std::map<std::string, size_t> receivedFiles(const DeliveryScenario::Upload& upload,
                                                   bool envelope) {
  std::map<std::string, size_t> files;
  if (envelope) {
    for (const auto& item : upload.request["items"]) {
      if (item["header"].value("type", "") != "attachment") continue;
      files[item["header"].value("filename", "")] =
          Scenario::read(upload.folder + "/" + item["file"].get<std::string>()).value_or("").size();
    }
  } else {
    for (const auto& [stored, file] : upload.request["files"].items()) {
      files[file.value("filename", "")] =
          Scenario::read(upload.folder + "/files/" + stored).value_or("").size();
    }
  }
  return files;
}

}  // namespace zcrtest
