// Property lists: a small owning value type, read from the XML or the binary encoding and written
// as XML with dictionary keys in sorted order and integers as <integer>.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::plist {

struct Value;
using Dictionary = std::map<std::string, Value>;  // std::map keeps the keys sorted
using Array = std::vector<Value>;
using Data = std::vector<uint8_t>;
struct Date {
  double secondsSinceReference =
      0;  // seconds since 2001-01-01T00:00:00Z, as property lists keep dates
  bool operator==(const Date&) const = default;
};

// An integer of 2^63 or more, which a signed 64-bit one cannot hold.
struct Unsigned {
  uint64_t value = 0;
  bool operator==(const Unsigned&) const = default;
};
// A keyed archive's object reference (a binary list's UID); XML writes it as CoreFoundation does,
// a dictionary holding the integer under "CF$UID".
struct Uid {
  uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

struct Value {
  std::variant<std::string, int64_t, double, bool, Date, Data, Array, Dictionary, Unsigned, Uid> v;

  Value() : v(std::string()) {}
  template <typename T>
  Value(T x) : v(std::move(x)) {}  // NOLINT: implicit on purpose, values read like literals
  Value(const char* s) : v(std::string(s)) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}

  const std::string* string() const { return std::get_if<std::string>(&v); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v); }
  const double* real() const { return std::get_if<double>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v); }
  Dictionary* dictionary() { return std::get_if<Dictionary>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  Array* array() { return std::get_if<Array>(&v); }
  bool operator==(const Value&) const = default;
};

// Parses the XML and the binary encoding; nothing for bytes that are neither. A text or key that
// holds U+0000 ends there, and the rest of the list is kept.
std::optional<Value> parse(std::string_view bytes);
// The file at `path` parsed; nothing when it is missing, unreadable or not a property list.
std::optional<Value> readFile(const std::string& path);
// The XML encoding.
std::string toXml(const Value& value);

}  // namespace platform::plist
