// Parses the report layout line by line; anything it does not recognise is skipped, so a report
// cut short still gives what it holds.
#include "delivery/Report.h"

#include <charconv>
#include <regex>
#include <sstream>

namespace delivery {

namespace {

// Turns a text crash report into header pairs, threads with their frames, and images. parseReport
// goes over the lines once, and its current section and open thread decide how each line is read.
// The patterns are function statics, built on first use and shared by later calls. The digits they
// capture go through number or its wrappers, so a bad value becomes 0 and the rest of the line is
// still used.
const std::regex& threadHeading() {
  static const std::regex re(R"(^Thread (\d+)( Crashed)?:\s*$)");
  return re;
}
// The image name may hold blanks: it runs lazily up to an address of exactly 16 hex digits.
const std::regex& frameLine() {
  static const std::regex re(R"(^(\d+)\s+(.*?)\s*0x([0-9a-fA-F]{16}) (.*)$)");
  return re;
}
const std::regex& sourceSuffix() {
  static const std::regex re(R"(^(.*) \(([^()]*):(\d+)\)$)");
  return re;
}
const std::regex& offsetSuffix() {
  static const std::regex re(R"(^(.*) \+ (\d+)$)");
  return re;
}
// The parenthesised text after the name is matched but not captured. A "(null)" in place of the
// UUID leaves group 4 unmatched.
const std::regex& imageLine() {
  static const std::regex re(
      R"(^\s*0x([0-9A-Fa-f]+)\s+-\s+0x([0-9A-Fa-f]+)\s+(.*?) \(.*\)\s+(?:<([0-9A-Fa-f-]*)>|\(null\))\s+(.*)$)");
  return re;
}

// Numbers out of range (a report edited by hand, or cut short) read as 0 instead of throwing.
uint64_t number(const std::string& text, int base = 10) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up, so "12x" and empty text give 0. from_chars takes no "0x"
  // prefix, and the patterns keep it outside their groups.
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}
uint64_t hexValue(const std::string& text) { return number(text, 16); }
int smallNumber(const std::string& text) {
  const uint64_t value = number(text);
  // 2147483647 is kept; 2147483648 would not fit an int and gives 0.
  return value <= 0x7fffffff ? static_cast<int>(value) : 0;
}

std::optional<Frame> parseFrame(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, frameLine())) return std::nullopt;
  Frame frame;
  frame.number = smallNumber(m[1]);
  frame.image = m[2];
  frame.address = hexValue(m[3]);
  std::string rest = m[4];
  std::smatch s;
  if (std::regex_match(rest, s, sourceSuffix())) {
    frame.file = s[2];
    frame.line = smallNumber(s[3]);
    // The matches in s point into rest, so file and line must be copied out before rest is
    // overwritten.
    rest = s[1];
  }
  if (std::regex_match(rest, s, offsetSuffix())) {
    frame.symbol = s[1];
    frame.offset = number(s[2]);
  } else {
    frame.symbol = rest;
  }
  return frame;
}

}  // namespace

std::optional<std::string> Report::value(const std::string& key) const {
  for (const auto& [k, v] : header) {
    // Repeated keys are all kept in the header; the first one wins here.
    if (k == key) return v;
  }
  return std::nullopt;
}

const Thread* Report::crashedThread() const {
  for (const auto& thread : threads) {
    if (thread.crashed) return &thread;
  }
  // With no thread marked as crashed, the first stands in; null means there are no threads. The
  // pointer is into this report's own vector and is good only while that is unchanged.
  return threads.empty() ? nullptr : &threads.front();
}

std::optional<long> processIdOf(const std::string& processValue) {
  const auto open = processValue.rfind('[');
  const auto close = processValue.rfind(']');
  // Searching from the end lets the name hold brackets itself. "[]" fails here, as at least one
  // character must stand between them.
  if (open == std::string::npos || close == std::string::npos || close < open + 2) {
    return std::nullopt;
  }
  const std::string digits = processValue.substr(open + 1, close - open - 1);
  // Nine digits at most keeps the value within a 32-bit long.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<long>(number(digits));
}

Report parseReport(const std::string& text) {
  Report report;
  std::istringstream in(text);
  std::string line;
  enum { kHeader, kThreads, kImages } part = kHeader;
  Thread* thread = nullptr;
  while (std::getline(in, line)) {
    if (line == "Binary Images:") {
      part = kImages;
      thread = nullptr;
      continue;
    }
    std::smatch m;
    if (part != kImages && std::regex_match(line, m, threadHeading())) {
      part = kThreads;
      report.threads.push_back(Thread{smallNumber(m[1]), m[2].matched, {}});
      // push_back may move the earlier threads, so the pointer is taken afresh after each one.
      thread = &report.threads.back();
      continue;
    }
    if (line.empty()) {
      // A blank line closes the thread; later frame lines are not added to it.
      thread = nullptr;
      continue;
    }
    if (part == kImages) {
      if (std::regex_match(line, m, imageLine())) {
        report.images.push_back(ReportImage{hexValue(m[1]), hexValue(m[2]), m[3],
                                            m[4].matched ? m[4].str() : "", m[5]});
      }
    } else if (thread != nullptr) {
      if (auto frame = parseFrame(line)) thread->frames.push_back(std::move(*frame));
    } else if (part == kHeader || part == kThreads) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      const auto start = line.find_first_not_of(' ', colon + 1);
      const std::string key = line.substr(0, colon);
      // "Crashed Thread" stands between the header and the sections; it is a header line too.
      if (part == kHeader || key == "Crashed Thread") {
        report.header.emplace_back(key, start == std::string::npos ? "" : line.substr(start));
      }
    }
  }
  return report;
}

}  // namespace delivery
