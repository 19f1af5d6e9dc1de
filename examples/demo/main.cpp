// The demo host: a small application that embeds the framework the way a shipping product does.
// It initialises crash reporting, changes a setting, watches SIGINT and SIGTERM, attaches custom
// data and an analytics session id, starts two worker threads and waits. Ended by SIGTERM from
// outside, the library writes a report and the process ends by the signal; run with
// --exit-normally it tells the daemon it is ending normally and returns. With --always-send it
// sets the user's standing choice to "always send" first (for a run without a display, where no
// dialog can ask).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "ZeltoCrashReporter.h"

namespace {

std::atomic<bool> running{true};

void preHandler(int signal, const char* name, const char* sender) {
  std::printf("demo: pre-handler: signal %d (%s) from %s\n", signal, name ? name : "?",
              sender ? sender : "?");
  std::fflush(stdout);
}

void postHandler(int signal, const char* name, const char*) {
  std::printf("demo: post-handler: report for %s (%d) written\n", name ? name : "?", signal);
  std::fflush(stdout);
}

}  // namespace

// Named, and exported, so that the report's thread sections show where each thread was.
namespace demo::worker {
void renderFrames() {
  while (running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
void indexDocuments() {
  while (running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
}  // namespace demo::worker

int main(int argc, char** argv) {
  bool exitNormally = false, alwaysSend = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: demo [--exit-normally] [--always-send]\n"
          "The demo host: initialises crash reporting and waits for SIGTERM or SIGINT;\n"
          "--exit-normally ends it by itself, --always-send sets the send choice first.\n");
      return 0;
    }
    exitNormally = exitNormally || std::strcmp(argv[i], "--exit-normally") == 0;
    alwaysSend = alwaysSend || std::strcmp(argv[i], "--always-send") == 0;
  }

  const char* version = GetZeltoCrashReporterVersion();
  std::printf("demo: ZeltoCrashReporter %s\n", version ? version : "(unknown version)");

  ZeltoCrashReporterInitialize(0, "The demo ended unexpectedly.", 2, 0);
  if (alwaysSend) {
    std::printf("demo: SetCRReportSendPreference(1), always send: %s\n",
                SetCRReportSendPreference(1) ? "stored" : "refused");
  }
  std::printf("demo: SetCRDialogOptions(1): %s\n", SetCRDialogOptions(1) ? "done" : "refused");
  std::printf("demo: signal handling: %s\n",
              ZeltoCrashReporterEnableSignalHandling(postHandler, 1, 0x1 | 0x2) ? "on" : "off");
  std::printf("demo: pre-handler: %s\n", SetCRPreHandler(preHandler) ? "set" : "refused");
  ZeltoCrashReporterAddData("document", "quarterly-report.txt");
  std::printf("demo: session id: %s\n",
              SetCRStarwickSessionId("demo-session-0001") ? "handed over" : "refused");

  std::vector<std::thread> workers;
  workers.emplace_back(demo::worker::renderFrames);
  workers.emplace_back(demo::worker::indexDocuments);

  if (exitNormally) {
    // A session of work before the user quits. The daemon, relaunched by the settings above,
    // subscribes to the notice only once it has started.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("demo: normal exit notice: %s\n",
                NotifyCRDaemonForNormalExit() ? "posted" : "not posted");
    running = false;
    for (auto& w : workers) w.join();
    return 0;
  }

  std::printf("demo: ready, pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  for (int i = 0; i < 600 && running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("demo: no signal came; exiting\n");
  running = false;
  for (auto& w : workers) w.join();
  return 0;
}
