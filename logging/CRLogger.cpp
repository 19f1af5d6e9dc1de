// The logger, its file and the process-wide choice between logging and the NULL logger.
#include "CRLogger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "FileUtils.h"
#include "platform/Files.h"

namespace CRLogger {

class Logger::LoggerFile : public GlobalItem {
 public:
  static LoggerFile* GetFile(const std::string& path, bool append);
  ~LoggerFile() override { stream.close(); }
  std::ofstream stream;
};

namespace {

constexpr const char* kLogFolderTail = "/Logs/Zelto/CrDebugLogs/";
constexpr const char* kMarkerName = "generatecrlogornot.txt";

std::string* pStrConfigFilePath = nullptr;
std::atomic<Logger*> pLogger{nullptr};
Logger::LoggerFile* pLogFile = nullptr;
// Guards only the creation of the shared objects; once pLogger is set no call takes it.
std::mutex creationMutex;

// Serialises lines written by several threads. The lock is taken with a bounded wait, so a
// thread that is stopped while holding it (the crash path stops every other thread) can delay a
// line but never block the process.
std::atomic_flag lineLock = ATOMIC_FLAG_INIT;

bool acquireLineLock() {
  for (int i = 0; i < 20000; ++i) {
    if (!lineLock.test_and_set(std::memory_order_acquire)) return true;
    if (i > 100) std::this_thread::yield();
  }
  return false;
}

std::string libraryDir() {
  std::string lib;
  CRUtils::GetUserLibraryDir(lib);
  return lib;
}

// Makes sure `folder` exists as a folder; an item of another kind standing there is removed.
bool ensureFolder(const std::string& folder) {
  if (folder.empty()) return false;
  if (platform::pathExists(folder) && !platform::isDirectory(folder)) {
    if (!platform::removeItem(folder)) return false;
  }
  return platform::createDirectories(folder);
}

// Settings of the marker file: key and value are the first two tokens of a line.
bool readAppendSetting(const std::string& markerPath) {
  std::fstream marker(markerPath, std::ios::in | std::ios::out);
  if (!marker.is_open()) return false;
  std::string appendValue;
  char buffer[512];
  while (marker.getline(buffer, sizeof buffer)) {
    const char* separators = " =;,";
    char* save = nullptr;
    char* key = strtok_r(buffer, separators, &save);
    char* value = key ? strtok_r(nullptr, separators, &save) : nullptr;
    if (key && value && std::strcmp(key, "append") == 0) appendValue = value;
  }
  return appendValue == "1";
}

Logger* keepNullLogger() {
  Logger* current = pLogger.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  auto* logger = new NULLLogger();
  SWGarbageCollection::GarbageCollection::PushGlobalValue<GlobalItem>(
      logger, SWGarbageCollection::GarbageCollection::Get()->globalItems);
  pLogger.store(logger, std::memory_order_release);
  return logger;
}

}  // namespace

// "%Y-%m-%dT%H:%M:%SZ" of a UTC time, computed here because gmtime_r and strftime take glibc's
// time-zone lock, which a thread stopped on the crash path may hold.
void FormatUtcTimestamp(std::time_t when, char* out, size_t size) {
  const long long seconds = static_cast<long long>(when);
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::snprintf(out, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year, month, day,
                rest / 3600, (rest / 60) % 60, rest % 60);
}

Logger::LoggerFile* Logger::LoggerFile::GetFile(const std::string& path, bool append) {
  if (pLogFile != nullptr) return pLogFile;
  auto* file = new LoggerFile();
  if (!path.empty()) {
    std::ios::openmode mode = std::ios::out;
    if (append) mode |= std::ios::app;
    file->stream.open(path, mode);
    if (file->stream.fail()) file->stream.close();
  } else {
    file->stream.setstate(std::ios::failbit);
  }
  SWGarbageCollection::GarbageCollection::PushGlobalValue<GlobalItem>(
      file, SWGarbageCollection::GarbageCollection::Get()->globalItems);
  pLogFile = file;
  return file;
}

Logger* Logger::GetLogger(const std::string& name, bool) {
  Logger* current = pLogger.load(std::memory_order_acquire);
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
  if (!FileSystemUtils::DoesPathExist(*pStrConfigFilePath)) return keepNullLogger();

  const std::string logPath = libraryDir() + kLogFolderTail + "CRLog-" + name + "-" +
                              GetString(static_cast<int>(getpid())) + ".txt";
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
  if (m_stream->fail() || m_stream->bad()) return std::cout;
  char stamp[256];
  FormatUtcTimestamp(std::time(nullptr), stamp, sizeof stamp);
  std::string line = "[" + level + "]";
  line += " | PID:" + GetString(static_cast<int>(getpid()));
  line += std::string(" | TIME:") + stamp;
  line += " | VALUE:" + message;
  line += " | DETAIL:" + codeInfo;
  line += m_stream->widen('\n');
  const bool locked = acquireLineLock();
  m_stream->write(line.data(), static_cast<std::streamsize>(line.size()));
  m_stream->flush();
  if (locked) lineLock.clear(std::memory_order_release);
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

NULLLogger::NULLLogger() : Logger(&std::cout) {}

Piece::Piece(long long value) : text_(digits_), size_(0) {
  char reversed[24];
  size_t count = 0;
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits_[size_++] = '-';
  while (count > 0) digits_[size_++] = reversed[--count];
}

Piece::Piece(unsigned long long value) : text_(digits_), size_(0) {
  char reversed[24];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) digits_[size_++] = reversed[--count];
}

// Provisional: joins the pieces into a string and logs it the usual way.
void LogFixed(const char* level, const char* file, int line, std::initializer_list<Piece> pieces) {
  std::string message;
  for (const Piece& piece : pieces) message.append(piece.view());
  Logger::GetLogger("CRClient")->Log(level, message, Logger::GetCodeInfo(file, line));
}

}  // namespace CRLogger
