// Property lists: XML through libplist 2.2, binary through a bounds-checked reader of our own.
// libplist keeps only unsigned 64-bit integers; a value read back as a signed one keeps negative
// numbers intact (the XML writer prints 8-byte integers signed). UIDs (keyed-archive references)
// read as integers.
//
// libplist asserts, and so aborts the whole process, when a string it parsed holds U+0000 (a
// binary UTF-16 string or key, or a raw NUL byte in XML text). Binary lists therefore never reach
// it, and XML holding a NUL byte (which no well-formed XML document does) is refused before it
// does. A string or key holding U+0000 makes the whole list unreadable, as malformed XML does.
#include "platform/Plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/Files.h"

namespace platform::plist {
namespace {

struct NodeDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Strings libplist hands out are malloc'ed and freed by the caller.
std::string takeString(char* text) {
  if (text == nullptr) return std::string();
  std::string result(text);
  std::free(text);
  return result;
}

// Nested containers deeper than this are dropped, so a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 512;

Value fromNode(plist_t node, int depth, bool& bad) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      // Read in place: the copying accessor asserts when the text holds a NUL.
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      if (s == nullptr || std::memchr(s, '\0', length) != nullptr) {
        bad = true;
        return Value();
      }
      return Value(std::string(s, length));
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(node, &s);
      return Value(takeString(s));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(Date{static_cast<double>(sec) + static_cast<double>(usec) / 1e6});
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      Data data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
      std::free(bytes);
      return Value(std::move(data));
    }
    case PLIST_ARRAY: {
      Array array;
      if (depth < kMaxDepth) {
        uint32_t n = plist_array_get_size(node);
        array.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
          plist_t item = plist_array_get_item(node, i);
          if (item != nullptr) array.push_back(fromNode(item, depth + 1, bad));
        }
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dict;
      if (depth < kMaxDepth) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (it != nullptr) {
          for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (item == nullptr) {
              std::free(key);
              break;
            }
            std::string name = takeString(key);
            dict.insert_or_assign(std::move(name), fromNode(item, depth + 1, bad));
          }
          std::free(it);
        }
      }
      return Value(std::move(dict));
    }
    default:
      return Value();
  }
}

plist_t toNode(const Value& value) {
  struct Visitor {
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(const Date& d) const {
      double whole = std::floor(d.secondsSinceReference);
      double usec = std::round((d.secondsSinceReference - whole) * 1e6);
      if (usec >= 1e6) {
        whole += 1;
        usec = 0;
      }
      constexpr double lo = std::numeric_limits<int32_t>::min();
      constexpr double hi = std::numeric_limits<int32_t>::max();
      if (!(whole >= lo && whole <= hi)) whole = whole < lo ? lo : hi;  // also NaN -> hi
      // A date that is no number or endless (a binary list can hold one) has no fraction.
      if (!(usec >= 0 && usec < 1e6)) usec = 0;
      return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(usec));
    }
    plist_t operator()(const Data& d) const {
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    plist_t operator()(const Array& a) const {
      plist_t node = plist_new_array();
      for (const Value& item : a) plist_array_append_item(node, toNode(item));
      return node;
    }
    plist_t operator()(const Dictionary& dict) const {
      plist_t node = plist_new_dict();
      // std::map iterates in key order, so the file lists the keys sorted.
      for (const auto& [key, item] : dict) plist_dict_set_item(node, key.c_str(), toNode(item));
      return node;
    }
  };
  return std::visit(Visitor{}, value.v);
}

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

  // A string object (ASCII or UTF-16), as UTF-8; nothing for any other object or a U+0000.
  std::optional<std::string> text(uint64_t at) {
    const unsigned kind = static_cast<unsigned char>(b_[at]) >> 4;
    if (kind != 0x5 && kind != 0x6) return std::nullopt;
    const auto n = length(at);
    if (!n) return std::nullopt;
    if (kind == 0x5) {
      if (!fits(at, *n, 1) || !spend(16 + *n)) return std::nullopt;
      std::string s(b_.substr(static_cast<size_t>(at), static_cast<size_t>(*n)));
      if (s.find('\0') != std::string::npos) return std::nullopt;
      return s;
    }
    if (!fits(at, *n, 2) || !spend(16 + 3 * *n)) return std::nullopt;
    std::string s;
    s.reserve(static_cast<size_t>(*n));
    for (uint64_t i = 0; i < *n; ++i) {
      char32_t c = static_cast<char32_t>(be(at + 2 * i, 2));
      if (c == 0) return std::nullopt;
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

  static void appendUtf8(std::string& s, char32_t c) {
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
        // 16-byte integers hold values beyond the signed 64-bit range; their low half is kept.
        const uint64_t u = width == 16 ? be(at + 9, 8) : be(at + 1, width);
        return Value(static_cast<int64_t>(u));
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
        return Value(static_cast<int64_t>(be(at + 1, width)));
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

// XML 1.0 has no U+0000, neither as a character nor as a reference; libplist would pass a raw
// NUL byte into a string and then abort on reading it.
bool mayBeXml(std::string_view bytes) { return bytes.find('\0') == std::string_view::npos; }

}  // namespace

std::optional<Value> parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (bytes.substr(0, 8) == "bplist00") return BinaryReader(bytes).read();
  if (!mayBeXml(bytes)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  Node owner(root);
  bool bad = false;
  Value value = fromNode(root, 0, bad);
  if (bad) return std::nullopt;
  return value;
}

std::optional<Value> readFile(const std::string& path) {
  std::optional<std::string> bytes = platform::readFile(path);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

std::string toXml(const Value& value) {
  Node root(toNode(value));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
  if (xml == nullptr) return std::string();
  std::string result(xml, length);
  plist_to_xml_free(xml);
  return result;
}

}  // namespace platform::plist
