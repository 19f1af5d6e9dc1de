// A host that drives the initialisation, the setters and the normal-exit notice. It runs the
// commands given as arguments, in order, printing one line per command on standard output:
//   pid                             "pid:<own pid>"
//   init:<value>:<scale>:<crashpad>[:<message>]
//                                   ZeltoCrashReporterInitialize (no message: NULL), "init"
//   scale:<n>  showonce             the two void setters, "scale" / "showonce"
//   dialog:<n>                      "dialog:<1|0>" (SetCRDialogOptions)
//   getdialog                       "getdialog:<n>"
//   guid:<consent 0|1>:<text>       "guid:<1|0>" (SetCRZISUserGuid; text may hold anything)
//   guid-null                       SetCRZISUserGuid(NULL, true)
//   email:<text>  email-null        "email:<1|0>"
//   wait:<n>                        "wait:<1|0>" (SetCRDaemonWaitTime)
//   module:<0|1>                    "module:<1|0>" (EnableLogCrashingModule)
//   notify                          "notify:<1|0>" (NotifyCRDaemonForNormalExit)
//   launch                          "launch:<1|0>"
//   sleep:<ms>  pause  exit:<status>
//   settle                          waits (at most 10 s) until every daemon child has blocked
//                                   SIGTERM and journalled its start, so the starts stand in the
//                                   journal in launch order and none is lost to a relaunch
//   await:<text>                    waits (at most 10 s) until this host's daemon journal holds
//                                   the text
//   time:<command>                  runs the command, then prints "time:<nanoseconds it took>"
// Anything else prints "unknown:<arg>" and exits with status 64.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include "ZeltoCrashReporter.h"

namespace {

std::string after(const std::string& command, size_t colons) {
  size_t at = 0;
  for (size_t i = 0; i < colons; ++i) {
    at = command.find(':', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return command.substr(at);
}

void result(const char* name, bool ok) { std::printf("%s:%d\n", name, ok ? 1 : 0); }

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitFor(bool (*condition)(const std::string&), const std::string& argument) {
  for (int i = 0; i < 1000; ++i) {
    if (condition(argument)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string journalText() {
  const char* home = std::getenv("HOME");
  return readText(std::string(home ? home : "") + "/Library/Logs/Zelto/ZeltoCRDaemon-" +
                  std::to_string(getpid()) + ".log");
}

// Whether the journal holds the start of daemon `pid`.
bool journalledStart(const std::string& journal, const std::string& pid) {
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"event\":\"start\"") == std::string::npos) continue;
    for (const char* end : {",", "}"}) {
      if (line.find("\"daemonPid\":" + pid + end) != std::string::npos) return true;
    }
  }
  return false;
}

// Every living child of this process has SIGTERM blocked and has journalled its start.
bool childrenSettled(const std::string&) {
  DIR* proc = opendir("/proc");
  if (!proc) return true;
  const std::string journal = journalText();
  bool settled = true;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string status = readText(std::string("/proc/") + entry->d_name + "/status");
    const auto field = [&](const char* name) {
      const auto at = status.find(std::string("\n") + name + ":");
      return at == std::string::npos ? std::string() : status.substr(at + std::strlen(name) + 2, 20);
    };
    if (std::atoi(field("PPid").c_str()) != getpid()) continue;
    if (field("State").find('Z') != std::string::npos) continue;
    const unsigned long long blocked = std::strtoull(field("SigBlk").c_str(), nullptr, 16);
    if ((blocked & (1ull << (SIGTERM - 1))) == 0 || !journalledStart(journal, entry->d_name)) {
      settled = false;
    }
  }
  closedir(proc);
  return settled;
}

bool journalHolds(const std::string& text) { return journalText().find(text) != std::string::npos; }

// Runs one command; false for an unknown one.
bool runCommand(const std::string& command) {
  const auto starts = [&](const char* prefix) { return command.rfind(prefix, 0) == 0; };
  if (command == "pid") {
    std::printf("pid:%d\n", static_cast<int>(getpid()));
  } else if (starts("init:")) {
    unsigned long long value = 0;
    unsigned scale = 0, crashpad = 0;
    std::sscanf(command.c_str(), "init:%llu:%u:%u", &value, &scale, &crashpad);
    const bool hasMessage = std::count(command.begin(), command.end(), ':') >= 4;
    const std::string message = after(command, 4);
    ZeltoCrashReporterInitialize(value, hasMessage ? message.c_str() : nullptr, scale, crashpad);
    std::printf("init\n");
  } else if (starts("scale:")) {
    ZeltoCrashReporterSetScalingFactor(std::atoi(command.c_str() + 6));
    std::printf("scale\n");
  } else if (command == "showonce") {
    ZeltoCrashReporterShowOnlyOnce();
    std::printf("showonce\n");
  } else if (starts("dialog:")) {
    result("dialog", SetCRDialogOptions(std::atoi(command.c_str() + 7)));
  } else if (command == "getdialog") {
    std::printf("getdialog:%d\n", GetCRDialogOptions());
  } else if (starts("guid:")) {
    result("guid", SetCRZISUserGuid(after(command, 2).c_str(), after(command, 1)[0] == '1'));
  } else if (command == "guid-null") {
    result("guid", SetCRZISUserGuid(nullptr, true));
  } else if (starts("email:")) {
    result("email", SetCRDialogUserEmail(after(command, 1).c_str()));
  } else if (command == "email-null") {
    result("email", SetCRDialogUserEmail(nullptr));
  } else if (starts("wait:")) {
    result("wait", SetCRDaemonWaitTime(std::atoi(command.c_str() + 5)));
  } else if (starts("module:")) {
    result("module", ZeltoCrashReporterEnableLogCrashingModule(command[7] == '1'));
  } else if (command == "notify") {
    result("notify", NotifyCRDaemonForNormalExit());
  } else if (command == "launch") {
    result("launch", LaunchCRDaemon());
  } else if (starts("sleep:")) {
    usleep(static_cast<useconds_t>(std::atoi(command.c_str() + 6)) * 1000);
  } else if (command == "pause") {
    for (;;) pause();
  } else if (starts("exit:")) {
    std::fflush(stdout);
    _exit(std::atoi(command.c_str() + 5));
  } else if (command == "settle") {
    if (!waitFor(childrenSettled, {})) std::printf("settle:timeout\n");
  } else if (starts("await:")) {
    if (!waitFor(journalHolds, command.substr(6))) std::printf("await:timeout\n");
  } else if (starts("time:")) {
    const auto begin = std::chrono::steady_clock::now();
    if (!runCommand(command.substr(5))) return false;
    const auto took = std::chrono::steady_clock::now() - begin;
    std::printf("time:%lld\n", static_cast<long long>(
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    if (!runCommand(argv[i])) {
      std::printf("unknown:%s\n", argv[i]);
      return 64;
    }
  }
  return 0;
}
