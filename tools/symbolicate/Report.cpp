/*
 * Takes a report's text apart by its exact column layout and leaves the lines themselves as they
 * were. parseReport goes over the lines once: up to "Binary Images:" it looks for thread headings
 * and the frames under them, and after that for image lines. Frames point to their line and thread
 * by index, so those vectors must keep their order. layoutProblem then judges the parsed Report,
 * not the text.
 */
#include "tools/symbolicate/Report.h"

#include <cctype>
#include <charconv>

namespace symbolicate {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole text has to be the number: from_chars accepts no blanks, plus sign or "0x" here, and a
// value beyond 64 bits is an error. After a failure the value may already have changed, as "12a"
// leaves 12.
bool parseNumber(std::string_view text, uint64_t& value, int base) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

std::string trimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The heading key of a thread section, "Thread <n>" or "Thread <n> Crashed", followed by the
// appender's colon and six blanks.
std::optional<ThreadHeading> parseHeading(const std::string& line) {
  static const std::string kPrefix = "Thread ";
  if (line.rfind(kPrefix, 0) != 0) return std::nullopt;
  const size_t colon = line.find(':');
  // Text after the six blanks is allowed and ignored.
  if (colon == std::string::npos || line.compare(colon, 7, ":      ") != 0) return std::nullopt;
  const std::string key = line.substr(0, colon);
  std::string_view rest(key);
  rest.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < rest.size() && isDigit(rest[digits])) ++digits;
  // Turns away header lines with the same prefix, such as "Thread Count:      2".
  if (digits == 0) return std::nullopt;
  ThreadHeading heading;
  heading.text = key;
  uint64_t number = 0;
  // The limit keeps the number within an int for the cast below.
  if (!parseNumber(rest.substr(0, digits), number, 10) || number > 1000000) return std::nullopt;
  heading.number = static_cast<int>(number);
  const std::string_view tail = rest.substr(digits);
  if (tail == " Crashed") {
    heading.crashed = true;
  } else if (!tail.empty()) {
    return std::nullopt;
  }
  return heading;
}

}  // namespace

std::optional<FrameLine> parseFrameLine(const std::string& line) {
  FrameLine frame;
  size_t at = 0;
  while (at < line.size() && isDigit(line[at])) ++at;
  // Seven digits at most, so that the number fits an int, and a blank has to follow.
  if (at == 0 || at > 7 || at >= line.size() || line[at] != ' ') return std::nullopt;
  uint64_t number = 0;
  if (!parseNumber(std::string_view(line).substr(0, at), number, 10)) return std::nullopt;
  frame.number = static_cast<int>(number);
  // The address: " 0x" and sixteen hex digits and a blank, after the image column.
  size_t address = std::string::npos;
  // An image name may itself contain " 0x", so the search goes on until sixteen hex digits and a
  // blank follow.
  for (size_t from = at; (from = line.find(" 0x", from)) != std::string::npos; ++from) {
    const size_t digits = from + 3;
    if (digits + 17 > line.size() || line[digits + 16] != ' ') continue;
    bool hex = true;
    for (size_t i = digits; i < digits + 16 && hex; ++i) hex = isHex(line[i]);
    if (hex) {
      address = from;
      break;
    }
  }
  if (address == std::string::npos || address <= at) return std::nullopt;
  std::string image = line.substr(at, address - at);
  // A column of nothing but blanks gives npos here, which erases all of it, and the empty name is
  // refused below.
  image.erase(0, image.find_first_not_of(' '));
  frame.image = trimRight(image);
  if (frame.image.empty()) return std::nullopt;
  if (!parseNumber(std::string_view(line).substr(address + 3, 16), frame.address, 16)) {
    return std::nullopt;
  }
  // The 20 characters are " 0x", sixteen digits and the blank after them.
  frame.head = line.substr(0, address + 20);
  std::string rest = line.substr(address + 20);
  // An optional " (file:line)" at the end, which fault reports write where the line is known.
  if (!rest.empty() && rest.back() == ')') {
    const size_t open = rest.rfind(" (");
    const size_t colon = rest.rfind(':');
    if (open != std::string::npos && colon != std::string::npos && colon > open + 2) {
      uint64_t lineNumber = 0;
      const std::string_view digits =
          std::string_view(rest).substr(colon + 1, rest.size() - colon - 2);
      const size_t plus = rest.rfind(" + ", open);
      if (parseNumber(digits, lineNumber, 10) && lineNumber <= 100000000 &&
          plus != std::string::npos && plus + 3 < open) {
        uint64_t offset = 0;
        if (parseNumber(std::string_view(rest).substr(plus + 3, open - plus - 3), offset, 10)) {
          frame.file = rest.substr(open + 2, colon - open - 2);
          frame.lineNumber = static_cast<int>(lineNumber);
          rest.resize(open);
        }
      }
    }
  }
  // The last " + " is the one before the offset, since the symbol may hold others.
  const size_t plus = rest.rfind(" + ");
  if (plus == std::string::npos || plus == 0) return std::nullopt;
  if (!parseNumber(std::string_view(rest).substr(plus + 3), frame.offset, 10)) return std::nullopt;
  frame.symbol = rest.substr(0, plus);
  return frame;
}

