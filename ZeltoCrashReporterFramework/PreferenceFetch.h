// The background refresh of the product preference texts from the preference server: every
// product key of "productPreferences" with its current text goes out in one POST, and the texts
// the server answers are stored back into the entries that exist.
#pragma once

#include <optional>
#include <string>

#include "platform/Plist.h"

// Queues FetchProductPreferences on the shared background queue and returns at once.
void FetchProductPreferencesInBackground();
// The refresh itself, on the calling thread.
void FetchProductPreferences();

// The compact JSON array sent for `productPreferences` (an absent or non-dictionary value gives
// "[]"); nothing when a product key has fewer than three ";"-separated fields.
std::optional<std::string> ProductPreferencesRequestBody(
    const std::optional<platform::plist::Value>& productPreferences);
