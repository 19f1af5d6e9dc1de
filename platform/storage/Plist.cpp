// Property lists: XML and binary, each through a bounds-checked reader of our own, and XML
// written by a writer of our own. Integers keep their whole range (2^63 to 2^64 - 1 as Unsigned),
// dates their whole range up to what the XML date form holds (years 1 to 9999), and a binary
// list's UIDs stay UIDs. A text or key holding U+0000 ends there, as earlier readers of these
// lists (libplist among them) read it, and the rest of the list is kept: refusing the whole list
// would switch reporting off for a host's Info.plist and lose every other writer's keys when the
// preference list is saved over.
#include "platform/storage/Plist.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/storage/Files.h"
#include "platform/text/Utf8.h"

namespace platform::plist {
namespace {

// Nested containers deeper than this are left empty, so a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// An integer read without a sign: signed when it fits.
Value integerValue(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Value(static_cast<int64_t>(u));
  }
  return Value(Unsigned{u});
}

void appendUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---- dates: seconds since 2001-01-01T00:00:00Z and the civil calendar ----

constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr int64_t kReferenceDay = daysFromCivil(2001, 1, 1);
// The first and last second the XML date form holds.
constexpr double kFirstDate = static_cast<double>((daysFromCivil(1, 1, 1) - kReferenceDay) * 86400);
constexpr double kLastDate =
    static_cast<double>((daysFromCivil(9999, 12, 31) - kReferenceDay) * 86400 + 86399);

// --- Binary property lists ------------------------------------------------------------------
//
// Layout: "bplist00", the objects, a table of object offsets, and a 32-byte trailer (offset
// width, reference width, object count, top object, offset table position). Every object is
// reached through the offset table and must lie between the header and the table; references
// that lead back into an object being read are refused, so a cycle cannot recurse for ever.
// Objects may be shared by several references (writers do that for equal strings and numbers),
// so the values one list expands to are bounded by its size: a small file whose shared arrays
// refer to each other in layers would otherwise expand to billions of values.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes)
      : b_(bytes), budget_(64 * static_cast<uint64_t>(bytes.size()) + (uint64_t(1) << 20)) {}