std::optional<ImageLine> parseImageLine(const std::string& line) {
  // "0x%@    - 0x%@   %@ %@  %@  %@": start, end, name, version, " <UUID> " or (null), path.
  if (line.rfind("0x", 0) != 0) return std::nullopt;
  const size_t dash = line.find("    - 0x");
  if (dash == std::string::npos) return std::nullopt;
  ImageLine image;
  if (!parseNumber(std::string_view(line).substr(2, dash - 2), image.start, 16)) {
    return std::nullopt;
  }
  const size_t endDigits = dash + 8;
  const size_t afterEnd = line.find("   ", endDigits);
  if (afterEnd == std::string::npos ||
      !parseNumber(std::string_view(line).substr(endDigits, afterEnd - endDigits), image.end, 16)) {
    return std::nullopt;
  }
  const std::string rest = line.substr(afterEnd + 3);
  // The UUID in its canonical text form between blanks, the last such in the line.
  for (size_t open = rest.rfind("   <"); open != std::string::npos;
       open = open == 0 ? std::string::npos : rest.rfind("   <", open - 1)) {
    const size_t close = open + 4 + 36;
    if (close + 4 > rest.size() || rest[close] != '>' || rest.compare(close + 1, 3, "   ") != 0) {
      continue;
    }
    std::string id;
    bool valid = true;
    for (size_t i = open + 4; i < close && valid; ++i) {
      const size_t at = i - open - 4;
      // The dashes of the 8-4-4-4-12 form; the other 32 characters are collected as the build id.
      // Reports from reportOf cut longer ids to this length, so it may be just the beginning of
      // the module's id.
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        valid = rest[i] == '-';
      } else {
        valid = isHex(rest[i]);
        id += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
      }
    }
    if (!valid) continue;
    image.name = rest.substr(0, open);
    image.buildId = id;
    image.path = rest.substr(close + 4);
    return image.path.empty() ? std::nullopt : std::optional<ImageLine>(image);
  }
  // No UUID was found, so the column must be (null); its ten characters include two blanks on
  // either side, and buildId stays empty.
  const size_t null = rest.rfind("  (null)  ");
  if (null == std::string::npos) return std::nullopt;
  image.name = rest.substr(0, null);
  image.path = rest.substr(null + 10);
  return image.path.empty() ? std::nullopt : std::optional<ImageLine>(image);
}

Report parseReport(const std::string& text) {
  Report report;
  for (size_t from = 0;;) {
    const size_t newline = text.find('\n', from);
    if (newline == std::string::npos) {
      // A text that ends in a newline gets an empty last line, so joining the lines with "\n"
      // gives back the same text.
      report.lines.push_back(text.substr(from));
      break;
    }
    report.lines.push_back(text.substr(from, newline - from));
    from = newline + 1;
  }
  bool inImages = false;
  for (size_t i = 0; i < report.lines.size(); ++i) {
    // A report that went through a mail or another system may have gained carriage returns.
    std::string_view whole = report.lines[i];
    const bool carriageReturn = !whole.empty() && whole.back() == '\r';
    if (carriageReturn) whole.remove_suffix(1);
    const std::string line(whole);
    if (line == "Binary Images:") {
      // Stays set to the end of the text: headings and frames after this line are not looked for,
      // and what is no image line is counted as unreadable.
      inImages = true;
      report.hasImageSection = true;
      continue;
    }
    if (inImages) {
      if (line.empty()) continue;
      if (auto image = parseImageLine(line)) {
        report.images.push_back(*image);
      } else {
        ++report.unreadableImageLines;
      }
      continue;
    }
    if (auto heading = parseHeading(line)) {
      report.threads.push_back(*heading);
      continue;
    }
    // Before the first heading there is no thread a frame could belong to.
    if (report.threads.empty()) continue;
    if (auto frame = parseFrameLine(line)) {
      frame->line = i;
      frame->carriageReturn = carriageReturn;
      frame->thread = static_cast<int>(report.threads.size()) - 1;
      report.frames.push_back(*frame);
    }
  }
  return report;
}

std::string layoutProblem(const Report& report) {
  size_t first = 0;
  while (first < report.lines.size() && report.lines[first].empty()) ++first;
  if (first == report.lines.size()) return "it is empty";
  if (report.lines[first].rfind("Process:      ", 0) != 0) {
    return "it does not begin with the \"Process:\" header line";
  }
  // One of the two sections is enough, so a report cut off before its images passes.
  if (report.threads.empty() && !report.hasImageSection) {
    return "it has neither thread sections nor a Binary Images section";
  }
  return {};
}

}  // namespace symbolicate
