// The background refresh of the product preference texts from the preference server: every
// product key of "productPreferences" with its current text goes out in one POST, and the texts
// the server answers are stored back into the entries that exist.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/Plist.h"

// Queues FetchProductPreferences on the shared background queue and returns at once.
void FetchProductPreferencesInBackground();
// The refresh itself, on the calling thread.
void FetchProductPreferences();

// One object of the server's reply: its product key, and its preference text when it has one.
struct PreferenceReply {
  std::string productKey;
  std::optional<std::string> preference;
};

// A reply longer than this, or nested deeper, carries no preferences: it could exhaust the
// fetch thread's memory or stack.
inline constexpr size_t kMaxPreferenceReplyBytes = 256 * 1024;
inline constexpr int kMaxPreferenceReplyDepth = 64;

// The objects of the server's reply, in order; nothing when the reply is not a JSON array of
// objects within the bounds above (an empty array gives an empty list).
std::optional<std::vector<PreferenceReply>> ParsePreferenceReply(std::string_view reply);

// The compact JSON array sent for `productPreferences` (an absent or non-dictionary value gives
// "[]"); nothing when a product key has fewer than three ";"-separated fields.
std::optional<std::string> ProductPreferencesRequestBody(
    const std::optional<platform::plist::Value>& productPreferences);
