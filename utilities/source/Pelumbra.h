// The analytics session link: finds the session id of a process from the names of the analytics
// product's session-info files, and writes the per-process session hand-off file.
#pragma once

#include <optional>
#include <string>
#include <vector>

class Pelumbra {
 public:
  // A root process looks in the console user's Library; with nobody at the console, in its own.
  Pelumbra();

  static bool IsRootUser();
  // The console user's login name, or "<none>".
  static std::string GetLoggedInUserName();

  // The id in the first entry of `sifPath` whose name carries the process pattern (and the
  // family pattern when family and name are both given); nothing when none does.
  std::optional<std::string> getPelumbraSessionIDFromSIFFile(const std::string& app,
                                                             const std::string& procID,
                                                             const std::string& productFamily,
                                                             const std::string& productName,
                                                             const std::string& sifPath);
  // The id from the two session-info folders, or "".
  std::string getPelumbraSessionIDForApp(const std::string& app, const std::string& procID,
                                         const std::string& productFamily,
                                         const std::string& productName);
  std::string getPelumbraDataForApp(const std::string& app, const std::string& procID,
                                    const std::string& productFamily,
                                    const std::string& productName);
  // Names in the log folder that contain `sessionID`, in listing order (the folder is created
  // when missing).
  std::vector<std::string> getLogFilesForSessionID(const std::string& sessionID);
  // Sorts `logFiles`, takes its last two names out of it and returns their contents joined.
  std::string getDatafromLogFiles(std::vector<std::string>& logFiles);

  // Where this object's messages go instead of the log: a caller that writes them later (the
  // report writes them where its own order has them) gives a sink. Nothing is built for a sink
  // while logging is off.
  using MessageSink = void (*)(const char* file, int line, const std::string& message);
  void setMessageSink(MessageSink sink) { sink_ = sink; }

  const std::string& userLibrary() const { return UserLibrary; }
  const std::string& sessionFolder() const { return sessionFilePath; }
  const std::string& plSessionFolder() const { return plSessionFilePath; }
  const std::string& logFolder() const { return logFilePath; }

 private:
  std::string UserLibrary;
  std::string sessionFilePath;
  std::string plSessionFilePath;
  std::string logFilePath;
  MessageSink sink_ = nullptr;
};

namespace zcr {

// The hand-off file of process `pid` (of this PID namespace):
// <UserLibrary>/Logs/Zelto/pelumbraData_<pid>.swlog, with the namespace after the pid outside the
// initial one ("pelumbraData_<pid>-ns<id>.swlog", platform/process/Namespace.h).
std::string sessionHandOffPath(int pid);
// Replaces the hand-off file with `content` (the folder is not created); failures are logged.
void writeSessionHandOffFile(const std::string& path, const std::string& content);

// The exported SetCRStarwickSessionId (wrapped by main.cpp with the rest of the C interface).
bool SetCRStarwickSessionId(const char* sessionId);

}  // namespace zcr
