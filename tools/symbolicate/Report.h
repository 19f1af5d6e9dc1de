// A report read for symbolication: its lines as written, which of them are frame lines (with
// the parts of each), the thread headings they stand under and the Binary Images section.
// Nothing here knows about debug files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace symbolicate {

// One frame line: "%-4d%-35s 0x%016lx %s + %lu", optionally followed by " (file:line)".
struct FrameLine {
  size_t line = 0;  // index into Report::lines
  int thread = -1;  // index into Report::threads
  int number = 0;
  std::string head;   // number, image column and address, up to and with the blank after it
  std::string image;  // the image column without its padding
  uint64_t address = 0;
  std::string symbol;
  uint64_t offset = 0;
  std::string file;  // the " (file:line)" the report already had, if any
  int lineNumber = 0;
  bool carriageReturn = false;  // the line ended in one, which its rewrite keeps
};

// A thread heading ("Thread 3:", "Thread 0 Crashed:").
struct ThreadHeading {
  std::string text;  // the heading without the colon and the blanks after it
  int number = -1;
  bool crashed = false;
};

// One line of the Binary Images section.
struct ImageLine {
  uint64_t start = 0;
  uint64_t end = 0;     // inclusive, as the report prints it
  std::string name;     // the name and version column
  std::string buildId;  // the UUID's 32 hex digits in lower case, "" for (null)
  std::string path;
};

struct Report {
  std::vector<std::string> lines;  // the text split at "\n" (the last may be empty)
  std::vector<ThreadHeading> threads;
  std::vector<FrameLine> frames;
  std::vector<ImageLine> images;
  bool hasImageSection = false;
  // Lines of the image section that could not be read (a cut last line, for example).
  size_t unreadableImageLines = 0;
};

// Parses a frame line; nullopt when the line is not one.
std::optional<FrameLine> parseFrameLine(const std::string& line);
// Parses an image line; nullopt when the line is not one.
std::optional<ImageLine> parseImageLine(const std::string& line);

// Why a text is not a report of this layout, or empty when it is one. A text with the header
// and thread sections but no image section is one (a truncated report); the caller says so.
std::string layoutProblem(const Report& report);

Report parseReport(const std::string& text);

}  // namespace symbolicate
