// Process, OS and host facts from /proc, uname and /etc/machine-info. A parent whose executable
// cannot be read (another user's process) is named by its /proc/<pid>/comm instead.
#include "platform/session/SystemInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/storage/Files.h"
#include "platform/text/Decimal.h"

namespace platform {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits of `text` from `pos` on; `pos` moves past them.
long leadingNumber(std::string_view text, size_t& pos) {
  long value = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return value;
}

// Zone offset valid for [from, until), or not primed.
std::atomic<bool> zoneReady{false};
std::atomic<int64_t> zoneFrom{0};
std::atomic<int64_t> zoneUntil{0};
std::atomic<long> zoneOffset{0};

// Takes glibc's time-zone lock: on the crash path only for a time outside the cached span.
// Context: threads stopped.
long offsetAt(int64_t t) {
  const time_t when = static_cast<time_t>(t);
  struct tm local {};
  if (localtime_r(&when, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

struct LocalFields {
  int64_t year;
  unsigned month, day, hour, minute, second;
  long offset;
};

// Context: threads stopped.
LocalFields localFields(int64_t t) {
  long offset;
  if (zoneReady.load(std::memory_order_acquire) && t >= zoneFrom.load() && t < zoneUntil.load()) {
    offset = zoneOffset.load();
  } else {
    offset = offsetAt(t);
  }
  const int64_t local = t + offset;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  LocalFields fields{};
  const CivilDate date = civilDateOfDay(days);
  fields.year = date.year;
  fields.month = date.month;
  fields.day = date.day;
  fields.hour = static_cast<unsigned>(rest / 3600);
  fields.minute = static_cast<unsigned>(rest % 3600 / 60);
  fields.second = static_cast<unsigned>(rest % 60);
  fields.offset = offset;
  return fields;
}

// The second nearest to `now`, in the direction of `step` (one day, either sign), whose offset
// differs from `offset`, found to the second; `now + 400 * step` when there is none that close.
int64_t nearestChange(int64_t now, long offset, int64_t step) {
  for (int days = 1; days <= 400; ++days) {
    const int64_t probe = now + days * step;
    if (offsetAt(probe) == offset) continue;
    int64_t same = probe - step;
    int64_t changed = probe;
    while (changed - same > 1 || same - changed > 1) {
      const int64_t middle = same + (changed - same) / 2;
      if (offsetAt(middle) == offset)
        same = middle;
      else
        changed = middle;
    }
    return changed;
  }
  return now + 400 * step;
}

// Moves `pos` to the start of field `field` (from 1) of a /proc/<pid>/stat line. The name in
// parentheses may hold blanks and parentheses, so fields count from the last ")".
bool statField(std::string_view stat, int field, size_t& pos) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || field < 3) return false;
  pos = close + 1;
  int at = 2;
  while (pos < stat.size()) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    if (pos >= stat.size()) break;
    if (++at == field) return true;
    while (pos < stat.size() && stat[pos] != ' ') ++pos;
  }
  return false;
}

// Start in seconds since 1970 from a stat line: clock ticks after boot (field 22) plus the boot
// time of /proc/stat.
std::optional<int64_t> startTimeFromStat(const std::optional<std::string>& stat) {
  const auto systemStat = readFile("/proc/stat");
  if (!stat || !systemStat) return std::nullopt;
  size_t pos = 0;
  if (!statField(*stat, 22, pos)) return std::nullopt;
  const int64_t ticks = leadingNumber(*stat, pos);
  const auto btime = systemStat->find("\nbtime ");
  if (btime == std::string::npos) return std::nullopt;
  size_t at = btime + 7;
  const int64_t boot = leadingNumber(*systemStat, at);
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return std::nullopt;
  return boot + ticks / perSecond;
}

[[maybe_unused]] const bool zonePrimed = (refreshLocalTimeZone(), true);

}  // namespace

int currentProcessId() { return static_cast<int>(getpid()); }
int parentProcessId() { return static_cast<int>(getppid()); }

std::string processName() { return program_invocation_short_name; }

std::optional<std::string> processNameOf(int pid) {
  auto comm = readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

std::optional<std::string> executablePathOf(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(1096);
  for (;;) {
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<int64_t> processStartTime() { return startTimeFromStat(readFile("/proc/self/stat")); }

std::optional<int64_t> processStartTimeOf(int pid) {
  return startTimeFromStat(readFile("/proc/" + std::to_string(pid) + "/stat"));
}

std::optional<int> parentProcessIdOf(int pid) {
  const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  size_t pos = 0;
  if (!statField(*stat, 4, pos)) return std::nullopt;
  return static_cast<int>(leadingNumber(*stat, pos));
}

OSVersion parseKernelRelease(std::string_view release) {
  OSVersion version;
  size_t pos = 0;
  version.major = leadingNumber(release, pos);
  if (pos < release.size() && release[pos] == '.') {
    ++pos;
    version.minor = leadingNumber(release, pos);
    if (pos < release.size() && release[pos] == '.') {
      ++pos;
      version.patch = leadingNumber(release, pos);
    }
  }
  return version;
}

std::optional<OSVersion> operatingSystemVersion() {
  struct utsname names {};
  if (uname(&names) != 0) return std::nullopt;
  return parseKernelRelease(names.release);
}

std::optional<std::string> kernelBuildVersion() {
  struct utsname names {};
  if (uname(&names) != 0) return std::nullopt;
  return std::string(names.version);
}

std::optional<std::string> kernelRelease() {
  struct utsname names {};
  if (uname(&names) != 0) return std::nullopt;
  return std::string(names.release);
}

namespace {

// The value of the last assignment to `key` in shell-style text (machine-info, os-release):
// quoted parts, backslash escapes, an unquoted blank or "#" ends it; nothing when none assigns it.
std::optional<std::string> assignedValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, key.size()) != key || line.substr(key.size(), 1) != "=") continue;
    line.remove_prefix(key.size() + 1);
    // Shell-style value: quoted parts, backslash escapes, unquoted blanks end it.
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote == '\'') {
        if (c == '\'')
          quote = 0;
        else
          value += c;
      } else if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (quote == '"') {
        if (c == '"')
          quote = 0;
        else
          value += c;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '#') {
        break;
      } else {
        value += c;
      }
    }
    found = value;  // the last assignment wins, as in a shell
  }
  return found;
}

}  // namespace

