/*
 * Renders crash groups and single crashes, as HTML pages for people and as JSON values for
 * programs. Each HTML builder concatenates its body and hands it to page, which adds the head, the
 * style and the link home. Nothing here loads or sorts data: rows appear in the order the caller
 * passes them, even where a heading names an order. crashPage and crashJson share two conventions
 * that have to change together: the crashed thread is the first one, if flagged, and a file is
 * addressed by its index in c.files.
 */
#include "collector/Pages.h"

#include <algorithm>
#include <ctime>

using Json = nlohmann::json;

namespace collector {
namespace {

// Below 700 px the tables of class groups lose their header row and each cell becomes a line of
// its own, labelled from its data-label attribute. A column added to such a table needs that
// attribute, or its value stands there without a name.
constexpr const char* kStyle = R"(
body{font:15px/1.45 system-ui,sans-serif;margin:0;color:#1d2125;background:#f6f7f9}
header{background:#263042;color:#fff;padding:10px 16px}
header a{color:#fff;text-decoration:none;font-weight:600}
main{max-width:1200px;margin:0 auto;padding:12px 16px}
h1{font-size:1.3em;margin:.6em 0;word-break:break-word}
h2{font-size:1.1em;margin:1.2em 0 .4em}
table{border-collapse:collapse;width:100%;background:#fff}
th,td{text-align:left;padding:6px 8px;border-bottom:1px solid #e2e5e9;vertical-align:top}
th{background:#eef0f3;font-weight:600}
td.n{text-align:right;font-variant-numeric:tabular-nums}
.sig,code,.frames{font-family:ui-monospace,monospace;font-size:13px;word-break:break-word}
.frames td{padding:3px 8px}
.muted{color:#68707a}
details{background:#fff;margin:6px 0;padding:4px 8px;border:1px solid #e2e5e9}
summary{cursor:pointer;font-weight:600}
dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 14px;background:#fff;padding:8px}
dt{color:#68707a}dd{margin:0;word-break:break-word}
.comment{white-space:pre-wrap;background:#fff;padding:8px;border-left:3px solid #263042}
.scroll{overflow-x:auto}
@media (max-width:700px){
 body{font-size:14px}main{padding:8px}
 table.groups thead{display:none}
 table.groups tr{display:block;border-bottom:1px solid #d0d4da;padding:6px 0}
 table.groups td{display:block;border:0;padding:1px 8px}
 table.groups td.n{text-align:left}
 table.groups td[data-label]::before{content:attr(data-label) ": ";color:#68707a}
 dl{grid-template-columns:1fr}dt{margin-top:6px}
})";

// Escapes the title itself, so callers pass it raw; escaping it beforehand would show the entities
// as text. The body is inserted as it stands, because it is markup already.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         escapeHtml(title) + "</title><style>" + kStyle +
         "</style></head><body><header><a href=\"/\">Crashes</a></header><main>" + body +
         "</main></body></html>\n";
}

// The items are joined unchanged, so the page builders escape each version before the call. The
// separator is written only once out holds text.
std::string join(const std::vector<std::string>& items, const std::string& between) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : between) + item;
  return out;
}

// Strings come without their JSON quotes, null as "", and anything else as compact JSON. Bytes
// that are not valid UTF-8 are replaced, as dump would otherwise throw on them. The result is not
// escaped.
std::string text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "function (file:line)" with the image, for one frame.
std::string frameRow(size_t number, const Json& f) {
  // A frame without a function name shows its address, muted. The const operator[] neither inserts
  // a missing key nor gives a default, so a frame has to carry the keys read here, with null for
  // what is unknown.
  std::string function = f["function"].is_string()
                             ? escapeHtml(f["function"].get<std::string>())
                             : "<span class=\"muted\">" + escapeHtml(text(f["address"])) + "</span>";
  if (f.value("inlined", false)) function = "<span class=\"muted\">[inlined]</span> " + function;
  std::string where;
  // The line number is shown only along with a file; a file without a line stands alone.
  if (f["file"].is_string()) {
    where = escapeHtml(f["file"].get<std::string>()) +
            (f["line"].is_number() ? ":" + f["line"].dump() : "");
  }
  return "<tr><td class=\"n\">" + std::to_string(number) + "</td><td>" + function + "</td><td>" +
         where + "</td><td class=\"muted\">" + escapeHtml(text(f["image"])) + "</td></tr>";
}

// Numbers start at 0 and inlined frames take one too, so the numbers count rows and not physical
// stack frames. Null or empty frames give the "No frames." text.
std::string framesTable(const Json& frames) {
  std::string rows;
  size_t number = 0;
  for (const auto& f : frames) rows += frameRow(number++, f);
  if (rows.empty()) return "<p class=\"muted\">No frames.</p>";
  return "<div class=\"scroll\"><table class=\"frames\"><thead><tr><th>#</th><th>function</th>"
         "<th>file:line</th><th>image</th></tr></thead><tbody>" +
         rows + "</tbody></table></div>";
}

// Lets JSON readers tell a value that was not given by null instead of by an empty string.
Json nullIfEmpty(const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); }

// Keeps the milliseconds, unlike utcText: 1500 gives 1970-01-01T00:00:01.500Z.
std::string isoTime(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  // Room for the worst case: seven ints of at most 11 characters, seven separators and the
  // terminator make 85 bytes, so the text is never cut.
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms % 1000));
  return out;
}

// Links to the newer and older pages of a group's crashes.
std::string pager(const Group& group, size_t shown, int64_t offset) {
  // An example with 50 crashes to a page, a count of 120, offset 50 and 50 shown: "newer" leads to
  // offset 0, "older" to 100, and the text reads 51-100 of 120. A group that fits on one page gets
  // no links and no line at all.
  std::string links;
  const std::string base = "/groups/" + std::to_string(group.id) + "?offset=";
  if (offset > 0) {
    // Clamped at 0, since an offset typed into the address need not be a multiple of the page
    // size.
    links += "<a href=\"" + base + std::to_string(std::max<int64_t>(0, offset - kCrashesPerPage)) +
             "\">newer</a> ";
  }
  if (offset + static_cast<int64_t>(shown) < group.count) {
    // Steps by the number of rows really shown, so the next page begins right after the last of
    // them.
    links += "<a href=\"" + base + std::to_string(offset + static_cast<int64_t>(shown)) +
             "\">older</a>";
  }
  if (links.empty()) return "";
  return "<p>" + std::to_string(offset + 1) + "-" + std::to_string(offset + static_cast<int64_t>(shown)) +
         " of " + std::to_string(group.count) + ": " + links + "</p>";
}

}  // namespace

// Covers both kinds of quote, so the result fits in a quoted attribute as well as in text. Each
// input character is handled once, so the ampersands of the entities written here are not escaped
// again. Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string escapeHtml(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // HTML does not allow a NUL character, so the replacement character stands in for it.
      case '\0': out += "&#65533;"; break;
      default: out += c;
    }
  }
  return out;
}

// Drops the milliseconds: 1500 gives 1970-01-01 00:00:01 UTC. gmtime_r fills the local parts
// instead of a shared static buffer, so calls on several threads do not disturb each other.
std::string utcText(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  // A four-digit year makes 23 characters and the terminator, well within 40.
  char out[40];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return out;
}

// The total is summed from the groups passed in, so it is the number of all crashes only if the
// caller passes all groups.
std::string groupsPage(const std::vector<Group>& groups) {
  std::string rows;
  int64_t total = 0;
  for (const auto& g : groups) {
    total += g.count;
    std::vector<std::string> versions;
    for (const auto& v : g.versions) versions.push_back(escapeHtml(v));
    rows += "<tr><td class=\"sig\"><a href=\"/groups/" + std::to_string(g.id) + "\">" +
            escapeHtml(g.signature) + "</a></td><td class=\"n\" data-label=\"crashes\">" +
            std::to_string(g.count) + "</td><td data-label=\"versions\">" + join(versions, ", ") +
            "</td><td data-label=\"first seen\">" + utcText(g.firstSeenMs) +
            "</td><td data-label=\"last seen\">" + utcText(g.lastSeenMs) + "</td></tr>";
  }
  std::string body = "<h1>Crash groups</h1><p class=\"muted\">" + std::to_string(groups.size()) +
                     " groups, " + std::to_string(total) + " crashes, most frequent first.</p>";
  if (groups.empty()) {
    body += "<p>No crashes received yet.</p>";
  } else {
    body += "<table class=\"groups\"><thead><tr><th>signature</th><th>crashes</th><th>versions</th>"
            "<th>first seen</th><th>last seen</th></tr></thead><tbody>" +
            rows + "</tbody></table>";
  }
  return page("Crash groups", body);
}

// crashes is the one page of the group that starts at offset, while group.count covers the whole
// group; pager needs both to know whether older crashes remain.
std::string groupPage(const Group& group, const std::vector<Crash>& crashes, int64_t offset) {
  std::string rows;
  for (const auto& c : crashes) {
    rows += "<tr><td><a href=\"/crashes/" + std::to_string(c.id) + "\">" +
            escapeHtml(c.reportId) + "</a></td><td data-label=\"received\">" +
            utcText(c.receivedAtMs) + "</td><td data-label=\"product\">" + escapeHtml(c.product) +
            " " + escapeHtml(c.version) + "</td><td data-label=\"exception\">" +
            escapeHtml(c.exceptionType) + "</td><td data-label=\"comment\">" +
            (c.comment.empty() ? "" : "yes") + "</td></tr>";
  }
  // The comment column above only says whether there is one; its text is on the crash's own page.
  std::vector<std::string> versions;
  for (const auto& v : group.versions) versions.push_back(escapeHtml(v));
  const std::string body =
      "<h1 class=\"sig\">" + escapeHtml(group.signature) + "</h1><dl><dt>crashes</dt><dd>" +
      std::to_string(group.count) + "</dd><dt>versions</dt><dd>" + join(versions, ", ") +
      "</dd><dt>first seen</dt><dd>" + utcText(group.firstSeenMs) + "</dd><dt>last seen</dt><dd>" +
      utcText(group.lastSeenMs) +
      "</dd></dl><h2>Crashes, newest first</h2><table class=\"groups\"><thead><tr><th>report</th>"
      "<th>received</th><th>product</th><th>exception</th><th>comment</th></tr></thead><tbody>" +
      rows + "</tbody></table>" + pager(group, crashes.size(), offset);
  return page(group.signature, body);
}

std::string crashPage(const Crash& c) {
  std::string fields;
  // An empty value leaves no row, so the calls below need not check whether an upload carried the
  // field.
  auto field = [&](const std::string& name, const std::string& value) {
    if (!value.empty()) fields += "<dt>" + name + "</dt><dd>" + escapeHtml(value) + "</dd>";
  };
  field("report id", c.reportId);
  field("received", utcText(c.receivedAtMs));
  field("product", c.product);
  field("version", c.version);
  field("build", c.build);
  field("exception", c.exceptionType);
  field("route", c.protocol == "envelope" ? "Sentry envelope (project " + c.project + ")"
                                          : "multipart form");
  field("e-mail", c.email);
  if (c.fields.is_object()) {
    for (const auto& [key, value] : c.fields.items()) {
      // These fields already appear on the page under another label, such as prod as product, or
      // in the comment section. What is left, such as an envelope's release, platform and extra,
      // is listed under its own key, with objects written as JSON.
      static const char* kShown[] = {"prod",     "ver",    "build",     "email", "comments",
                                     "report_id", "exception_type"};
      bool shown = false;
      for (const char* k : kShown) shown = shown || key == k;
      if (!shown) field(key, text(value));
    }
  }
  std::string body = "<h1>Crash " + escapeHtml(c.reportId) + "</h1>";
  // The group and the signature are shown only once processing has set them, so an unprocessed
  // crash gets no link to a group.
  if (c.processed) {
    body += "<p>Group: <a class=\"sig\" href=\"/groups/" + std::to_string(c.group) + "\">" +
            escapeHtml(c.signature) + "</a></p>";
  } else {
    body += "<p class=\"muted\">Not processed yet.</p>";
  }
  if (!c.comment.empty()) {
    body += "<h2>Comment</h2><div class=\"comment\">" + escapeHtml(c.comment) + "</div>";
  }
  // The crashed thread open, the others folded.
  std::string others;
  for (size_t i = 0; i < c.threads.size(); ++i) {
    const auto& thread = c.threads[i];
    const std::string heading = escapeHtml(text(thread["heading"]));
    // Only the first thread can be shown as the crashed one. If it is not flagged, every thread is
    // folded under "Other threads", a flagged one further down included.
    if (i == 0 && thread.value("crashed", false)) {
      body += "<h2>Crashed thread <span class=\"muted\">" + heading + "</span></h2>" +
              framesTable(thread["frames"]);
    } else {
      others += "<details><summary>" + heading + " (" + std::to_string(thread["frames"].size()) +
                " frames)</summary>" + framesTable(thread["frames"]) + "</details>";
    }
  }
  if (!others.empty()) body += "<h2>Other threads</h2>" + others;
  body += "<h2>Fields</h2><dl>" + fields + "</dl>";
  std::string downloads;
  for (size_t i = 0; i < c.files.size(); ++i) {
    const auto& f = c.files[i];
    // The event file is left out of the list, but i still counts it, so the numbers in the links
    // remain indexes into c.files and agree with the urls crashJson gives.
    if (f.kind == "event") continue;
    downloads += "<li><a href=\"/crashes/" + std::to_string(c.id) + "/files/" +
                 std::to_string(i) + "\">" + escapeHtml(f.kind) + "</a> " +
                 escapeHtml(f.name) + " <span class=\"muted\">(" + std::to_string(f.size) +
                 " bytes)</span></li>";
  }
  if (!downloads.empty()) body += "<h2>Files</h2><ul>" + downloads + "</ul>";
  return page("Crash " + c.reportId, body);
}

// Takes plain text and escapes it, so what may quote the requested path.
std::string notFoundPage(const std::string& what) {
  return page("Not found", "<h1>Not found</h1><p>" + escapeHtml(what) + "</p>");
}

// Strings go in unescaped here, because JSON does its own quoting when the value is written out.
Json groupJson(const Group& g) {
  return {{"id", g.id},
          {"signature", g.signature},
          {"count", g.count},
          {"versions", g.versions},
          {"firstSeen", isoTime(g.firstSeenMs)},
          {"lastSeen", isoTime(g.lastSeenMs)}};
}

// A group of 0 stands for a crash that has no group yet and becomes null, so readers do not take
// it for an id.
Json crashSummaryJson(const Crash& c) {
  return {{"id", c.id},
          {"reportId", c.reportId},
          {"group", c.group == 0 ? Json(nullptr) : Json(c.group)},
          {"signature", c.signature},
          {"product", c.product},
          {"version", c.version},
          {"exceptionType", c.exceptionType},
          {"receivedAt", isoTime(c.receivedAtMs)}};
}

// Extends the summary, so a key added there shows up here too. Unlike the crash page, it gives the
// fields and files whole, with the event file among them.
Json crashJson(const Crash& c) {
  Json out = crashSummaryJson(c);
  out["processed"] = c.processed;
  out["protocol"] = c.protocol;
  out["project"] = nullIfEmpty(c.project);
  out["build"] = c.build;
  out["email"] = nullIfEmpty(c.email);
  out["comment"] = nullIfEmpty(c.comment);
  out["fields"] = c.fields;
  // A short form of the crashed thread with four keys per frame, for readers that need only that
  // stack. It stays an empty array when the first thread is not flagged as crashed; threads below
  // has all the stacks in full.
  Json frames = Json::array();
  if (!c.threads.empty() && c.threads[0].value("crashed", false)) {
    for (const auto& f : c.threads[0]["frames"]) {
      frames.push_back({{"function", f["function"]},
                        {"file", f["file"]},
                        {"line", f["line"]},
                        {"image", f["image"]}});
    }
  }
  out["frames"] = frames;
  out["threads"] = c.threads;
  Json files = Json::array();
  for (size_t i = 0; i < c.files.size(); ++i) {
    const auto& f = c.files[i];
    files.push_back({{"kind", f.kind},
                     {"name", f.name},
                     {"size", f.size},
                     {"sha256", f.hash},
                     {"url", "/crashes/" + std::to_string(c.id) + "/files/" + std::to_string(i)}});
  }
  out["files"] = files;
  return out;
}

}  // namespace collector
