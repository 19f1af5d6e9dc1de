// An envelope as the crash server receives it from anyone: read into a crash, named from its
// report, minidump or event (no debug file can be found), given a signature and shown as the
// crash's page and JSON. None of it may crash, and the page may hold no tag the input brought.
#include <cstdlib>
#include <string>

#include "collector/Intake.h"
#include "collector/Pages.h"
#include "collector/Processing.h"
#include "fuzz/FuzzTarget.h"
#include "tools/symbolicate/DebugFiles.h"

ZCR_FUZZ_TARGET(crash_server_envelope) {
  static const bool prepared = [] { return unsetenv("DEBUGINFOD_URLS") == 0; }();
  if (!prepared) std::abort();
  std::string problem;
  auto upload = collector::envelopeUpload(
      std::string(reinterpret_cast<const char*>(data), size), "1", problem);
  if (!upload) return 0;
  collector::CrashFiles files;
  files.imageRecord = upload->imageRecord;
  collector::Crash crash;
  static_cast<collector::NewCrash&>(crash) = upload->crash;
  for (const auto& f : upload->files) {
    if (f.kind == "report" && !files.report) files.report = f.bytes;
    if (f.kind == "minidump" && !files.minidump) files.minidump = f.bytes;
    if (f.kind == "event") files.event = f.bytes;
    crash.files.push_back({f.kind, f.name, f.contentType, "", f.bytes.size()});
  }
  symbolicate::DebugFinder finder({}, "", false);
  const collector::Processed processed = collector::process(files, finder);
  crash.processed = true;
  crash.signature = processed.signature;
  crash.threads = processed.threads;
  const std::string page = collector::crashPage(crash);
  if (page.find("<script") != std::string::npos) std::abort();
  (void)collector::crashJson(crash).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
