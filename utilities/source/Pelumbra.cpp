// Session-info folders are listed with opendir/readdir: entries in file-system order, names as raw
// bytes. Nothing here takes a lock; it runs on the thread that writes a crash report.
#include "utilities/source/Pelumbra.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "logging/CRLogger.h"
#include "platform/process/Namespace.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"
#include "platform/system/User.h"
#include "utilities/source/Text.h"

// One message of this class, to its sink or to the log under "CRDaemon".
#define PELUMBRA_LOG(message)                                                              \
  (sink_ ? (CRLogger::Logger::IsLogging("CRDaemon") ? sink_(__FILE__, __LINE__, (message)) \
                                                    : void())                              \
         : CR_DAEMON_LOG_INFO(message))

// UserLibrary has to be settled before the three paths below, which are built from it once and do
// not follow a later change. They keep their leading tilde and are expanded only where a folder is
// opened. For a root process with console user "user1" the base becomes "~user1/Library", so the
// lookup goes to that user's home instead of root's.
Pelumbra::Pelumbra() {
  UserLibrary = "~/Library";
  if (IsRootUser()) {
    const std::string console = GetLoggedInUserName();
    // "~<none>" would lead nowhere: without a console user a root process keeps its own home.
    if (console != "<none>") UserLibrary = "~" + console + "/Library";
  }
  sessionFilePath = UserLibrary + "/Logs/Zelto/PelumbraQN/SessionInfo/";
  plSessionFilePath = UserLibrary + "/Logs/Zelto/Pelumbra/SessionInfo/";
  logFilePath = UserLibrary + "/Logs/Zelto/Logvane2QN/";
}

bool Pelumbra::IsRootUser() { return platform::realUserIsRoot(); }

std::string Pelumbra::GetLoggedInUserName() {
  auto name = platform::consoleUserName();
  // A shortened name would name somebody else.
  if (!name || name->empty() || name->size() > 255) return "<none>";
  return *name;
}

// Nullopt covers a missing folder, one that cannot be opened and one without a matching entry
// alike; the caller answers each by trying its next folder.
std::optional<std::string> Pelumbra::getPelumbraSessionIDFromSIFFile(
    const std::string& app, const std::string& procID, const std::string& productFamily,
    const std::string& productName, const std::string& sifPath) {
  if (!platform::pathExists(sifPath)) {
    PELUMBRA_LOG("Starwick SessionInfo directory is not created yet, returning NULL session ID");
    return std::nullopt;
  }
  std::string familyPattern;
  // Index of the session ID among the parts of the file name split at '_'. Without a family and
  // product it stays 3: "x_12_app_ID" splits into x, 12, app, ID.
  size_t fieldIndex = 3;
  // Both names are needed for this filter; if either is empty, entries are matched by process
  // alone.
  if (!productFamily.empty() && !productName.empty()) {
    familyPattern = "_" + productFamily + "_" + productName + "_";
    PELUMBRA_LOG("GetPelumbraSessionID: pname:" + familyPattern);
    const auto k1 = static_cast<size_t>(std::count(productFamily.begin(), productFamily.end(), '_'));
    PELUMBRA_LOG("GetPelumbraSessionID: underscoreCountinProdFamily:" + std::to_string(k1));
    const auto k2 = static_cast<size_t>(std::count(productName.begin(), productName.end(), '_'));
    PELUMBRA_LOG("GetPelumbraSessionID: underscoreCountinProdName:" + std::to_string(k2));
    // Underscores inside the names create extra parts and push the ID to the right, by two for
    // each one in the family and by one for each in the product. Family "A_B" with product "C"
    // gives 2 * 1 + 0 + 3 = 5.
    fieldIndex = 2 * k1 + k2 + 3;
  }
  // The underscores around the process ID keep 12 from matching 112 or 123.
  const std::string processPattern = "_" + procID + "_" + app;
  PELUMBRA_LOG("GetPelumbraSessionID: pname:" + processPattern);

  DIR* folder = opendir(sifPath.c_str());
  if (folder == nullptr) return std::nullopt;
  std::optional<std::string> id;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (!familyPattern.empty() && name.find(familyPattern) == std::string::npos) continue;
    if (name.find(processPattern) == std::string::npos) continue;
    const auto fields = split(name, '_');
    // A matching name with too few parts is passed over, which keeps the index below in range, and
    // the search goes on.
    if (fields.size() <= fieldIndex) continue;
    PELUMBRA_LOG("GetPelumbraSessionID: pname:" + fields[fieldIndex]);
    id = fields[fieldIndex];
    // The first match in directory order wins; leaving by break still reaches closedir.
    break;
  }
  closedir(folder);
  return id;
}

