// Property lists on libplist 2.2. libplist keeps only unsigned 64-bit integers; a value read back
// as a signed one keeps negative numbers intact (the XML writer prints 8-byte integers signed).
// UIDs (keyed-archive references) read as integers.
#include "platform/Plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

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

Value fromNode(plist_t node, int depth) {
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
      char* s = nullptr;
      plist_get_string_val(node, &s);
      return Value(takeString(s));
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
          if (item != nullptr) array.push_back(fromNode(item, depth + 1));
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
            dict.insert_or_assign(std::move(name), fromNode(item, depth + 1));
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

}  // namespace

std::optional<Value> parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  Node owner(root);
  return fromNode(root, 0);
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