  std::optional<Value> read() {
    constexpr size_t kHeader = 8, kTrailer = 32;
    if (b_.size() < kHeader + kTrailer + 2 || b_.substr(0, kHeader) != "bplist00")
      return std::nullopt;
    const size_t trailer = b_.size() - kTrailer;
    offsetWidth_ = static_cast<unsigned char>(b_[trailer + 6]);
    refWidth_ = static_cast<unsigned char>(b_[trailer + 7]);
    count_ = be(trailer + 8, 8);
    const uint64_t top = be(trailer + 16, 8);
    table_ = be(trailer + 24, 8);
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) return std::nullopt;
    if (count_ == 0 || top >= count_) return std::nullopt;
    if (table_ < kHeader + 1 || table_ >= trailer) return std::nullopt;
    if (count_ > (trailer - table_) / offsetWidth_) return std::nullopt;
    reading_.assign(static_cast<size_t>(count_), false);
    std::optional<Value> root = object(top, 0);
    return root;
  }

 private:
  // `width` big-endian bytes at `at`; the caller has checked the bounds.
  uint64_t be(uint64_t at, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b_[at + i]);
    return v;
  }
  // Whether `n` units of `unit` bytes starting at `at` lie inside the object area.
  bool fits(uint64_t at, uint64_t n, uint64_t unit) const {
    return at <= table_ && n <= (table_ - at) / unit;
  }
  bool spend(uint64_t cost) {
    if (cost > budget_) return false;
    budget_ -= cost;
    return true;
  }

  // The element count of the object whose marker is at `at`: the marker's low four bits, or,
  // when those are all set, the integer object that follows. `at` moves past what was read.
  std::optional<uint64_t> length(uint64_t& at) {
    const unsigned info = static_cast<unsigned char>(b_[at]) & 0x0F;
    ++at;
    if (info != 0x0F) return info;
    if (!fits(at, 1, 1)) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b_[at]);
    const unsigned width = 1u << (marker & 0x0F);
    if ((marker >> 4) != 0x1 || width > 8) return std::nullopt;
    ++at;
    if (!fits(at, 1, width)) return std::nullopt;
    const uint64_t n = be(at, width);
    at += width;
    return n;
  }

  // A string object (ASCII or UTF-16), as UTF-8, up to its first U+0000 if it holds one (as
  // earlier readers of these lists kept it); nothing for any other object.
  std::optional<std::string> text(uint64_t at) {
    const unsigned kind = static_cast<unsigned char>(b_[at]) >> 4;
    if (kind != 0x5 && kind != 0x6) return std::nullopt;
    const auto n = length(at);
    if (!n) return std::nullopt;
    if (kind == 0x5) {
      if (!fits(at, *n, 1) || !spend(16 + *n)) return std::nullopt;
      std::string s(b_.substr(static_cast<size_t>(at), static_cast<size_t>(*n)));
      if (const size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
      return s;
    }
    if (!fits(at, *n, 2) || !spend(16 + 3 * *n)) return std::nullopt;
    std::string s;
    s.reserve(static_cast<size_t>(*n));
    for (uint64_t i = 0; i < *n; ++i) {
      char32_t c = static_cast<char32_t>(be(at + 2 * i, 2));
      if (c == 0) break;
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < *n) {
        const auto low = static_cast<char32_t>(be(at + 2 * (i + 1), 2));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a surrogate without its other half
      appendUtf8(s, c);
    }
    return s;
  }

  // Where object `index` starts; nothing when the table points outside the object area.
  std::optional<uint64_t> offsetOf(uint64_t index) const {
    if (index >= count_) return std::nullopt;
    const uint64_t at = be(table_ + index * offsetWidth_, offsetWidth_);
    if (at < 8 || at >= table_) return std::nullopt;
    return at;
  }

  std::optional<Value> object(uint64_t index, int depth) {
    const auto start = offsetOf(index);
    if (!start || reading_[static_cast<size_t>(index)] || !spend(16)) return std::nullopt;
    uint64_t at = *start;
    const auto marker = static_cast<unsigned char>(b_[at]);
    const unsigned info = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        return std::nullopt;  // null and fill objects carry no value a list can hold
      case 0x1: {
        if (info > 4) return std::nullopt;
        const unsigned width = 1u << info;
        if (!fits(at + 1, 1, width)) return std::nullopt;
        if (width < 8) return Value(static_cast<int64_t>(be(at + 1, width)));
        // 8 bytes are signed; 16 bytes hold what lies beyond: 2^63 to 2^64 - 1 with a high half
        // of zeros (a negative number has one of ones), anything wider is cut to the nearest.
        if (width == 8) return Value(static_cast<int64_t>(be(at + 1, 8)));
        const uint64_t high = be(at + 1, 8);
        const uint64_t low = be(at + 9, 8);
        if (high == ~uint64_t(0)) {
          return Value(low >> 63 != 0 ? static_cast<int64_t>(low)
                                      : std::numeric_limits<int64_t>::min());
        }
        if (high != 0) {
          return (high >> 63) != 0 ? Value(std::numeric_limits<int64_t>::min())
                                   : Value(Unsigned{~uint64_t(0)});
        }
        return integerValue(low);
      }
      case 0x2: {
        if (info != 2 && info != 3) return std::nullopt;
        return real(at + 1, info == 2 ? 4 : 8);
      }
      case 0x3: {
        if (info != 3) return std::nullopt;
        auto seconds = real(at + 1, 8);
        if (!seconds) return std::nullopt;
        return Value(Date{*seconds->real()});
      }
      case 0x4: {
        const auto n = length(at);
        if (!n || !fits(at, *n, 1) || !spend(*n)) return std::nullopt;
        const auto* p = reinterpret_cast<const uint8_t*>(b_.data() + at);
        return Value(Data(p, p + *n));
      }
      case 0x5:
      case 0x6: {
        auto s = text(*start);
        if (!s) return std::nullopt;
        return Value(std::move(*s));
      }
      case 0x8: {
        const unsigned width = info + 1;
        if (width > 8 || !fits(at + 1, 1, width)) return std::nullopt;
        return Value(Uid{be(at + 1, width)});
      }
      case 0xA:
      case 0xC: {  // a set reads as an array
        const auto n = length(at);
        if (!n || !fits(at, *n, refWidth_)) return std::nullopt;
        Array array;
        if (depth >= kMaxDepth) return Value(std::move(array));
        reading_[static_cast<size_t>(index)] = true;
        array.reserve(static_cast<size_t>(*n));
        for (uint64_t i = 0; i < *n; ++i) {
          auto item = object(be(at + i * refWidth_, refWidth_), depth + 1);
          if (!item) return std::nullopt;
          array.push_back(std::move(*item));
        }
        reading_[static_cast<size_t>(index)] = false;
        return Value(std::move(array));
      }
      case 0xD: {
        const auto n = length(at);
        if (!n || *n > std::numeric_limits<uint64_t>::max() / 2 || !fits(at, 2 * *n, refWidth_))
          return std::nullopt;
        Dictionary dict;
        if (depth >= kMaxDepth) return Value(std::move(dict));
        reading_[static_cast<size_t>(index)] = true;
        for (uint64_t i = 0; i < *n; ++i) {
          const auto keyAt = offsetOf(be(at + i * refWidth_, refWidth_));
          if (!keyAt) return std::nullopt;
          auto key = text(*keyAt);
          if (!key) return std::nullopt;
          auto item = object(be(at + (*n + i) * refWidth_, refWidth_), depth + 1);
          if (!item) return std::nullopt;
          dict.insert_or_assign(std::move(*key), std::move(*item));
        }
        reading_[static_cast<size_t>(index)] = false;
        return Value(std::move(dict));
      }
      default:
        return std::nullopt;
    }
  }

  std::optional<Value> real(uint64_t at, unsigned width) const {
    if (!fits(at, 1, width)) return std::nullopt;
    const uint64_t bits = be(at, width);
    if (width == 4) {
      const auto narrow = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &narrow, sizeof f);
      return Value(static_cast<double>(f));
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return Value(d);
  }

  std::string_view b_;
  uint64_t budget_;  // what the values read so far may still cost, in bytes of payload
  unsigned offsetWidth_ = 0, refWidth_ = 0;
  uint64_t count_ = 0, table_ = 0;
  std::vector<bool> reading_;  // objects whose contents are being read (the current path)
};

