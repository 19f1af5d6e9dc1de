#include "ZeltoCrashReporterFramework/PreferenceFetch.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/Preferences.h"
#include "logging/CRLogger.h"
#include "platform/network/Http.h"
#include "platform/signals/Queue.h"
#include "platform/storage/Bundle.h"
#include "utilities/source/Text.h"

using platform::plist::Dictionary;
using platform::plist::Value;

namespace {

constexpr const char* kPrefix = "[FetchPVBLevelPreferences] ";
constexpr const char* kEndpointPath = "/pvb-preferences/mac/intel";

void logFetch(const std::string& message) { CR_LOG_INFO(std::string(kPrefix) + message); }

// A stored preference as a JSON value; kinds JSON cannot carry leave the member out.
std::optional<nlohmann::ordered_json> jsonOf(const Value& value) {
  if (const auto* s = value.string()) return nlohmann::ordered_json(*s);
  if (const auto* i = value.integer()) return nlohmann::ordered_json(*i);
  if (const auto* u = std::get_if<platform::plist::Unsigned>(&value.v))
    return nlohmann::ordered_json(u->value);
  if (const auto* r = value.real()) return nlohmann::ordered_json(*r);
  if (const auto* b = value.boolean()) return nlohmann::ordered_json(*b);
  return std::nullopt;
}

// A reply member as text: strings unchanged, numbers in decimal, nested values as compact JSON;
// null or missing gives nothing.
Text textOfJson(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
  if (value.is_null()) return std::nullopt;
  // A whole number reads the same however the server wrote it: 5.0 gives "5", as 5 does.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.0f", d);
      return std::string(buffer);
    }
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Text memberText(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? Text() : textOfJson(*found);
}

// Parses JSON no deeper than kMaxPreferenceReplyDepth levels: the parser itself keeps its own
// stack, but writing a value back out (dump) recurses once per level.
nlohmann::json parseBounded(std::string_view text) {
  bool tooDeep = false;
  const nlohmann::json::parser_callback_t withinDepth =
      [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        // `depth` counts the containers already open around the one starting.
        if (opens && depth >= kMaxPreferenceReplyDepth) tooDeep = true;
        return !tooDeep;
      };
  nlohmann::json parsed = nlohmann::json::parse(text, withinDepth, false);
  if (tooDeep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return parsed;
}

bool isArrayOfObjects(const nlohmann::json& reply) {
  if (!reply.is_array()) return false;
  for (const auto& element : reply) {
    if (!element.is_object()) return false;
  }
  return true;
}

// Stores the replied texts into the entries as they stand in the file now, so that whatever
// other writers changed while the request was out survives; nothing else of the list changes.
void saveReplies(const std::vector<std::pair<std::string, std::string>>& replies) {
  const PreferenceListLock lock;
  Dictionary list = GetPlist();
  auto found = list.find(kProductPreferences);
  if (found != list.end()) {
    if (Dictionary* products = found->second.dictionary()) {
      for (const auto& [key, text] : replies) {
        const auto entry = products->find(key);
        if (entry == products->end()) continue;
        if (Dictionary* fields = entry->second.dictionary()) (*fields)[key] = Value(text);
      }
    }
  }
  SavePlist(SerializePlist(list));
}

}  // namespace

std::optional<std::vector<PreferenceReply>> ParsePreferenceReply(std::string_view reply) {
  if (reply.size() > kMaxPreferenceReplyBytes) return std::nullopt;
  const nlohmann::json parsed = parseBounded(reply);
  if (parsed.is_discarded() || !isArrayOfObjects(parsed)) return std::nullopt;
  std::vector<PreferenceReply> objects;
  for (const auto& object : parsed) {
    objects.push_back({textOf(memberText(object, "product")) + ";" +
                           textOf(memberText(object, "version")) + ";" +
                           textOf(memberText(object, "build")),
                       memberText(object, "preferences")});
  }
  return objects;
}

std::optional<std::string> ProductPreferencesRequestBody(
    const std::optional<Value>& productPreferences) {
  auto body = nlohmann::ordered_json::array();
  const Dictionary* products = productPreferences ? productPreferences->dictionary() : nullptr;
  if (products) {
    for (const auto& [key, entry] : *products) {
      const auto fields = split(key, ';');
      if (fields.size() < 3) return std::nullopt;
      nlohmann::ordered_json object;
      object["product"] = fields[0];
      object["version"] = fields[1];
      object["build"] = fields[2];
      if (const Dictionary* values = entry.dictionary()) {
        const auto preference = values->find(key);
        if (preference != values->end()) {
          if (auto json = jsonOf(preference->second)) object["preferences"] = std::move(*json);
        }
      }
      body.push_back(std::move(object));
    }
  }
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void FetchProductPreferences() {
  // One read gives both the list and its "productPreferences": the list is read afresh again
  // before the save.
  std::optional<Value> productPreferences;
  try {
    Dictionary list = GetPlist();
    if (auto found = list.find(kProductPreferences); found != list.end())
      productPreferences = std::move(found->second);
  } catch (const std::exception&) {
    logFetch("Error in fetching CR preference plist file");
    return;
  }

  const auto framework = platform::Bundle::ownFramework(kFrameworkBundleIdentifier);
  if (!framework) {
    saveReplies({});
    return;
  }
  const std::string endpoint =
      textOf(framework->stringForInfoDictionaryKey("preferenceServerURI")) + kEndpointPath;

  const auto body = ProductPreferencesRequestBody(productPreferences);
  if (!body) return;
  logFetch("http request body: " + *body);

  // The exchange is made by the bundle's network helper, beside the library's own file, so the
  // HTTP and TLS libraries never load into the host.
  const auto library = framework->executablePath();
  const auto reply =
      library ? platform::http::postInChild(
                    std::filesystem::path(*library).parent_path() / "NetworkHelper", endpoint,
                    *body, {{"Content-Type", "application/json"}}, std::chrono::seconds(60),
                    kMaxPreferenceReplyBytes)
              : std::nullopt;
  if (!reply) {
    logFetch("Empty response: ");
    return;
  }

  // Anything but an array of objects within the bounds carries no preferences and must not
  // touch the list.
  const auto objects = ParsePreferenceReply(*reply);
  if (!objects) {
    logFetch("Empty Response");
    return;
  }
  if (objects->empty()) logFetch("Empty Response");

  std::vector<std::pair<std::string, std::string>> replies;
  for (const auto& object : *objects) {
    if (object.preference) replies.emplace_back(object.productKey, *object.preference);
    logFetch("Setting key: " + object.productKey + " & value: " + textOf(object.preference));
  }
  saveReplies(replies);
}

void FetchProductPreferencesInBackground() {
  // The request's child is started and waited for on the background thread, off the host's
  // start.
  platform::dispatchAsync(platform::QueuePriority::Default, [] {
    // Nothing may escape a background thread: it would end the host.
    try {
      FetchProductPreferences();
    } catch (...) {
    }
  });
}
