// eu-stack takes one snapshot of every thread; it has no sampling duration or interval to pass.
// It prints the sample on standard output, and the generator writes that text to the sample file.
#include "utilities/source/SpinDumpGenerator.h"

#include <mutex>
#include <string_view>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "logging/CRLogger.h"
#include "platform/process/Command.h"
#include "platform/session/SystemInfo.h"
#include "platform/signals/Queue.h"
#include "platform/storage/Files.h"

namespace {

// A process names one tracer at a time, so samples take turns: a second grant made before the
// first tool has attached would shut that tool out.
std::mutex& tracerGrant() {
  static std::mutex* grant = new std::mutex;
  return *grant;
}

}  // namespace

struct SpinDumpGenerator::State {
  std::mutex mutex;  // guards generateSpindump against a second caller on another thread
  std::shared_ptr<platform::Command> generateSpindump;

  std::optional<std::string> run(const std::string& path, const std::vector<std::string>& arguments,
                                 bool mayTraceParent) {
    std::shared_ptr<platform::Command> command;
    {
      std::lock_guard lock(mutex);
      if (generateSpindump) {
        generateSpindump->interrupt();
        return std::string();
      }
      command = std::make_shared<platform::Command>();
      if (!command->launch(path, arguments, mayTraceParent)) {
        CR_LOG_ERROR("runCommand:arguments: could not start " + path);
        return std::nullopt;
      }
      generateSpindump = command;
    }
    std::string bytes = command->readToEnd();
    if (!isValidUtf8(bytes)) return std::nullopt;
    return bytes;
  }
};

std::string spinDumpSamplePath(const Text& applicationName, int pid) {
  return "Library/Logs/DiagnosticReports/" + textOf(applicationName) + "_" + std::to_string(pid) +
         ".sample";
}

SpinDumpGenerator::SpinDumpGenerator() : state_(std::make_unique<State>()) {}

SpinDumpGenerator::~SpinDumpGenerator() = default;

void SpinDumpGenerator::generateDump() {
  try {
    CR_LOG_INFO("generateDump is called");
    // The receiver may be gone by the time the task runs, and sampling needs none of its state.
    platform::dispatchAsync(platform::QueuePriority::Default, [] {
      try {
        SpinDumpGenerator generator;
        generator.startDumpGenerator();
      } catch (...) {
      }
    });
  } catch (...) {
    CR_LOG_ERROR("generateDump could not queue the sample");
  }
}

void SpinDumpGenerator::startDumpGenerator() {
  try {
    CR_LOG_INFO("startDumpGenerator is called");
    const int pid = platform::currentProcessId();
    std::optional<std::string> sample;
    {
      std::lock_guard grant(tracerGrant());
      SpinDumpGenerator fresh;
      sample = fresh.state_->run(kSpinDumpTool, {"-p", std::to_string(pid)}, true);
    }
    if (!sample || sample->empty()) {
      CR_LOG_ERROR("startDumpGenerator: the sampler gave no sample");
      return;
    }
    const std::string path = spinDumpSamplePath(sApplicationName, pid);
    if (!platform::createDirectories(platform::deletingLastPathComponent(path)) ||
        !platform::writeFileAtomically(path, *sample)) {
      CR_LOG_ERROR("startDumpGenerator could not write " + path);
    }
  } catch (...) {
    CR_LOG_ERROR("startDumpGenerator failed");
  }
}

std::optional<std::string> SpinDumpGenerator::runCommand(const std::string& path,
                                                         const std::vector<std::string>& arguments) {
  try {
    return state_->run(path, arguments, false);
  } catch (...) {
    CR_LOG_ERROR("runCommand:arguments: failed");
    return std::nullopt;
  }
}
