// Readers of minidumps for the tests: Breakpad's tools (the npm package "minidump", which a
// CTest fixture installs into the build at ZCR_MINIDUMP_TOOLS), readelf, and the file's own
// records read back.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "minidump/Format.h"
#include "tests/support/Shell.h"

namespace zcrtest {

inline const std::string kMinidumpTools = ZCR_MINIDUMP_TOOLS;

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The records of a written file, read back.
class Dump {
 public:
  explicit Dump(const std::string& path) : bytes_(readAll(path)) {}

  template <typename T>
  T at(size_t offset) const {
    T value{};
    if (offset + sizeof value <= bytes_.size())
      std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }

  const std::string& bytes() const { return bytes_; }

  // The stream of this type, or a location of size 0.
  minidump::Location stream(uint32_t type) const {
    const auto header = at<minidump::Header>(0);
    for (uint32_t i = 0; i < header.streamCount; ++i) {
      const auto entry =
          at<minidump::Directory>(header.directoryRva + i * sizeof(minidump::Directory));
      if (entry.type == type) return entry.location;
    }
    return {0, 0};
  }

  std::vector<minidump::Thread> threads() const {
    const minidump::Location list = stream(minidump::kThreadListStream);
    std::vector<minidump::Thread> threads(at<uint32_t>(list.rva));
    for (size_t i = 0; i < threads.size(); ++i)
      threads[i] = at<minidump::Thread>(list.rva + 4 + i * sizeof(minidump::Thread));
    return threads;
  }

  // The module names, as UTF-8.
  std::vector<std::string> moduleNames() const {
    const minidump::Location list = stream(minidump::kModuleListStream);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < at<uint32_t>(list.rva); ++i) {
      const auto module = at<minidump::Module>(list.rva + 4 + i * minidump::kModuleSize);
      names.push_back(utf8(module.nameRva));
    }
    return names;
  }

  // The string at `rva`, as UTF-8.
  std::string text(uint32_t rva) const { return utf8(rva); }

 private:
  std::string utf8(uint32_t rva) const {
    const uint32_t length = at<uint32_t>(rva);
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), bytes_.data() + rva + 4, length);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      char32_t c = text[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size())
        c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  std::string bytes_;
};

// How many threads LLDB lists in the minidump at `path`; `output` gets what it printed.
inline size_t lldbThreadCount(const std::string& path, std::string& output) {
  output = shellOutput("timeout 90 lldb-14 --batch --no-lldbinit -o 'target create --core \"" +
                       path + "\"' -o 'thread list' 2>&1");
  size_t listed = 0;
  for (size_t at = output.find("thread #"); at != std::string::npos;
       at = output.find("thread #", at + 1))
    ++listed;
  return listed;
}

inline std::string buildIdOf(const std::string& path) {
  static const std::regex kBuildId("Build ID: ([0-9a-f]+)");
  std::smatch match;
  const std::string notes = shellOutput("readelf -n '" + path + "' 2>/dev/null");
  return std::regex_search(notes, match, kBuildId) ? match[1].str() : "";
}

// Breakpad symbols of each file (their call-frame information included) in the layout
// minidump_stackwalk looks them up in, as a crash server holds the files developers upload.
inline std::string symbolsFolder(const std::string& root, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::string symbols =
        shellOutput(kMinidumpTools + "/dump_syms '" + file + "' 2>/dev/null");
    std::istringstream first(symbols.substr(0, symbols.find('\n')));
    std::string word, os, arch, id, name;
    first >> word >> os >> arch >> id >> name;
    if (word != "MODULE") continue;
    const std::string folder = root + "/symbols/" + name + "/" + id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + name + ".sym") << symbols;
  }
  return root + "/symbols";
}

// minidump_stackwalk's threads ("crashed" for the crashed one, else its number) with their
// frames' text after the frame number.
inline std::map<std::string, std::vector<std::string>> walkedThreads(const std::string& walk) {
  std::map<std::string, std::vector<std::string>> threads;
  static const std::regex kThread("Thread ([0-9]+)( \\(crashed\\))?");
  static const std::regex kFrame(" ?[0-9]+  (.*)");
  std::istringstream lines(walk);
  std::string line;
  std::vector<std::string>* current = nullptr;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (line.rfind("Loaded modules:", 0) == 0) break;
    if (std::regex_match(line, match, kThread)) {
      current = &threads[match[2].matched ? "crashed" : match[1].str()];
    } else if (current != nullptr && std::regex_match(line, match, kFrame)) {
      current->push_back(match[1].str());
    }
  }
  return threads;
}

// The code identifiers minidump_dump shows for a file's modules: each one's whole build id in
// hex (its line of the CodeView record cuts the zeros off bytes below 0x10).
inline std::vector<std::string> codeIdentifiers(const std::string& dumpPath) {
  std::vector<std::string> ids;
  std::istringstream lines(
      shellOutput(kMinidumpTools + "/minidump_dump '" + dumpPath + "' 2>/dev/null"));
  static const std::regex kId(" *\\(code_identifier\\) *= \"([0-9a-f]*)\"");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, kId)) ids.push_back(match[1].str());
  }
  return ids;
}

}  // namespace zcrtest