// ---- XML ----

// A reader of the property-list subset of XML: the prolog (declaration, comments, a doctype),
// the <plist> element and the value elements, character and entity references, CDATA.
class XmlReader {
 public:
  explicit XmlReader(std::string_view bytes) : s_(bytes) {}

  std::optional<Value> read() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    if (!skipProlog()) return std::nullopt;
    Tag tag;
    if (!openTag(tag)) return std::nullopt;
    if (tag.name != "plist") return value(tag, 0);
    if (tag.empty) return std::nullopt;
    skipMisc();
    Tag inner;
    if (!openTag(inner)) return std::nullopt;
    std::optional<Value> root = value(inner, 0);
    if (!root) return std::nullopt;
    skipMisc();
    if (!closeTag("plist")) return std::nullopt;
    return root;
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  bool startsWith(std::string_view text) const { return s_.substr(at_, text.size()) == text; }
  // Moves past the next `text`; false when there is none.
  bool skipPast(std::string_view text) {
    const size_t found = s_.find(text, at_);
    if (found == std::string_view::npos) return false;
    at_ = found + text.size();
    return true;
  }
  void skipSpace() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }
  // Blanks and comments between elements.
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (!startsWith("<!--")) return true;
      if (!skipPast("-->")) return false;
    }
  }
  bool skipProlog() {
    for (;;) {
      if (!skipMisc()) return false;
      if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (startsWith("<!DOCTYPE")) {
        // The internal subset, if any, is in brackets and may hold ">".
        int brackets = 0;
        for (++at_;; ++at_) {
          if (at_ >= s_.size()) return false;
          if (s_[at_] == '[') ++brackets;
          if (s_[at_] == ']') --brackets;
          if (s_[at_] == '>' && brackets <= 0) break;
        }
        ++at_;
      } else {
        return true;
      }
    }
  }

  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
  }
  // "<name attributes...>" or "<name .../>".
  bool openTag(Tag& tag) {
    if (!startsWith("<") || startsWith("</")) return false;
    const size_t start = ++at_;
    while (at_ < s_.size() && nameChar(s_[at_])) ++at_;
    tag.name = s_.substr(start, at_ - start);
    if (tag.name.empty()) return false;
    char quote = 0;
    for (; at_ < s_.size(); ++at_) {
      const char c = s_[at_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        tag.empty = at_ > start && s_[at_ - 1] == '/';
        ++at_;
        return true;
      }
    }
    return false;
  }
  bool closeTag(std::string_view name) {
    if (!startsWith("</")) return false;
    at_ += 2;
    if (s_.substr(at_, name.size()) != name) return false;
    at_ += name.size();
    skipSpace();
    if (!startsWith(">")) return false;
    ++at_;
    return true;
  }

  // The text up to the element's end tag, references decoded; a NUL ends what is kept.
  std::optional<std::string> text(const Tag& tag) {
    std::string out;
    if (tag.empty) return out;
    for (;;) {
      if (at_ >= s_.size()) return std::nullopt;
      if (startsWith("</")) break;
      if (startsWith("<![CDATA[")) {
        at_ += 9;
        const size_t end = s_.find("]]>", at_);
        if (end == std::string_view::npos) return std::nullopt;
        out.append(s_.substr(at_, end - at_));
        at_ = end + 3;
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return std::nullopt;
      } else if (s_[at_] == '<') {
        return std::nullopt;  // an element inside a text
      } else if (s_[at_] == '&') {
        if (!reference(out)) return std::nullopt;
      } else {
        const size_t end = s_.find_first_of("<&", at_);
        const size_t stop = end == std::string_view::npos ? s_.size() : end;
        out.append(s_.substr(at_, stop - at_));
        at_ = stop;
      }
    }
    if (!closeTag(tag.name)) return std::nullopt;
    if (const size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return out;
  }
  bool reference(std::string& out) {
    const size_t end = s_.find(';', at_);
    if (end == std::string_view::npos || end - at_ > 12) return false;
    const std::string_view name = s_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    if (name == "lt") return out += '<', true;
    if (name == "gt") return out += '>', true;
    if (name == "amp") return out += '&', true;
    if (name == "quot") return out += '"', true;
    if (name == "apos") return out += '\'', true;
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    uint32_t code = 0;
    const auto [end2, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    if (error != std::errc() || end2 != digits.data() + digits.size() || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    appendUtf8(out, code);
    return true;
  }

  // The element at its start tag, already read.
  std::optional<Value> value(const Tag& tag, int depth) {
    const std::string_view name = tag.name;
    if (name == "true" || name == "false") {
      if (!tag.empty && !closeTag(name)) return std::nullopt;
      return Value(name == "true");
    }
    if (name == "dict") return dictionary(tag, depth);
    if (name == "array") return array(tag, depth);
    auto content = text(tag);
    if (!content) return std::nullopt;
    if (name == "string") return Value(std::move(*content));
    if (name == "integer") return integer(*content);
    if (name == "real") return real(*content);
    if (name == "date") return date(*content);
    if (name == "data") return data(*content);
    return std::nullopt;
  }

  std::optional<Value> array(const Tag& tag, int depth) {
    Array items;
    if (tag.empty) return Value(std::move(items));
    if (depth >= kMaxDepth)
      return skipTo(tag.name) ? std::optional<Value>(Value(Array{})) : std::nullopt;
    for (;;) {
      if (!skipMisc()) return std::nullopt;
      if (startsWith("</")) break;
      Tag item;
      if (!openTag(item)) return std::nullopt;
      auto v = value(item, depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    if (!closeTag("array")) return std::nullopt;
    return Value(std::move(items));
  }

  std::optional<Value> dictionary(const Tag& tag, int depth) {
    Dictionary entries;
    if (tag.empty) return Value(std::move(entries));
    if (depth >= kMaxDepth) {
      return skipTo(tag.name) ? std::optional<Value>(Value(Dictionary{})) : std::nullopt;
    }
    for (;;) {
      if (!skipMisc()) return std::nullopt;
      if (startsWith("</")) break;
      Tag key;
      if (!openTag(key) || key.name != "key") return std::nullopt;
      auto name = text(key);
      if (!name || !skipMisc()) return std::nullopt;
      Tag item;
      if (!openTag(item)) return std::nullopt;
      auto v = value(item, depth + 1);
      if (!v) return std::nullopt;
      entries.insert_or_assign(std::move(*name), std::move(*v));
    }
    if (!closeTag("dict")) return std::nullopt;
    return Value(std::move(entries));
  }

  // Past the end tag of the open element `name` without reading what it holds, and without
  // recursing however deep it goes.
  bool skipTo(std::string_view name) {
    int open = 1;
    while (open > 0) {
      const size_t lt = s_.find('<', at_);
      if (lt == std::string_view::npos) return false;
      at_ = lt;
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<![CDATA[")) {
        if (!skipPast("]]>")) return false;
      } else if (startsWith("</")) {
        if (--open == 0) return closeTag(name);
        if (!skipPast(">")) return false;
      } else {
        Tag inner;
        if (!openTag(inner)) return false;
        if (!inner.empty) ++open;
      }
    }
    return true;
  }

  static std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  }

  static std::optional<Value> integer(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || end != text.data() + text.size()) {
      if (error != std::errc::result_out_of_range) return std::nullopt;
      // Beyond 64 bits: the nearest integer that is held.
      magnitude = ~uint64_t(0);
    }
    if (!negative) return integerValue(magnitude);
    if (magnitude > uint64_t(1) << 63) return Value(std::numeric_limits<int64_t>::min());
    return Value(static_cast<int64_t>(0 - magnitude));
  }

  static std::optional<Value> real(std::string_view text) {
    text = trimmed(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    double d = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || end != text.data() + text.size()) {
      if (error != std::errc::result_out_of_range) return std::nullopt;
    }
    return Value(d);
  }

  // "YYYY-MM-DDTHH:MM:SSZ".
  static std::optional<Value> date(std::string_view text) {
    text = trimmed(text);
    int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    const auto number = [&](auto& out, size_t digits, char after) {
      const auto [stop, error] = std::from_chars(p, end, out);
      if (error != std::errc() || static_cast<size_t>(stop - p) < digits) return false;
      p = stop;
      if (after != 0) {
        if (p == end || *p != after) return false;
        ++p;
      }
      return true;
    };
    if (!number(year, 4, '-') || !number(month, 2, '-') || !number(day, 2, 'T') ||
        !number(hour, 2, ':') || !number(minute, 2, ':') || !number(second, 2, 'Z') || p != end ||
        month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
      return std::nullopt;
    }
    const int64_t days = daysFromCivil(year, month, day) - kReferenceDay;
    return Value(Date{static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second)});
  }

  static std::optional<Value> data(std::string_view text) {
    Data out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
      int v;
      if (c >= 'A' && c <= 'Z') {
        v = c - 'A';
      } else if (c >= 'a' && c <= 'z') {
        v = c - 'a' + 26;
      } else if (c >= '0' && c <= '9') {
        v = c - '0' + 52;
      } else if (c == '+') {
        v = 62;
      } else if (c == '/') {
        v = 63;
      } else if (c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        continue;
      } else {
        return std::nullopt;
      }
      bits = (bits << 6) | static_cast<uint32_t>(v);
      if (++count == 4) {
        out.push_back(static_cast<uint8_t>(bits >> 16));
        out.push_back(static_cast<uint8_t>(bits >> 8));
        out.push_back(static_cast<uint8_t>(bits));
        bits = 0;
        count = 0;
      }
    }
    if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
    if (count == 3) {
      out.push_back(static_cast<uint8_t>(bits >> 10));
      out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    if (count == 1) return std::nullopt;
    return Value(std::move(out));
  }

  std::string_view s_;
  size_t at_ = 0;
};

class XmlWriter {
 public:
  std::string write(const Value& root) {
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    value(root, 0);
    out_ += "</plist>\n";
    return std::move(out_);
  }

 private:
  void indent(int depth) { out_.append(static_cast<size_t>(depth), '\t'); }
  // Text as every XML reader takes it back: a carriage return as a reference (raw, a reader
  // turns it into a line feed); what XML 1.0 cannot carry at all (C0 controls but tab and the
  // line ends, U+FFFE, U+FFFF, ill-formed UTF-8) as U+FFFD, which the readers then agree on.
  void escaped(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
      size_t length = 0;
      const char32_t c = decodeUtf8(text.data() + at, text.size() - at, length);
      const std::string_view bytes = text.substr(at, length);
      at += length;
      if (c == '&') {
        out_ += "&amp;";
      } else if (c == '<') {
        out_ += "&lt;";
      } else if (c == '>') {
        out_ += "&gt;";
      } else if (c == '\r') {
        out_ += "&#13;";
      } else if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0xFFFD && c <= 0xFFFF)) {
        out_ += "\xEF\xBF\xBD";  // U+FFFD: an ill-formed part decodes as it too
      } else {
        out_ += bytes;
      }
    }
  }
  void element(int depth, std::string_view name, std::string_view text, bool escape) {
    indent(depth);
    out_ += '<';
    out_ += name;
    out_ += '>';
    if (escape) {
      escaped(text);
    } else {
      out_ += text;
    }
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  template <typename T>
  void number(int depth, std::string_view name, T n) {
    char digits[32];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
    (void)error;
    element(depth, name, std::string_view(digits, static_cast<size_t>(end - digits)), false);
  }
  void real(int depth, double d) {
    if (std::isnan(d)) return element(depth, "real", "nan", false);
    if (std::isinf(d)) return element(depth, "real", d > 0 ? "inf" : "-inf", false);
    number(depth, "real", d);
  }
  // Whole seconds, as the XML form has them, within the years it holds; a date that is no
  // number is written as the last one.
  void date(int depth, double seconds) {
    double whole = std::floor(seconds);
    if (!(whole >= kFirstDate)) whole = std::isnan(seconds) ? kLastDate : kFirstDate;
    if (whole > kLastDate) whole = kLastDate;
    const auto total = static_cast<int64_t>(whole);
    int64_t days = total / 86400;
    int64_t rest = total % 86400;
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    const Civil civil = civilFromDays(days + kReferenceDay);
    char text[32];
    const auto two = [](char* at, int64_t v) {
      at[0] = static_cast<char>('0' + v / 10);
      at[1] = static_cast<char>('0' + v % 10);
    };
    const int64_t y = civil.year;
    text[0] = static_cast<char>('0' + y / 1000);
    text[1] = static_cast<char>('0' + y / 100 % 10);
    two(text + 2, y % 100);
    text[4] = '-';
    two(text + 5, civil.month);
    text[7] = '-';
    two(text + 8, civil.day);
    text[10] = 'T';
    two(text + 11, rest / 3600);
    text[13] = ':';
    two(text + 14, rest / 60 % 60);
    text[16] = ':';
    two(text + 17, rest % 60);
    text[19] = 'Z';
    element(depth, "date", std::string_view(text, 20), false);
  }
  void data(int depth, const Data& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
      const size_t n = std::min<size_t>(3, bytes.size() - i);
      uint32_t bits = static_cast<uint32_t>(bytes[i]) << 16;
      if (n > 1) bits |= static_cast<uint32_t>(bytes[i + 1]) << 8;
      if (n > 2) bits |= bytes[i + 2];
      text += kDigits[(bits >> 18) & 63];
      text += kDigits[(bits >> 12) & 63];
      text += n > 1 ? kDigits[(bits >> 6) & 63] : '=';
      text += n > 2 ? kDigits[bits & 63] : '=';
    }
    element(depth, "data", text, false);
  }
  void value(const Value& v, int depth) {
    if (const auto* s = std::get_if<std::string>(&v.v)) return element(depth, "string", *s, true);
    if (const auto* i = std::get_if<int64_t>(&v.v)) return number(depth, "integer", *i);
    if (const auto* u = std::get_if<Unsigned>(&v.v)) return number(depth, "integer", u->value);
    if (const auto* d = std::get_if<double>(&v.v)) return real(depth, *d);
    if (const auto* b = std::get_if<bool>(&v.v)) {
      indent(depth);
      out_ += *b ? "<true/>\n" : "<false/>\n";
      return;
    }
    if (const auto* when = std::get_if<Date>(&v.v)) return date(depth, when->secondsSinceReference);
    if (const auto* bytes = std::get_if<Data>(&v.v)) return data(depth, *bytes);
    if (const auto* uid = std::get_if<Uid>(&v.v)) {
      indent(depth);
      out_ += "<dict>\n";
      element(depth + 1, "key", "CF$UID", false);
      number(depth + 1, "integer", uid->value);
      indent(depth);
      out_ += "</dict>\n";
      return;
    }
    if (const auto* items = std::get_if<Array>(&v.v)) {
      indent(depth);
      if (items->empty()) {
        out_ += "<array/>\n";
        return;
      }
      out_ += "<array>\n";
      for (const Value& item : *items) value(item, depth + 1);
      indent(depth);
      out_ += "</array>\n";
      return;
    }
    if (const auto* entries = std::get_if<Dictionary>(&v.v)) {
      indent(depth);
      if (entries->empty()) {
        out_ += "<dict/>\n";
        return;
      }
      out_ += "<dict>\n";
      // std::map iterates in key order, so the file lists the keys sorted.
      for (const auto& [key, item] : *entries) {
        element(depth + 1, "key", key, true);
        value(item, depth + 1);
      }
      indent(depth);
      out_ += "</dict>\n";
    }
  }

  std::string out_;
};

}  // namespace

std::optional<Value> parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (bytes.substr(0, 8) == "bplist00") return BinaryReader(bytes).read();
  return XmlReader(bytes).read();
}

std::optional<Value> readFile(const std::string& path) {
  std::optional<std::string> bytes = platform::readFile(path);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

std::string toXml(const Value& value) { return XmlWriter().write(value); }

}  // namespace platform::plist
