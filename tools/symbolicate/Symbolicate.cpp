/*
 * Turns a report's text into an Outcome, then writes that Outcome as text or JSON. The work runs
 * in passes over shared lists: parse the report, correct the images from the record, give each
 * frame an image by address, add the needed debug files to one Resolver, and resolve the frames.
 * The order matters, because the record can shorten an image's range and the Resolver takes its
 * images before any address is looked up. Both renderers only read the Outcome and rely on its
 * frames standing in the same order as the report's.
 */
#include "tools/symbolicate/Symbolicate.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace symbolicate {
namespace {

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot cut a
// value short. 4096 gives "0x1000".
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Takes the whole text or nothing: "0x1000" gives 4096, while "1000", "0x", "0x10 " and a value
// over 64 bits give nullopt. The prefix is skipped by hand because from_chars does not accept one.
std::optional<uint64_t> parseHex(const std::string& text) {
  if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is no digit without calling it an error, so the
  // end is compared as well.
  if (error != std::errc() || end != text.data() + text.size() || text.size() == 2) {
    return std::nullopt;
  }
  return value;
}

// Two digits make a byte, so an odd count is refused, as is an empty text.
bool isLowerHex(const std::string& text) {
  return !text.empty() && text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Whole build ids and sizes from the image record, matched to the report's images by address.
// An entry that disagrees with the report's 16 bytes is not taken.
void applyRecord(const std::string& text, std::vector<ImageOutcome>& images,
                 std::vector<std::string>& messages) {
  // The false argument turns exceptions off: malformed JSON comes back as a discarded value and
  // ends in the message below.
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object() || !record.contains("images") ||
      !record["images"].is_array()) {
    messages.push_back(
        "the image record beside the report cannot be read; only the report's "
        "16-byte build ids are used");
    return;
  }
  for (const auto& entry : record["images"]) {
    if (!entry.is_object() || !entry.contains("base") || !entry["base"].is_string()) continue;
    const auto base = parseHex(entry["base"].get<std::string>());
    if (!base) continue;
    for (auto& image : images) {
      // Only an equal start address ties an entry to an image. Each path past this test leaves the
      // inner loop, so one entry changes at most one image.
      if (image.line.start != *base) continue;
      if (entry.contains("size") && entry["size"].is_number_unsigned()) {
        const uint64_t size = entry["size"].get<uint64_t>();
        // The end is inclusive, hence size - 1, and the test keeps the sum from wrapping past the
        // largest address. Start 0x1000 with size 0x200 ends at 0x11ff. The minimum lets the
        // record shorten a range but not extend it, and this holds even when the entry's build id
        // is turned down below.
        if (size > 0 && size - 1 <= UINT64_MAX - image.line.start) {
          image.end = std::min(image.end, image.line.start + size - 1);
        }
      }
      if (!entry.contains("buildId") || !entry["buildId"].is_string()) break;
      const std::string whole = entry["buildId"].get<std::string>();
      if (whole.empty()) break;
      // The report's own id stays in place when the record's is refused. The message quotes at
      // most 80 characters of it, since the record's text can have any length.
      if (!isLowerHex(whole) || !image.id.matches(whole)) {
        messages.push_back("the image record gives " + image.line.path + " the build id " +
                           whole.substr(0, 80) + ", which the report's " + image.line.buildId +
                           " does not begin; it is not used");
        break;
      }
      image.id = BuildId{whole, true};
      break;
    }
  }
}

// These words are the "state" values of the JSON output, so changing one changes what its readers
// see. The return after the switch covers a value outside the enumeration.
std::string stateName(ImageState state) {
  switch (state) {
    case ImageState::Unused:
      return "unused";
    case ImageState::Resolved:
      return "resolved";
    case ImageState::Missing:
      return "missing";
    case ImageState::Mismatched:
      return "mismatched";
    case ImageState::NoBuildId:
      return "no build id";
    case ImageState::Refused:
      return "refused";
  }
  return "unused";
}

std::string frameText(const std::string& head, const std::string& prefix, const Location& call) {
  std::string text = head + prefix + call.function + " + " + std::to_string(call.offset);
  if (call.line > 0) text += " (" + call.file + ":" + std::to_string(call.line) + ")";
  return text;
}

}  // namespace

