/*
 * Turns the files of one crash into named threads and a signature for grouping. process settles on
 * one source: a report with a readable layout, else a report built from the minidump, else the
 * event's own threads. threadsOf and threadsOfEvent both build their frames with frameJson and put
 * a crashed thread at index 0, and process looks nowhere else for it. signatureOf then reads that
 * thread's frames, innermost first. Nothing here keeps state between calls; what is found and
 * fetched goes through the DebugFinder passed in.
 */
#include "collector/Processing.h"

#include <cstdio>

#include "tools/symbolicate/DebugFiles.h"
#include "tools/symbolicate/Minidump.h"
#include "tools/symbolicate/Report.h"
#include "tools/symbolicate/Symbolicate.h"

using Json = nlohmann::json;

namespace collector {
namespace {

// 24 bytes hold the longest result: "0x", 16 digits and the closing zero make 19.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// rfind from position 0 can match only at the start, so the rest of the text is not searched.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Frames of these images say where the crash was caught or how the process started, never
// where it went wrong.
bool isSystemOrReporter(const std::string& image, const std::string& path) {
  // These are prefixes because versions follow them: "libc.so" takes "libc.so.6" and "libc-" takes
  // "libc-2.31.so". The dot and the dash matter, as a bare "libc" would also hide frames of
  // "libcrypto.so".
  static const char* kCLibrary[] = {"libc.so", "libc-", "libpthread.so", "libpthread-",
                                    "libdl.so", "librt.so", "ld-linux", "ld-2.", "ld.so"};
  for (const char* prefix : kCLibrary) {
    if (startsWith(image, prefix)) return true;
  }
  return image == "ZeltoCrashReporter" || image == "CrashvaultClient" || image == "CrashHandler" ||
         path.find("/ZeltoCrashReporter.framework/") != std::string::npos;
}

// A demangled name without its parameter list and qualifiers ("ns::f(int) const" -> "ns::f") and
// without the return type a template function's name begins with ("void f<int>(int)" -> "f<int>"),
// so a signature reads as the functions' names.
std::string withoutParameters(const std::string& name) {
  // Two passes: the first cuts at the "(" that opens the parameters, the second drops what stands
  // before the last outer blank. For "void f<int>(int)" the first leaves "void f<int>" and the
  // second "f<int>".
  std::string cut = name;
  int angle = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') ++angle;
    // A ">" with no open "<", as in "operator>(X)", leaves the depth at 0, so the "(" after it
    // still ends the name.
    if (c == '>' && angle > 0) --angle;
    // A "(" inside template arguments belongs to the name, as in "g<void (int)>", and one at the
    // very start cannot open a parameter list.
    if (c != '(' || angle > 0 || i == 0) continue;
    if (name.compare(i, 21, "(anonymous namespace)") == 0) {
      // Goes to the closing bracket of the 21 characters; the loop's own step moves past it.
      i += 20;
      continue;
    }
    // In "operator()(int)" the first pair of brackets is the name itself. It is skipped, and the
    // second "(" cuts, giving "operator()".
    if (i >= 8 && name.compare(i - 8, 8, "operator") == 0 && name.compare(i, 2, "()") == 0) {
      i += 1;
      continue;
    }
    cut = name.substr(0, i);
    break;
  }
  // The last blank outside <> and () that does not follow "operator" ends a return type.
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < cut.size(); ++i) {
    const char c = cut[i];
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    // The exception keeps conversion operators whole: "A::operator bool" would otherwise shrink to
    // "bool".
    if (c == ' ' && depth == 0 && !(i >= 8 && cut.compare(i - 8, 8, "operator") == 0)) {
      start = i + 1;
    }
  }
  // When the last blank ends the text nothing would be left after it, so the cut name is returned
  // as it is.
  return start < cut.size() ? cut.substr(start) : cut;
}

Json frameJson(const Json& function, const Json& file, const Json& line, const std::string& image,
               const std::string& imagePath, uint64_t address, uint64_t imageBase, bool inlined) {
  Json f = {{"function", function}, {"file", file},
            {"line", line},         {"image", image},
            {"imagePath", imagePath}, {"address", hex(address)},
            {"inlined", inlined}};
  // The offset in the image stays the same when the image is loaded elsewhere, which an address
  // does not. With base 0x7000 and address 0x7f10 it is "0xf10". It is null when the base is
  // unknown (0) or above the address.
  f["imageOffset"] = imageBase != 0 && address >= imageBase ? Json(hex(address - imageBase))
                                                            : Json(nullptr);
  return f;
}