std::string Pelumbra::getPelumbraSessionIDForApp(const std::string& app, const std::string& procID,
                                                 const std::string& productFamily,
                                                 const std::string& productName) {
  const std::string first = platform::expandTilde(sessionFilePath);
  const std::string second = platform::expandTilde(plSessionFilePath);
  PELUMBRA_LOG("GetPelumbraSessionID: appName:pid:pFamily:pApp" + app + ":" + procID + ":" +
                     productFamily + ":" + productName);
  PELUMBRA_LOG("GetPelumbraSessionID: sessionFilePath:" + sessionFilePath);
  PELUMBRA_LOG("GetPelumbraSessionID: plSessionFilePath:" + plSessionFilePath);
  // The values become parts of literal search patterns, so a stray blank, as in "_ 12_app", would
  // keep every file from matching.
  const std::string a = trimBlanks(app), p = trimBlanks(procID), f = trimBlanks(productFamily),
                    n = trimBlanks(productName);
  if (auto id = getPelumbraSessionIDFromSIFFile(a, p, f, n, first)) return *id;
  PELUMBRA_LOG("Starwick Session Info file could not be found in PelumbraQN directory");
  // Reached only when the first folder gave no ID, so a match there takes precedence over one
  // here.
  if (auto id = getPelumbraSessionIDFromSIFFile(a, p, f, n, second)) return *id;
  PELUMBRA_LOG("Starwick Session Info file could not be found in Pelumbra directory");
  return "";
}

// The data returned is the session ID itself, or "" when neither folder has one; no log file is
// read here.
std::string Pelumbra::getPelumbraDataForApp(const std::string& app, const std::string& procID,
                                            const std::string& productFamily,
                                            const std::string& productName) {
  std::string id = getPelumbraSessionIDForApp(app, procID, productFamily, productName);
  if (id.empty()) return "";
  PELUMBRA_LOG("Starwick session ID: " + id);
  return id;
}

// Returns bare file names in directory order; getDatafromLogFiles sorts them and puts the folder
// back in front. A folder that cannot be created or opened yields an empty list.
std::vector<std::string> Pelumbra::getLogFilesForSessionID(const std::string& sessionID) {
  const std::string folderPath = platform::expandTilde(logFilePath);
  if (!platform::pathExists(folderPath)) platform::createDirectories(folderPath);
  std::vector<std::string> names;
  names.reserve(5);
  DIR* folder = opendir(folderPath.c_str());
  if (folder == nullptr) return names;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // The ID may stand anywhere in the name. An empty one is found in every name, so it selects
    // the whole folder.
    if (name.find(sessionID) != std::string::npos) names.push_back(name);
  }
  closedir(folder);
  return names;
}

// Consumes its argument: the list is sorted and its last two names are removed, so a second call
// with the same list reads the two before them. From {c, a, b} it joins the contents of b and c,
// in that order, and leaves {a}.
std::string Pelumbra::getDatafromLogFiles(std::vector<std::string>& logFiles) {
  std::sort(logFiles.begin(), logFiles.end());
  // With fewer than two names it takes what there is, which keeps the iterator arithmetic and the
  // resize below within the list.
  const size_t take = std::min<size_t>(2, logFiles.size());
  std::vector<std::string> last(logFiles.end() - static_cast<std::ptrdiff_t>(take), logFiles.end());
  logFiles.resize(logFiles.size() - take);
  const std::string folder = platform::expandTilde(logFilePath);
  std::string data;
  for (const auto& name : last) {
    const auto content = platform::readFile(folder + "/" + name);
    // A file that cannot be read or is not valid UTF-8 is left out whole; the other one still
    // counts, and both names are gone from the list.
    if (content && isValidUtf8(*content)) data += *content;
  }
  return data;
}

namespace zcr {

// A process ID is unique only within its PID namespace, so the namespace suffix goes into the name
// beside it.
std::string sessionHandOffPath(int pid) {
  return platform::expandTilde(UserLibrary + "/Logs") + "/Zelto" + "/pelumbraData_" +
         std::to_string(pid) + platform::pidNamespaceSuffix() + ".swlog";
}

// A failure is only logged, so the caller cannot tell whether the file was written.
void writeSessionHandOffFile(const std::string& path, const std::string& content) {
  try {
    if (!platform::writeFileAtomically(path, content)) {
      CR_LOG_ERROR("Error writing Starwick Session ID in file present at : " + path);
    }
  } catch (const std::exception&) {
    CR_LOG_ERROR("Exception thrown writing Starwick Session ID in file present at : " + path);
  }
}

bool SetCRStarwickSessionId(const char* sessionId) {
  // This must come before the log line, since building a std::string from a null pointer is
  // undefined.
  if (sessionId == nullptr) {
    CR_LOG_ERROR("SetCRStarwickSessionId is called with NULL Starwick Session ID, exiting!");
    return false;
  }
  CR_LOG_INFO(std::string("SetCRStarwickSessionId is called with Starwick Session ID: ") + sessionId);
  const std::string path = sessionHandOffPath(platform::currentProcessId());
  // The label and its two blanks are part of the file's content. The path depends on the process
  // and not on the ID, so a later call writes to the same file.
  writeSessionHandOffFile(path, std::string("StarwickSessionId:  ") + sessionId);
  // True means that an ID was given, even an empty one, not that the file was written.
  return true;
}

}  // namespace zcr