namespace {
// A dot counts only in the last path component, and after a slash it may not be that component's
// first character. "/tmp/x.crash" gives "/tmp/x", while "/tmp/a.b/report" and "/tmp/.crash" stay
// whole.
std::string withoutExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return hasExtension ? path.substr(0, dot) : path;
}
}  // namespace

std::string imageRecordPath(const std::string& reportPath) {
  return withoutExtension(reportPath) + ".images.json";
}

std::string minidumpPath(const std::string& reportPath) {
  return withoutExtension(reportPath) + ".dmp";
}

// A problem with one image is recorded in its state and the loop moves on, so the other images'
// frames are still named.
Outcome symbolicateReport(const std::string& reportText,
                          const std::optional<std::string>& recordText, DebugFinder& finder) {
  Outcome outcome;
  outcome.report = parseReport(reportText);
  const Report& report = outcome.report;
  // Neither case stops the work. The outcome is marked incomplete and frames that can be placed
  // still are.
  if (!report.hasImageSection) {
    outcome.messages.push_back(
        "the report ends before its Binary Images section: no frame can be given an image, so "
        "every frame is left as it was");
    outcome.incomplete = true;
  } else if (report.unreadableImageLines > 0) {
    outcome.messages.push_back(std::to_string(report.unreadableImageLines) +
                               " line(s) of the Binary Images section cannot be read (a report "
                               "cut short?); frames in those images are left as they were");
    outcome.incomplete = true;
  }

  // The copies keep the report's order and start with the report's own range and an id marked as
  // not whole, which is what remains if no record improves them.
  for (const auto& line : report.images) {
    ImageOutcome image;
    image.line = line;
    image.id = BuildId{line.buildId, false};
    image.end = line.end;
    outcome.images.push_back(image);
  }
  // This has to come before the frames are placed, which uses the ranges, and before the debug
  // files are searched, which uses the ids.
  if (recordText) applyRecord(*recordText, outcome.images, outcome.messages);

  // Each frame's image: the one whose range holds the address looked up.
  outcome.frames.resize(report.frames.size());
  for (size_t i = 0; i < report.frames.size(); ++i) {
    const FrameLine& frame = report.frames[i];
    const bool exact = frame.number == 0;
    // A return address may lie just past the calling image. With 0x2000 as the return address and
    // the start of the next image, looking up 0x1fff keeps the frame with its caller. Address 0 is
    // left alone, since subtracting would wrap to the largest address.
    const uint64_t at = exact || frame.address == 0 ? frame.address : frame.address - 1;
    for (size_t k = 0; k < outcome.images.size(); ++k) {
      const ImageOutcome& image = outcome.images[k];
      // Both ends belong to the range, and where ranges overlap the first image in report order
      // wins. The count kept here decides later which images are searched for and reported.
      if (at >= image.line.start && at <= image.end) {
        outcome.frames[i].image = static_cast<int>(k);
        ++outcome.images[k].frames;
        break;
      }
    }
  }

  // The debug files, and one session holding every image that has them.
  Resolver resolver;
  for (auto& image : outcome.images) {
    // An image without frames stays Unused and costs no search.
    if (image.frames == 0) continue;
    if (image.id.hex.empty()) {
      image.state = ImageState::NoBuildId;
      continue;
    }
    image.debugFile = finder.find(image.id, image.line.path, image.mismatches);
    if (!image.debugFile) {
      // An empty mismatch list means no candidate was turned down, which separates Missing from
      // Mismatched.
      image.state = image.mismatches.empty() ? ImageState::Missing : ImageState::Mismatched;
      continue;
    }
    std::string error;
    if (!resolver.addImage(image.line.path, image.debugFile->path, image.line.start, error)) {
      // The reason is known only here, so the message is written now and the closing switch adds
      // none for Refused.
      outcome.messages.push_back("the debug file " + image.debugFile->path + " of " +
                                 image.line.path + " cannot be used: " + error);
      image.state = ImageState::Refused;
      continue;
    }
    image.state = ImageState::Resolved;
  }
  // Belongs after the last addImage and before the first resolve.
  resolver.finishImages();

  for (size_t i = 0; i < report.frames.size(); ++i) {
    FrameOutcome& frame = outcome.frames[i];
    if (frame.image < 0 || outcome.images[frame.image].state != ImageState::Resolved) continue;
    // The frame's unchanged address is passed, because the resolver itself steps back one byte for
    // return addresses; passing the address used for the image search would step back twice. The
    // result is copied into the frame, as the resolver and its cache end with this function.
    frame.resolved = resolver.resolve(report.frames[i].address, report.frames[i].number == 0);
  }

  for (const auto& image : outcome.images) {
    if (image.frames == 0) continue;
    const std::string frames = std::to_string(image.frames) + " frame(s)";
    // Rejected files are listed whatever state the image ended in.
    for (const auto& mismatch : image.mismatches) {
      outcome.messages.push_back("not used: " + mismatch.path + " has the build id " +
                                 (mismatch.fileId.empty()
                                      ? std::string("(none: no readable ELF file)")
                                      : mismatch.fileId) +
                                 ", not " + image.id.hex + " of " + image.line.path);
    }
    switch (image.state) {
      case ImageState::Missing:
      case ImageState::Mismatched:
        outcome.messages.push_back("no debug file with the build id " + image.id.hex +
                                   (image.id.whole ? "" : " (first 16 bytes)") + " for " +
                                   image.line.path + ": its " + frames + " left as they were");
        outcome.incomplete = true;
        break;
      case ImageState::NoBuildId:
        outcome.messages.push_back(image.line.path + " has no build id: its " + frames +
                                   " left as they were");
        outcome.incomplete = true;
        break;
      case ImageState::Refused:
        outcome.incomplete = true;
        break;
      default:
        break;
    }
  }
  return outcome;
}

