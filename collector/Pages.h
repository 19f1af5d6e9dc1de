// The web page and the JSON for scripts, rendered on the server from what the storage holds.
// Everything an upload gave is shown as escaped text; no page loads anything from elsewhere.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/Storage.h"

namespace collector {

// How many of a group's crashes a page and an answer of /api/crashes hold at most.
constexpr int64_t kCrashesPerPage = 200;

std::string escapeHtml(const std::string& text);
// A time in milliseconds since 1970 as "2027-01-03 05:12:07 UTC".
std::string utcText(int64_t ms);

std::string groupsPage(const std::vector<Group>& groups);
// `crashes`: the newest after the `offset` newest; links to the pages before and after.
std::string groupPage(const Group& group, const std::vector<Crash>& crashes, int64_t offset);
std::string crashPage(const Crash& crash);
std::string notFoundPage(const std::string& what);

nlohmann::json groupJson(const Group& group);
nlohmann::json crashSummaryJson(const Crash& crash);
// The crash's fields, the crashed thread's `frames` ({function, file, line, image}), every
// thread and the files with their download addresses.
nlohmann::json crashJson(const Crash& crash);

}  // namespace collector
