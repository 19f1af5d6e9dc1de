// The library's own diagnostic log: off unless the marker file exists, one flushed line a call.
#pragma once

#include <ctime>
#include <ostream>
#include <sstream>
#include <string>

#include "GarbageCollection.h"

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
  static std::string GetCodeInfo(const std::string& file, int line);

  template <typename T>
  static std::string GetString(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }

 protected:
  std::ostream* m_stream;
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

// The TIME field of a line, "%Y-%m-%dT%H:%M:%SZ" in UTC, without taking any lock.
void FormatUtcTimestamp(std::time_t when, char* out, size_t size);

}  // namespace CRLogger

// One log statement in the system's calling convention: logger "CRClient", call-site code info.
#define CR_LOG_INFO(message)                                   \
  CRLogger::Logger::GetLogger("CRClient")                      \
      ->LogInfo((message), CRLogger::Logger::GetCodeInfo(__FILE__, __LINE__))
#define CR_LOG_ERROR(message)                                  \
  CRLogger::Logger::GetLogger("CRClient")                      \
      ->LogError((message), CRLogger::Logger::GetCodeInfo(__FILE__, __LINE__))
// The analytics session lookup logs under its own name.
#define CR_DAEMON_LOG_INFO(message)                            \
  CRLogger::Logger::GetLogger("CRDaemon")                      \
      ->LogInfo((message), CRLogger::Logger::GetCodeInfo(__FILE__, __LINE__))