std::string renderText(const Outcome& outcome) {
  const Report& report = outcome.report;
  // Lines are replaced in a copy by index. A frame with inlined calls puts several lines into one
  // entry, so the indexes of later frames stay right.
  std::vector<std::string> lines = report.lines;
  for (size_t i = 0; i < report.frames.size(); ++i) {
    const Resolved& resolved = outcome.frames[i].resolved;
    if (resolved.calls.empty()) continue;
    const FrameLine& frame = report.frames[i];
    Location own = resolved.calls.back();
    // What the report knew stays where nothing better was found.
    if (own.function.empty()) {
      // Name and offset are replaced together, because the offset is counted from the start of the
      // function named.
      own.function = frame.symbol;
      own.offset = frame.offset;
    }
    // The report's file and line are used only when there is a single call; with inlined calls
    // they are not attached to the outer function.
    if (own.line == 0 && frame.lineNumber > 0 && resolved.calls.size() == 1) {
      own.file = frame.file;
      own.line = frame.lineNumber;
    }
    const std::string ending = frame.carriageReturn ? "\r" : "";
    std::string text;
    // Covers all calls but the last, which is the frame's own line: three calls give two inlined
    // lines and then that one. Each carries the carriage return the original line had.
    for (size_t k = 0; k + 1 < resolved.calls.size(); ++k) {
      text += frameText(frame.head, "[inlined] ", resolved.calls[k]) + ending + "\n";
    }
    text += frameText(frame.head, "", own) + ending;
    lines[frame.line] = text;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The newline goes between lines, so none is added after the last.
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// Thread objects are made first with empty frame lists, because frames are then appended by their
// thread index. A default json value is null and stands for what is not known.
nlohmann::json renderJson(const Outcome& outcome, const std::string& reportPath) {
  const Report& report = outcome.report;
  nlohmann::json threads = nlohmann::json::array();
  for (const auto& heading : report.threads) {
    threads.push_back({{"heading", heading.text},
                       {"number", heading.number},
                       {"crashed", heading.crashed},
                       {"frames", nlohmann::json::array()}});
  }
  auto location = [](const Location& call) {
    nlohmann::json item = {
        {"function", call.function.empty() ? nlohmann::json() : nlohmann::json(call.function)},
        {"offset", call.offset}};
    item["file"] = call.line > 0 ? nlohmann::json(call.file) : nlohmann::json();
    item["line"] = call.line > 0 ? nlohmann::json(call.line) : nlohmann::json();
    return item;
  };
  for (size_t i = 0; i < report.frames.size(); ++i) {
    const FrameLine& frame = report.frames[i];
    const FrameOutcome& found = outcome.frames[i];
    nlohmann::json item = {
        {"number", frame.number},        {"image", frame.image},
        {"address", hex(frame.address)}, {"symbol", frame.symbol},
        {"offset", frame.offset},        {"resolved", !found.resolved.calls.empty()}};
    item["imagePath"] =
        found.image >= 0 ? nlohmann::json(outcome.images[found.image].line.path) : nlohmann::json();
    if (!found.resolved.calls.empty()) {
      // Nothing falls back to the report here: its own name and offset are already given as
      // "symbol" and "offset".
      const Location& own = found.resolved.calls.back();
      item["function"] = own.function.empty() ? nlohmann::json() : nlohmann::json(own.function);
      item["file"] = own.line > 0 ? nlohmann::json(own.file) : nlohmann::json();
      item["line"] = own.line > 0 ? nlohmann::json(own.line) : nlohmann::json();
      item["functionOffset"] = own.function.empty() ? nlohmann::json() : nlohmann::json(own.offset);
      nlohmann::json inlined = nlohmann::json::array();
      for (size_t k = 0; k + 1 < found.resolved.calls.size(); ++k) {
        inlined.push_back(location(found.resolved.calls[k]));
      }
      item["inlined"] = inlined;
    } else {
      // The same keys appear as for a resolved frame, with the file and line the report itself
      // had, if any.
      item["function"] = nlohmann::json();
      item["functionOffset"] = nlohmann::json();
      item["file"] = frame.lineNumber > 0 ? nlohmann::json(frame.file) : nlohmann::json();
      item["line"] = frame.lineNumber > 0 ? nlohmann::json(frame.lineNumber) : nlohmann::json();
      item["inlined"] = nlohmann::json::array();
    }
    threads[frame.thread]["frames"].push_back(item);
  }
  nlohmann::json images = nlohmann::json::array();
  nlohmann::json missing = nlohmann::json::array();
  for (const auto& image : outcome.images) {
    if (image.frames == 0) continue;
    images.push_back({{"name", image.line.name},
                      {"path", image.line.path},
                      {"base", hex(image.line.start)},
                      {"buildId", image.id.hex},
                      {"wholeBuildId", image.id.whole},
                      {"state", stateName(image.state)},
                      {"debugFile", image.debugFile ? nlohmann::json(image.debugFile->path)
                                                    : nlohmann::json()}});
    // Only ids for which no matching file was found are listed. A refused image had its file, and
    // one without a build id has nothing to list.
    if (image.state == ImageState::Missing || image.state == ImageState::Mismatched) {
      missing.push_back(image.id.hex);
    }
  }
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
  return {{"report", reportPath},
          {"threads", threads},
          {"images", images},
          {"missingBuildIds", missing},
          {"complete", !outcome.incomplete},
          {"messages", outcome.messages}};
}

std::string writeJson(const nlohmann::json& json) {
  // The false argument leaves non-ASCII characters unescaped. The default error handler would
  // throw on invalid UTF-8 where this one replaces it.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace symbolicate
