// The logger, its file and the process-wide choice between logging and the NULL logger.
// A line reaches the log file in one write(2) on a descriptor opened for appending, so lines of
// several threads never interleave and no lock is needed: a thread stopped on the crash path can
// hold nothing the dispatch thread's own lines wait for.
// The log file and the marker lie in a folder other programs can write: neither is opened
// through a final link or a FIFO, and the log file is never group- or world-writable.
// ZCR_DEBUG=1 in the environment, the developer's switch, turns logging on as the marker does
// and also copies every line to standard error, each in one write(2).
#include "logging/CRLogger.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <streambuf>

#include "logging/FileUtils.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"
#include "platform/text/Decimal.h"

namespace CRLogger {

namespace {

// An unbuffered stream buffer over a descriptor: each write of the stream is one write(2). A
// host may close every descriptor above 2 and open files of its own under the same numbers, so
// each write first checks that the descriptor is still the log file it opened (fstat is safe on
// the crash path) and writes nothing otherwise.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }
  }
  int fd() const { return fd_; }

  // Context: threads stopped.
  bool writeOwn(std::string_view bytes) const {
    struct stat st {};
    const int savedErrno = errno;
    const bool own = fd_ >= 0 && inode_ != 0 && fstat(fd_, &st) == 0 && st.st_ino == inode_ &&
                     st.st_dev == device_;
    errno = savedErrno;
    return own && platform::writeAll(fd_, bytes);
  }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    return writeOwn(std::string_view(text, static_cast<size_t>(count))) ? count : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    return writeOwn(std::string_view(&one, 1)) ? c : traits_type::eof();
  }

 private:
  int fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// What Log gives back when a line went to no file: a stream without a buffer, which drops
// whatever is written to it. It is made on first need only: building any stream sets up the C++
// library's locale, which a process whose logging is off never pays for.
std::ostream& discardingStream() {
  static std::ostream stream(nullptr);
  return stream;
}

}  // namespace

class Logger::LoggerFile : public GlobalItem {
 public:
  static LoggerFile* GetFile(const std::string& path, bool append);
  explicit LoggerFile(int fd) : buffer(fd), stream(&buffer) {
    if (fd < 0) stream.setstate(std::ios::failbit);
  }
  ~LoggerFile() override {
    if (buffer.fd() >= 0 && close(buffer.fd()) != 0) stream.setstate(std::ios::failbit);
  }
  DescriptorBuffer buffer;
  std::ostream stream;
};