std::optional<std::string> prettyHostNameFrom(std::string_view machineInfo) {
  std::optional<std::string> found = assignedValue(machineInfo, "PRETTY_HOSTNAME");
  if (found && found->empty()) return std::nullopt;
  return found;
}

OsRelease osReleaseFrom(std::string_view text) {
  OsRelease release;
  release.id = assignedValue(text, "ID").value_or("");
  release.versionId = assignedValue(text, "VERSION_ID").value_or("");
  release.prettyName = assignedValue(text, "PRETTY_NAME").value_or("");
  return release;
}

std::optional<OsRelease> operatingSystemRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (const auto text = readFile(path)) return osReleaseFrom(*text);
  }
  return std::nullopt;
}

std::string localizedHostName() {
  if (const auto info = readFile("/etc/machine-info")) {
    if (auto pretty = prettyHostNameFrom(*info)) return *pretty;
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

int64_t currentTime() { return static_cast<int64_t>(time(nullptr)); }

CivilDate civilDateOfDay(int64_t daysSince1970) {
  const int64_t days = daysSince1970 + 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = doy - (153 * mp + 2) / 5 + 1;
  date.month = mp < 10 ? mp + 3 : mp - 9;
  date.year = static_cast<int64_t>(yoe) + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

namespace {

// Writes `value` with at least `width` digits (zeros in front), a minus sign before them.
// Context: threads stopped.
void putNumber(char* out, size_t& at, long long value, int width) {
  if (value < 0) out[at++] = '-';
  putDecimal(out, at,
             value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                       : static_cast<unsigned long long>(value),
             width);
}

// "yyyy-MM-dd" and, with `withTime`, " HH:mm:ss Z" into `text`,
// which has room for 48 characters; the length.
// Context: threads stopped.
size_t formatLocal(int64_t secondsSince1970, bool withTime, char* text) {
  const LocalFields f = localFields(secondsSince1970);
  size_t at = 0;
  putNumber(text, at, static_cast<long long>(f.year), 4);
  text[at++] = '-';
  putNumber(text, at, f.month, 2);
  text[at++] = '-';
  putNumber(text, at, f.day, 2);
  if (withTime) {
    const long magnitude = f.offset < 0 ? -f.offset : f.offset;
    text[at++] = ' ';
    putNumber(text, at, f.hour, 2);
    text[at++] = ':';
    putNumber(text, at, f.minute, 2);
    text[at++] = ':';
    putNumber(text, at, f.second, 2);
    text[at++] = ' ';
    text[at++] = f.offset < 0 ? '-' : '+';
    putNumber(text, at, magnitude / 3600, 2);
    putNumber(text, at, magnitude % 3600 / 60, 2);
  }
  return at;
}

}  // namespace

std::string formatLocalDay(int64_t secondsSince1970) {
  char text[48];
  return std::string(text, formatLocal(secondsSince1970, false, text));
}

std::string formatLocalDateTime(int64_t secondsSince1970) {
  char text[48];
  return std::string(text, formatLocal(secondsSince1970, true, text));
}

size_t formatLocalDateTime(int64_t secondsSince1970, char* out, size_t size) {
  if (size == 0) return 0;
  char text[48];
  size_t length = formatLocal(secondsSince1970, true, text);
  if (length > size - 1) length = size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return length;
}

void refreshLocalTimeZone() {
  zoneReady.store(false, std::memory_order_release);
  tzset();
  const int64_t now = currentTime();
  const long offset = offsetAt(now);
  // The span reaches back to the last change as well: the report formats the process's start,
  // which lies before this call.
  constexpr int64_t kDay = 86400;
  zoneFrom.store(nearestChange(now, offset, -kDay) + 1);
  zoneUntil.store(nearestChange(now, offset, kDay));
  zoneOffset.store(offset);
  zoneReady.store(true, std::memory_order_release);
}

bool localTimeZoneCovers(int64_t secondsSince1970) {
  return zoneReady.load(std::memory_order_acquire) && secondsSince1970 >= zoneFrom.load() &&
         secondsSince1970 < zoneUntil.load();
}

}  // namespace platform
