// Parses the report layout line by line; anything it does not recognise is skipped, so a report
// cut short still gives what it holds. Lines are matched by hand in one pass each: a frame line
// may hold a mangled name tens of kilobytes long, which a backtracking matcher recurses over.
#include "delivery/Report.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace delivery {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Numbers out of range (a report edited by hand, or cut short) read as 0 instead of throwing.
uint64_t number(std::string_view text, int base = 10) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}
uint64_t hexValue(std::string_view text) { return number(text, 16); }
int smallNumber(std::string_view text) {
  const uint64_t value = number(text);
  return value <= 0x7fffffff ? static_cast<int>(value) : 0;
}

// How many characters from `at` satisfy `test`.
template <typename Test>
size_t runOf(std::string_view text, size_t at, Test test) {
  size_t end = at;
  while (end < text.size() && test(text[end])) ++end;
  return end - at;
}

bool allDigits(std::string_view text) {
  return !text.empty() && runOf(text, 0, isDigit) == text.size();
}

// "Thread <n>:" or "Thread <n> Crashed:", blanks after the colon allowed.
bool parseThreadHeading(std::string_view line, Thread& thread) {
  constexpr std::string_view kThread = "Thread ";
  if (line.substr(0, kThread.size()) != kThread) return false;
  const size_t digits = runOf(line, kThread.size(), isDigit);
  if (digits == 0) return false;
  std::string_view rest = line.substr(kThread.size() + digits);
  thread = Thread{smallNumber(line.substr(kThread.size(), digits)), false, {}};
  constexpr std::string_view kCrashed = " Crashed";
  if (rest.substr(0, kCrashed.size()) == kCrashed) {
    thread.crashed = true;
    rest.remove_prefix(kCrashed.size());
  }
  if (rest.empty() || rest[0] != ':') return false;
  return runOf(rest, 1, isSpace) == rest.size() - 1;
}

// "<n> <image> 0x<16 hex digits> <symbol>[ + <offset>][ (<file>:<line>)]": the image is what
// stands before the first such address, blanks trimmed.
std::optional<Frame> parseFrame(std::string_view line) {
  const size_t digits = runOf(line, 0, isDigit);
  if (digits == 0) return std::nullopt;
  const size_t blanks = runOf(line, digits, isSpace);
  if (blanks == 0) return std::nullopt;
  const size_t imageStart = digits + blanks;
  size_t at = imageStart;
  for (;; at += 2) {
    at = line.find("0x", at);
    if (at == std::string_view::npos) return std::nullopt;
    if (at + 19 <= line.size() && runOf(line.substr(at + 2, 16), 0, isHex) == 16 &&
        line[at + 18] == ' ') {
      break;
    }
  }
  size_t imageEnd = at;
  while (imageEnd > imageStart && isSpace(line[imageEnd - 1])) --imageEnd;
  Frame frame;
  frame.number = smallNumber(line.substr(0, digits));
  frame.image = std::string(line.substr(imageStart, imageEnd - imageStart));
  frame.address = hexValue(line.substr(at + 2, 16));
  std::string_view rest = line.substr(at + 19);
  // " (<file>:<line>)" at the end, no parenthesis inside.
  if (!rest.empty() && rest.back() == ')') {
    const size_t open = rest.rfind('(');
    if (open != std::string_view::npos && open >= 1 && rest[open - 1] == ' ') {
      const std::string_view inside = rest.substr(open + 1, rest.size() - open - 2);
      const size_t colon = inside.rfind(':');
      if (inside.find(')') == std::string_view::npos && colon != std::string_view::npos &&
          allDigits(inside.substr(colon + 1))) {
        frame.file = std::string(inside.substr(0, colon));
        frame.line = smallNumber(inside.substr(colon + 1));
        rest = rest.substr(0, open - 1);
      }
    }
  }
  const size_t plus = rest.rfind(" + ");
  if (plus != std::string_view::npos && allDigits(rest.substr(plus + 3))) {
    frame.symbol = std::string(rest.substr(0, plus));
    frame.offset = number(rest.substr(plus + 3));
  } else {
    frame.symbol = std::string(rest);
  }
  return frame;
}