namespace {

constexpr const char* kLogFolderTail = "/Logs/Zelto/CrDebugLogs/";
constexpr const char* kMarkerName = "generatecrlogornot.txt";
// More than any marker needs; a larger file is read only this far.
constexpr size_t kMarkerReadLimit = 1 << 20;
// A line of the crash path: frame texts are cut at 16 KiB, and a message may carry one.
constexpr size_t kFixedLineCapacity = 24 * 1024;

std::string* pStrConfigFilePath = nullptr;
// Set once, when the logger is made, from ZCR_DEBUG.
std::atomic<bool> copyToStandardError{false};
std::atomic<Logger*> pLogger{nullptr};
std::atomic<Logger*> pNullLogger{nullptr};
Logger::LoggerFile* pLogFile = nullptr;
// Guards only the creation of the shared objects; once pLogger is set no call takes it.
std::mutex creationMutex;

std::string libraryDir() {
  std::string lib;
  CRUtils::GetUserLibraryDir(lib);
  return lib;
}

bool debugSwitchOn() {
  const char* value = std::getenv("ZCR_DEBUG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// `mayBlock` false (the crash path): a pipe nobody reads must not hold the report back with
// every thread stopped, so the line goes in pieces no larger than the pipe's atomic write, each
// only while the descriptor reports room, and the rest is dropped. A pipe with room for one
// more piece takes it without blocking; the other threads, which could fill it in between, are
// stopped.
// Context: threads stopped.
void copyLine(std::string_view line, bool mayBlock) {
  if (!copyToStandardError.load(std::memory_order_relaxed)) return;
  const int saved = errno;
  for (size_t done = 0; done < line.size();) {
    size_t piece = line.size() - done;
    if (!mayBlock) {
      pollfd room{STDERR_FILENO, POLLOUT, 0};
      if (poll(&room, 1, 0) != 1 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
          (room.revents & POLLOUT) == 0) {
        break;
      }
      piece = std::min<size_t>(piece, PIPE_BUF);
    }
    const ssize_t n = write(STDERR_FILENO, line.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  errno = saved;
}

// Makes sure `folder` exists as a folder; an item of another kind standing there is removed.
bool ensureFolder(const std::string& folder) {
  if (folder.empty()) return false;
  if (platform::pathExists(folder) && !platform::isDirectory(folder)) {
    if (!platform::removeItem(folder)) return false;
  }
  return platform::createDirectories(folder);
}

// The marker is opened for reading and writing (a read-only marker has no settings), never
// through a final link, never blocking on a FIFO, and only a regular file is read.
bool readAppendSetting(const std::string& markerPath) {
  const int fd = platform::aboveStandardDescriptors(
      open(markerPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd < 0) return false;
  struct stat st {};
  std::string content;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[4096];
    while (content.size() < kMarkerReadLimit) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return AppendSettingOf(content);
}

// The log file, opened for appending (emptied first unless `append`), or -1. Only a regular
// file is used: a link, FIFO or device planted at the path is refused.
int openLogFile(const std::string& path, bool append) {
  const int fd = platform::aboveStandardDescriptors(
      open(path.c_str(),
           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!append && ftruncate(fd, 0) != 0)) {
    close(fd);
    return -1;
  }
  // Whatever the umask, the log is not left writable by others.
  if ((st.st_mode & 022) != 0) fchmod(fd, st.st_mode & 0755);
  // A root process writing into another user's folder gives the file to that folder's owner.
  platform::giveToFolderOwner(fd, platform::deletingLastPathComponent(path));
  return fd;
}

Logger* keepNullLogger() {
  Logger* current = pLogger.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  auto* logger = new NULLLogger();
  SWGarbageCollection::GarbageCollection::PushGlobalValue<GlobalItem>(
      logger, SWGarbageCollection::GarbageCollection::Get()->globalItems);
  pNullLogger.store(logger, std::memory_order_release);
  pLogger.store(logger, std::memory_order_release);
  return logger;
}

// Appends `text` to the line being built, cut at the buffer's end.
// Context: threads stopped.
void put(char* line, size_t& length, size_t capacity, std::string_view text) {
  const size_t room = capacity - length;
  const size_t count = text.size() < room ? text.size() : room;
  if (count == 0) return;  // an empty view may have no data, which memcpy must not be given
  std::memcpy(line + length, text.data(), count);
  length += count;
}

// Two decimal digits of `value` (0 to 99).
// Context: threads stopped.
void twoDigits(char* out, long long value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

// "%Y-%m-%dT%H:%M:%SZ" of a UTC time, computed here because gmtime_r and strftime take glibc's
// time-zone lock, which a thread stopped on the crash path may hold.
void FormatUtcTimestamp(std::time_t when, char* out, size_t size) {
  if (size == 0) return;
  const long long seconds = static_cast<long long>(when);
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const platform::CivilDate date = platform::civilDateOfDay(days);
  const long long year = date.year;
  const long long month = date.month;
  const long long day = date.day;
  // The year zero-padded to four characters, a minus sign counting as one ("%04lld").
  char text[48];
  size_t length = 0;
  const Piece yearText(year < 0 ? -year : year);
  if (year < 0) text[length++] = '-';
  for (size_t width = yearText.view().size() + length; width < 4; ++width) text[length++] = '0';
  put(text, length, sizeof text, yearText.view());
  char rest8[] = "-MM-DDTHH:MM:SSZ";
  twoDigits(rest8 + 1, month);
  twoDigits(rest8 + 4, day);
  twoDigits(rest8 + 7, rest / 3600);
  twoDigits(rest8 + 10, (rest / 60) % 60);
  twoDigits(rest8 + 13, rest % 60);
  put(text, length, sizeof text, rest8);
  const size_t count = length < size - 1 ? length : size - 1;
  std::memcpy(out, text, count);
  out[count] = '\0';
}

bool AppendSettingOf(std::string_view content) {
  std::string_view appendValue;
  for (size_t at = 0; at < content.size();) {
    const size_t newline = content.find('\n', at);
    const size_t end = newline == std::string_view::npos ? content.size() : newline;
    // A line is read into 512 bytes: a longer one ends the reading unused.
    if (end - at > 511) break;
    std::string_view line = content.substr(at, end - at);
    line = line.substr(0, line.find('\0'));  // the line is a C string from here on
    constexpr std::string_view separators = " =;,";
    std::string_view tokens[2];
    size_t found = 0;
    for (size_t i = 0; i < line.size() && found < 2;) {
      const size_t start = line.find_first_not_of(separators, i);
      if (start == std::string_view::npos) break;
      const size_t stop = std::min(line.find_first_of(separators, start), line.size());
      tokens[found++] = line.substr(start, stop - start);
      i = stop;
    }
    if (found == 2 && tokens[0] == "append") appendValue = tokens[1];
    if (newline == std::string_view::npos) break;
    at = newline + 1;
  }
  return appendValue == "1";
}

Logger::LoggerFile* Logger::LoggerFile::GetFile(const std::string& path, bool append) {
  if (pLogFile != nullptr) return pLogFile;
  auto* file = new LoggerFile(path.empty() ? -1 : openLogFile(path, append));
  SWGarbageCollection::GarbageCollection::PushGlobalValue<GlobalItem>(
      file, SWGarbageCollection::GarbageCollection::Get()->globalItems);
  pLogFile = file;
  return file;
}

bool Logger::IsLogging(const char* name) {
  Logger* current = pLogger.load(std::memory_order_acquire);
  if (current == nullptr) current = GetLogger(name);
  return current != pNullLogger.load(std::memory_order_acquire);
}

Logger* Logger::GetLogger(const std::string& name, bool) {
  Logger* current = pLogger.load(std::memory_order_acquire);
  // The NULL logger is final: the marker is not looked at again.
  if (current != nullptr && current == pNullLogger.load(std::memory_order_acquire)) return current;
  std::unique_lock<std::mutex> creating;
  if (current == nullptr) {
    creating = std::unique_lock<std::mutex>(creationMutex);
    current = pLogger.load(std::memory_order_acquire);
  }
  if (pStrConfigFilePath == nullptr) {
    auto* path = new std::string(libraryDir() + kLogFolderTail + kMarkerName);
    SWGarbageCollection::GarbageCollection::PushGlobalValue<std::string>(
        path, SWGarbageCollection::GarbageCollection::Get()->globalStrings);
    pStrConfigFilePath = path;
  }
  const bool switchedOn = debugSwitchOn();
  if (!switchedOn && !FileSystemUtils::DoesPathExist(*pStrConfigFilePath)) return keepNullLogger();

  const std::string logPath = libraryDir() + kLogFolderTail + "CRLog-" + name + "-" +
                              GetString(platform::currentProcessId()) + ".txt";
  std::string folder;
  const auto slash = logPath.rfind('/');
  if (slash == 0) {
    folder = "/";
  } else if (slash != std::string::npos) {
    folder = logPath.substr(0, slash);
  }
  if (!ensureFolder(folder)) return keepNullLogger();
  if (current != nullptr) return current;

  const bool append = readAppendSetting(*pStrConfigFilePath);
  copyToStandardError.store(switchedOn, std::memory_order_relaxed);
  LoggerFile* file = LoggerFile::GetFile(logPath, append);
  auto* logger = new Logger(&file->stream);
  SWGarbageCollection::GarbageCollection::PushGlobalValue<GlobalItem>(
      logger, SWGarbageCollection::GarbageCollection::Get()->globalItems);
  pLogger.store(logger, std::memory_order_release);
  return logger;
}

std::string Logger::GetCodeInfo(const std::string& file, int line) {
  std::string info = "File:";
  info.append(file + " LINE:" + GetString(line));
  return info;
}

std::ostream& Logger::Log(const std::string& level, const std::string& message,
                          const std::string& codeInfo) {
  const bool toFile = m_stream != nullptr && !m_stream->fail() && !m_stream->bad();
  if (!toFile && (this == pNullLogger.load(std::memory_order_acquire) ||
                  !copyToStandardError.load(std::memory_order_relaxed)))
    return discardingStream();
  char stamp[256];
  FormatUtcTimestamp(std::time(nullptr), stamp, sizeof stamp);
  std::string line = "[" + level + "]";
  line += " | PID:" + GetString(platform::currentProcessId());
  line += std::string(" | TIME:") + stamp;
  line += " | VALUE:" + message;
  line += " | DETAIL:" + codeInfo;
  line += '\n';
  copyLine(line, true);
  if (!toFile) return discardingStream();
  // One write: the line is whole in the file however many threads log.
  m_stream->write(line.data(), static_cast<std::streamsize>(line.size()));
  m_stream->flush();
  return *m_stream;
}

void Logger::LogFatal(const std::string& m, const std::string& c) { Log("FATAL", m, c); }
void Logger::LogError(const std::string& m, const std::string& c) { Log("ERROR", m, c); }
void Logger::LogWarning(const std::string& m, const std::string& c) { Log("WARNING", m, c); }
void Logger::LogDebug(const std::string& m, const std::string& c) { Log("DEBUG", m, c); }
void Logger::LogInfo(const std::string& m, const std::string& c) { Log("INFO", m, c); }
void Logger::LogFatal(const std::string& m, const std::string& f, long l) {
  Log("FATAL", m, GetCodeInfo(f, static_cast<int>(l)));
}
void Logger::LogError(const std::string& m, const std::string& f, long l) {
  Log("ERROR", m, GetCodeInfo(f, static_cast<int>(l)));
}
void Logger::LogWarning(const std::string& m, const std::string& f, long l) {
  Log("WARNING", m, GetCodeInfo(f, static_cast<int>(l)));
}
void Logger::LogDebug(const std::string& m, const std::string& f, long l) {
  Log("DEBUG", m, GetCodeInfo(f, static_cast<int>(l)));
}
void Logger::LogInfo(const std::string& m, const std::string& f, long l) {
  Log("INFO", m, GetCodeInfo(f, static_cast<int>(l)));
}

// No stream: the NULL logger writes nothing, and a stream would set up the locale.
NULLLogger::NULLLogger() : Logger(nullptr) {}

// Context: threads stopped.
Piece::Piece(long long value) : text_(digits_), size_(0) {
  if (value < 0) digits_[size_++] = '-';
  platform::putDecimal(digits_, size_,
                       value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                 : static_cast<unsigned long long>(value));
}

// Context: threads stopped.
Piece::Piece(unsigned long long value) : text_(digits_), size_(0) {
  platform::putDecimal(digits_, size_, value);
}

// Context: threads stopped.
void LogFixed(const char* level, const char* file, int line, std::initializer_list<Piece> pieces) {
  // Only a logger that exists is used: creating one allocates. The NULL logger writes nothing.
  const Logger* logger = pLogger.load(std::memory_order_acquire);
  if (logger == nullptr || logger == pNullLogger.load(std::memory_order_acquire)) return;
  Logger::LoggerFile* logFile = pLogFile;
  const bool toFile = logFile != nullptr && !logFile->stream.fail() && !logFile->stream.bad();
  if (!toFile && !copyToStandardError.load(std::memory_order_relaxed)) return;

  char text[kFixedLineCapacity];
  constexpr size_t kRoom = sizeof text - 1;  // the line end always fits
  size_t length = 0;
  char stamp[64];
  FormatUtcTimestamp(std::time(nullptr), stamp, sizeof stamp);
  put(text, length, kRoom, "[");
  put(text, length, kRoom, level);
  put(text, length, kRoom, "] | PID:");
  put(text, length, kRoom, Piece(platform::currentProcessId()).view());
  put(text, length, kRoom, " | TIME:");
  put(text, length, kRoom, stamp);
  put(text, length, kRoom, " | VALUE:");
  for (const Piece& piece : pieces) put(text, length, kRoom, piece.view());
  put(text, length, kRoom, " | DETAIL:File:");
  put(text, length, kRoom, file);
  put(text, length, kRoom, " LINE:");
  put(text, length, kRoom, Piece(line).view());
  text[length++] = '\n';
  copyLine(std::string_view(text, length), false);
  if (!toFile) return;
  if (!logFile->buffer.writeOwn(std::string_view(text, length))) {
    logFile->stream.setstate(std::ios::badbit);
  }
}

}  // namespace CRLogger
