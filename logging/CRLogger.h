// The library's own diagnostic log: off unless the marker file exists, one flushed line a call.
#pragma once

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "logging/GarbageCollection.h"

namespace CRLogger {

class Logger : public GlobalItem {
 public:
  class LoggerFile;

  explicit Logger(std::ostream* stream) : m_stream(stream) {}
  ~Logger() override = default;

  virtual void LogFatal(const std::string& message, const std::string& codeInfo);
  virtual void LogError(const std::string& message, const std::string& codeInfo);
  virtual void LogWarning(const std::string& message, const std::string& codeInfo);
  virtual void LogDebug(const std::string& message, const std::string& codeInfo);
  virtual void LogInfo(const std::string& message, const std::string& codeInfo);
  virtual void LogFatal(const std::string& message, const std::string& file, long line);
  virtual void LogError(const std::string& message, const std::string& file, long line);
  virtual void LogWarning(const std::string& message, const std::string& file, long line);
  virtual void LogDebug(const std::string& message, const std::string& file, long line);
  virtual void LogInfo(const std::string& message, const std::string& file, long line);
  virtual std::ostream& Log(const std::string& level, const std::string& message,
                            const std::string& codeInfo);

  // The process-wide logger; the kind is fixed by the first call that creates one. Never null.
  static Logger* GetLogger(const std::string& name, bool unused = false);
  // Whether a statement logged under `name` now writes anything: false once the process has the
  // NULL logger, without touching the file system; the first call decides as GetLogger does.
  static bool IsLogging(const char* name);
  static std::string GetCodeInfo(const std::string& file, int line);

  template <typename T>
  static std::string GetString(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }

 protected:
  std::ostream* m_stream;  // where lines go; null for nowhere
};

class NULLLogger : public Logger {
 public:
  NULLLogger();
  void LogFatal(const std::string&, const std::string&) override {}
  void LogError(const std::string&, const std::string&) override {}
  void LogWarning(const std::string&, const std::string&) override {}
  void LogDebug(const std::string&, const std::string&) override {}
  void LogInfo(const std::string&, const std::string&) override {}
  void LogFatal(const std::string&, const std::string&, long) override {}
  void LogError(const std::string&, const std::string&, long) override {}
  void LogWarning(const std::string&, const std::string&, long) override {}
  void LogDebug(const std::string&, const std::string&, long) override {}
  void LogInfo(const std::string&, const std::string&, long) override {}
};

// The "append" setting of the marker file's content: lines of at most 511 characters (a longer
// one ends the reading), each split at " =;,"; a line's first two tokens are a key and its value,
// a later line overrides an earlier one. True when "append" is exactly "1".
bool AppendSettingOf(std::string_view markerContent);

// The TIME field of a line, "%Y-%m-%dT%H:%M:%SZ" in UTC, without taking any lock.
// Context: threads stopped.
void FormatUtcTimestamp(std::time_t when, char* out, size_t size);

// One piece of a message that is logged without allocating: a text (a null text renders as
// "(null)") or a decimal number.
class Piece {
 public:
  Piece(const char* text) : text_(text ? text : "(null)"), size_(std::strlen(text_)) {}
  Piece(std::string_view text) : text_(text.data()), size_(text.size()) {}
  Piece(const std::string& text) : text_(text.data()), size_(text.size()) {}
  Piece(long long value);
  Piece(unsigned long long value);
  Piece(int value) : Piece(static_cast<long long>(value)) {}
  Piece(long value) : Piece(static_cast<long long>(value)) {}
  Piece(unsigned value) : Piece(static_cast<unsigned long long>(value)) {}
  Piece(unsigned long value) : Piece(static_cast<unsigned long long>(value)) {}
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  std::string_view view() const { return {text_, size_}; }

 private:
  char digits_[24] = {};
  const char* text_;
  size_t size_;
};

// The line of one log statement, formatted into a fixed buffer and
// written with one write(2); nothing while logging is off. The message is the pieces joined.
// Context: threads stopped.
void LogFixed(const char* level, const char* file, int line, std::initializer_list<Piece> pieces);

}  // namespace CRLogger

// One log statement in the system's calling convention: logger "CRClient", call-site code info.
// While logging is off the message and code info are not built at all.
#define CR_LOG_WITH(name, level, message)                                      \
  (CRLogger::Logger::IsLogging(name)                                           \
       ? CRLogger::Logger::GetLogger(name)->level(                             \
             (message), CRLogger::Logger::GetCodeInfo(__FILE__, __LINE__))     \
       : void())
#define CR_LOG_INFO(message) CR_LOG_WITH("CRClient", LogInfo, message)
#define CR_LOG_ERROR(message) CR_LOG_WITH("CRClient", LogError, message)
// The analytics session lookup logs under its own name.
#define CR_DAEMON_LOG_INFO(message) CR_LOG_WITH("CRDaemon", LogInfo, message)
// Log statements of the stopped-threads path: the message is a list of pieces (texts and
// numbers), joined without allocating.
#define CR_LOG_INFO_FIXED(...) CRLogger::LogFixed("INFO", __FILE__, __LINE__, {__VA_ARGS__})
#define CR_LOG_ERROR_FIXED(...) CRLogger::LogFixed("ERROR", __FILE__, __LINE__, {__VA_ARGS__})