// "0x<start> - 0x<end> <name> (<version>) <uuid>|(null) <path>", blanks between of any length.
std::optional<ReportImage> parseImage(std::string_view line) {
  size_t at = runOf(line, 0, isSpace);
  auto hexAt = [&](std::string_view& out) {
    if (line.substr(at, 2) != "0x") return false;
    const size_t digits = runOf(line, at + 2, isHex);
    if (digits == 0) return false;
    out = line.substr(at + 2, digits);
    at += 2 + digits;
    return true;
  };
  auto blanksAt = [&] {
    const size_t blanks = runOf(line, at, isSpace);
    at += blanks;
    return blanks > 0;
  };
  std::string_view start, end;
  if (!hexAt(start) || !blanksAt() || line.substr(at, 1) != "-") return std::nullopt;
  ++at;
  if (!blanksAt() || !hexAt(end) || !blanksAt()) return std::nullopt;
  // The name ends at the first " (" ; the version at the first ")" that blanks and a build id
  // (or "(null)") and blanks follow; the path is the rest.
  // The blank before "(" may be the last of those just passed, for an image without a name.
  const size_t nameEnd = line.find(" (", at - 1);
  if (nameEnd == std::string_view::npos) return std::nullopt;
  for (size_t close = line.find(')', nameEnd + 2); close != std::string_view::npos;
       close = line.find(')', close + 1)) {
    size_t next = close + 1;
    const size_t blanks = runOf(line, next, isSpace);
    if (blanks == 0) continue;
    next += blanks;
    std::string uuid;
    if (line.substr(next, 6) == "(null)") {
      next += 6;
    } else if (line.substr(next, 1) == "<") {
      const size_t length = runOf(line, next + 1, [](char c) { return isHex(c) || c == '-'; });
      if (line.substr(next + 1 + length, 1) != ">") continue;
      uuid = std::string(line.substr(next + 1, length));
      next += length + 2;
    } else {
      continue;
    }
    const size_t after = runOf(line, next, isSpace);
    if (after == 0) continue;
    return ReportImage{hexValue(start), hexValue(end),
                       nameEnd < at ? std::string() : std::string(line.substr(at, nameEnd - at)),
                       std::move(uuid), std::string(line.substr(next + after))};
  }
  return std::nullopt;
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
  enum { kHeader, kThreads, kImages } part = kHeader;
  Thread* thread = nullptr;
  const std::string_view all(text);
  for (size_t from = 0; from < all.size();) {
    const size_t end = std::min(all.find('\n', from), all.size());
    const std::string_view line = all.substr(from, end - from);
    from = end + 1;
    if (line == "Binary Images:") {
      part = kImages;
      thread = nullptr;
      continue;
    }
    Thread heading;
    if (part != kImages && parseThreadHeading(line, heading)) {
      part = kThreads;
      report.threads.push_back(std::move(heading));
      thread = &report.threads.back();
      continue;
    }
    if (line.empty()) {
      thread = nullptr;
      continue;
    }
    if (part == kImages) {
      if (auto image = parseImage(line)) report.images.push_back(std::move(*image));
    } else if (thread != nullptr) {
      if (auto frame = parseFrame(line)) thread->frames.push_back(std::move(*frame));
    } else {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      const auto start = line.find_first_not_of(' ', colon + 1);
      const std::string_view key = line.substr(0, colon);
      // "Crashed Thread" stands between the header and the sections; it is a header line too.
      if (part == kHeader || key == "Crashed Thread") {
        report.header.emplace_back(std::string(key), start == std::string_view::npos
                                                         ? std::string()
                                                         : std::string(line.substr(start)));
      }
    }
  }
  return report;
}

}  // namespace delivery