// signatureOf tells named from unnamed frames by string or null, so an empty name must not stay a
// string.
Json nameOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The threads of a named report, the crashed one first.
Json threadsOf(const symbolicate::Outcome& outcome) {
  // outcome.frames runs parallel to report.frames: index i is the same frame in both. A frame
  // finds its thread by its position among the headings, so the threads may be reordered only
  // after all frames are placed.
  const auto& report = outcome.report;
  Json threads = Json::array();
  for (const auto& heading : report.threads) {
    threads.push_back({{"heading", heading.text},
                       {"crashed", heading.crashed},
                       {"frames", Json::array()}});
  }
  for (size_t i = 0; i < report.frames.size(); ++i) {
    const auto& frame = report.frames[i];
    // A frame that belongs to no heading is left out rather than used as an index.
    if (frame.thread < 0 || static_cast<size_t>(frame.thread) >= threads.size()) continue;
    const auto& found = outcome.frames[i];
    const auto* image = found.image >= 0 ? &outcome.images[found.image] : nullptr;
    const std::string path = image ? image->line.path : "";
    const uint64_t base = image ? image->line.start : 0;
    Json& list = threads[frame.thread]["frames"];
    const auto& calls = found.resolved.calls;
    // The calls before the last become inlined frames at the same address: three calls give two
    // inlined frames and then the function that holds them. The test is written k + 1 < size
    // because size - 1 would wrap round when there are no calls.
    for (size_t k = 0; k + 1 < calls.size(); ++k) {
      list.push_back(frameJson(nameOrNull(calls[k].function),
                               calls[k].line > 0 ? Json(calls[k].file) : Json(nullptr),
                               calls[k].line > 0 ? Json(calls[k].line) : Json(nullptr),
                               frame.image, path, frame.address, base, true));
    }
    // What the report knew stays where nothing better was found.
    std::string function = calls.empty() ? "" : calls.back().function;
    if (function.empty() && frame.symbol != frame.image && frame.symbol != "???") {
      function = frame.symbol;
    }
    Json file = nullptr, line = nullptr;
    // File and line come as a pair from one source, so a resolved file is never shown with the
    // report's line.
    if (!calls.empty() && calls.back().line > 0) {
      file = calls.back().file;
      line = calls.back().line;
    } else if (frame.lineNumber > 0) {
      file = frame.file;
      line = frame.lineNumber;
    }
    list.push_back(
        frameJson(nameOrNull(function), file, line, frame.image, path, frame.address, base, false));
  }
  // Two passes rather than a sort keep the report's order within the crashed and the other
  // threads.
  Json ordered = Json::array();
  for (const auto& t : threads) {
    if (t["crashed"].get<bool>()) ordered.push_back(t);
  }
  for (const auto& t : threads) {
    if (!t["crashed"].get<bool>()) ordered.push_back(t);
  }
  return ordered;
}

// A member's text, "" when it is missing or no string.
std::string textOf(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// An envelope without attachments: the event's threads as Sentry gives them (outermost first).
Json threadsOfEvent(const Json& event) {
  Json threads = Json::array();
  if (!event.is_object() || !event.contains("threads") || !event["threads"].is_object()) {
    return threads;
  }
  // value() returns a copy, and binding it to a const reference keeps it alive to the end of the
  // function.
  const Json& values = event["threads"].value("values", Json());
  if (!values.is_array()) return threads;
  for (const auto& thread : values) {
    if (!thread.is_object()) continue;
    Json frames = Json::array();
    const auto stack = thread.find("stacktrace");
    if (stack != thread.end() && stack->is_object() && stack->contains("frames") &&
        (*stack)["frames"].is_array()) {
      const Json& list = (*stack)["frames"];
      // Walked backwards, so the innermost frame comes first as in threadsOf; signatureOf takes
      // its names from the front.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!it->is_object()) continue;
        const std::string package = textOf(*it, "package");
        const auto line = it->find("lineno");
        // The image is the last part of the path, or the whole text when there is no slash, since
        // npos + 1 is 0. The base is given as 0, so imageOffset is null.
        Json f = frameJson(nameOrNull(textOf(*it, "function")), nameOrNull(textOf(*it, "filename")),
                           line != it->end() && line->is_number_integer() ? *line : Json(nullptr),
                           package.substr(package.rfind('/') + 1), package, 0, 0, false);
        // Replaces the "0x0" made from the zero above with the address text of the event.
        f["address"] = textOf(*it, "instruction_addr");
        frames.push_back(f);
      }
    }
    const auto crashedMember = thread.find("crashed");
    const bool crashed = crashedMember != thread.end() && crashedMember->is_boolean() &&
                         crashedMember->get<bool>();
    const auto id = thread.find("id");
    // A numeric id is printed and a text id taken as it is, so 7 gives "Thread 7"; a thread
    // without a usable id is "Thread ?".
    Json t = {{"heading", "Thread " + (id != thread.end() && (id->is_number() || id->is_string())
                                           ? (id->is_string() ? id->get<std::string>() : id->dump())
                                           : std::string("?"))},
              {"crashed", crashed},
              {"frames", frames}};
    // The first crashed thread goes to the front and later ones lose the mark, so at most one
    // thread is marked, at index 0.
    if (crashed && (threads.empty() || !threads[0]["crashed"].get<bool>())) {
      threads.insert(threads.begin(), t);
    } else {
      t["crashed"] = false;
      threads.push_back(t);
    }
  }
  return threads;
}

}  // namespace

