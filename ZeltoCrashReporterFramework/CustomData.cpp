// The host's key/value data for the reports of this process: one bounded text file per process.
// An existing file whose bytes are not valid UTF-8 is kept as it is and appended to.
// The folder may be another user's (a process running as root writes into the console user's
// home), so the existing file is read only as a regular file reached without a link, never
// blocking, and only its last bytes that can survive the cut back: a link or FIFO planted at the
// path counts as no file (the write replaces it), and a huge file costs no more than a small one.
#include "ZeltoCrashReporterFramework/CustomData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <optional>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "ZeltoCrashReporterFramework/Preferences.h"
#include "logging/CRLogger.h"
#include "platform/process/Namespace.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"
#include "utilities/source/Text.h"

namespace {

constexpr std::size_t kRecordLimit = 4096;
constexpr std::size_t kFileLimit = 8192;  // a content this long or longer is cut back
constexpr std::size_t kFileKeep = 4096;

std::string textOrNull(const char* text) { return text ? std::string(text) : std::string("(null)"); }

// The user chose never to send reports: "always_never_send" holds 2 in the preference list.
bool neverSend() {
  const std::optional<platform::plist::Value> value = GetValueFromPlist("always_never_send");
  if (!value) return false;
  if (const int64_t* i = value->integer()) return *i == 2;
  if (const double* d = value->real()) return static_cast<int64_t>(*d) == 2;
  if (const std::string* s = value->string()) return std::atoll(s->c_str()) == 2;
  return false;
}

// The existing file's content, or its last kFileLimit bytes when it is longer (the cut back keeps
// only bytes from there on). Nothing when no regular file can be read at the path.
std::optional<std::string> existingTail(const std::string& path) {
  const int fd = platform::openRegularFileForReading(path.c_str());
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  if (fstat(fd, &st) == 0) {
    const off_t size = st.st_size;
    const off_t start = size > static_cast<off_t>(kFileLimit) ? size - static_cast<off_t>(kFileLimit) : 0;
    std::string bytes(kFileLimit, '\0');
    size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
      const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done,
                              start + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    if (!failed) content = std::move(bytes);
  }
  close(fd);
  return content;
}

std::string customDataFolder() {
  return platform::expandTilde(userLibraryFolder() + "/Logs/") + "Zelto";
}

}  // namespace

std::string customDataFilePath() {
  return customDataFolder() + "/data_" + std::to_string(platform::currentProcessId()) +
         platform::pidNamespaceSuffix() + ".txt";
}

void removeAdditionalDataFile() { (void)platform::removeItem(customDataFilePath()); }

namespace zcr {

void ZeltoCrashReporterAddData(const char* key, const char* value) {
  CR_LOG_INFO("Inside ZeltoCrashReporterAddData ");
  if (neverSend() || !isDaemonRunning()) {
    CR_LOG_INFO("Exiting ZeltoCrashReporterAddData as CR is disabled");
    return;
  }
  const std::string folder = customDataFolder();
  if (!platform::pathExists(folder)) (void)platform::createDirectories(folder);
  const std::string path = customDataFilePath();
  CR_LOG_INFO("Custom data file path: " + path);

  std::string content;
  // A link counts as no file, whatever it points at.
  std::optional<std::string> existing = existingTail(path);
  if (existing || (!platform::isSymbolicLink(path) &&
                   (platform::isRegularFile(path) || platform::isDirectory(path)))) {
    // Appended piece by piece: GCC 12 at -O3 takes `"\n" + std::string&&` for an overlapping copy.
    std::string record = "\n";
    record += textOrNull(key);
    record += ": ";
    record += textOrNull(value);
    CR_LOG_INFO("Custom data Size:  " + std::to_string(record.size()) + " bytes");
    if (record.size() > kRecordLimit) {
      CR_LOG_INFO("Custom data Size exceeds the limit:  " + std::to_string(kRecordLimit) +
                  " and hence will be trimmed");
      record = utf8Head(record, kRecordLimit);
    }
    content = existing.value_or(std::string()) + record;
    if (content.size() >= kFileLimit) {
      CR_LOG_INFO("Custom data File Size exceeds the limit and hence will be trimmed to " +
                  std::to_string(kFileKeep));
      content = utf8Tail(content, kFileKeep);
    }
  } else {
    content = utf8Head(textOrNull(key) + ": " + textOrNull(value), kRecordLimit);
  }
  if (!platform::writeFileAtomically(path, content)) CR_LOG_INFO("Custom data File write failed");
}

}  // namespace zcr
