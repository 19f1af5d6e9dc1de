// Reads the text reports both capture paths write (termination and fault): the header lines,
// the thread sections with their frames, and the Binary Images list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace delivery {

struct Frame {
  int number = 0;
  std::string image;  // "???" when no image holds the address
  uint64_t address = 0;
  std::string symbol;
  uint64_t offset = 0;
  std::string file;  // empty when the report names no source line
  int line = 0;
};

struct Thread {
  int number = 0;
  bool crashed = false;
  std::vector<Frame> frames;
};

struct ReportImage {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string name;
  std::string uuid;  // as printed, may be empty
  std::string path;
};

struct Report {
  std::vector<std::pair<std::string, std::string>> header;  // in order
  std::vector<Thread> threads;
  std::vector<ReportImage> images;

  std::optional<std::string> value(const std::string& key) const;
  const Thread* crashedThread() const;
};

Report parseReport(const std::string& text);

// The process id in a "Process" value such as "name with blanks [1234]".
std::optional<long> processIdOf(const std::string& processValue);

}  // namespace delivery