// Each frame must have the members "function" and "imageOffset", null or not, as they are read
// from a const object without a check. frameJson sets both.
std::string signatureOf(const Json& frames) {
  std::vector<std::string> names;
  auto nameOf = [](const Json& f) {
    if (f["function"].is_string()) return withoutParameters(f["function"].get<std::string>());
    const std::string image = f.value("image", "");
    // An unnamed frame reads like "libfoo.so+0x1a2b", with the address in place of an unknown
    // offset.
    return (image.empty() ? std::string("???") : image) + "+" +
           (f["imageOffset"].is_string() ? f["imageOffset"].get<std::string>()
                                          : f.value("address", "?"));
  };
  for (const auto& f : frames) {
    // Skipped frames do not count towards the limit: abort in the C library, then check, run, step
    // and main give "check | run | step".
    if (names.size() == kSignatureFrames) break;
    if (isSystemOrReporter(f.value("image", ""), f.value("imagePath", ""))) continue;
    names.push_back(nameOf(f));
  }
  // A crash wholly inside the C library is still told apart by where in it.
  for (const auto& f : frames) {
    // Runs only when the loop above took nothing, and stops after one name.
    if (!names.empty()) break;
    names.push_back(nameOf(f));
  }
  std::string signature;
  for (const auto& name : names) signature += (signature.empty() ? "" : " | ") + name;
  return signature.empty() ? "(no frames)" : signature;
}

Processed process(const CrashFiles& files, symbolicate::DebugFinder& finder) {
  Processed out;
  std::optional<std::string> reportText;
  // A record that came with the upload goes before the one the minidump could give.
  std::optional<std::string> record = files.imageRecord;
  std::optional<symbolicate::Dump> dump;
  if (files.minidump) {
    std::string problem;
    // The problem text is not passed on; what follows asks only whether there is a dump.
    dump = symbolicate::readMinidump(*files.minidump, problem);
  }
  if (files.report) {
    const auto parsed = symbolicate::parseReport(*files.report);
    // A report whose layout is not understood counts as absent, which lets the minidump take its
    // place.
    if (symbolicate::layoutProblem(parsed).empty()) reportText = files.report;
  }
  if (!reportText && dump) {
    reportText = symbolicate::reportOf(*dump, symbolicate::unwindFiles(*dump, finder));
  }
  if (!record && dump) record = symbolicate::imageRecordOf(*dump);

  if (reportText) {
    const auto outcome = symbolicate::symbolicateReport(*reportText, record, finder);
    out.threads = threadsOf(outcome);
    for (const auto& image : outcome.images) {
      // An image without frames is left out, as its debug file would name nothing here. The ids
      // kept are how a debug file uploaded later finds the crashes to name again.
      if (image.frames > 0 && (image.state == symbolicate::ImageState::Missing ||
                               image.state == symbolicate::ImageState::Mismatched)) {
        out.missingBuildIds.push_back(image.id.hex);
      }
    }
  } else if (files.event) {
    // With exceptions off, broken JSON gives a discarded value. That is no object, so
    // threadsOfEvent returns no threads.
    out.threads = threadsOfEvent(Json::parse(*files.event, nullptr, false));
  }
  const bool crashed = !out.threads.empty() && out.threads[0]["crashed"].get<bool>();
  // Without a crashed thread the empty list gives "(no frames)", so such crashes share one group
  // name.
  out.signature = signatureOf(crashed ? out.threads[0]["frames"] : Json::array());
  return out;
}

}  // namespace collector
