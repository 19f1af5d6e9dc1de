// The minidump beside a termination-signal report, read by minidump_stackwalk and LLDB 14: the
// same threads as the report, the signalled thread's first frames the report's, every module's
// whole build id as readelf shows it; and a host's Info.plist that turns minidumps off.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/MinidumpReaders.h"
#include "tests/support/SignalHost.h"

namespace {

using zcrtest::Outcome;
using zcrtest::Scenario;
using zcrtest::SignalHost;

// The function of a report's frame line ("0   image   0x... function + 12"), or the line.
std::string reportFunction(const std::string& line) {
  const size_t address = line.find("0x");
  if (address == std::string::npos) return line;
  const size_t start = line.find(' ', address);
  const size_t plus = line.rfind(" + ");
  if (start == std::string::npos || plus == std::string::npos || plus <= start) return line;
  return line.substr(start + 1, plus - start - 1);
}

// The frame lines of the report's first thread section.
std::vector<std::string> crashedSection(const std::vector<std::string>& report) {
  std::vector<std::string> frames;
  bool inside = false;
  for (const std::string& line : report) {
    if (line.rfind("Thread 0 Crashed:", 0) == 0) {
      inside = true;
    } else if (inside) {
      if (line.empty()) break;
      frames.push_back(line);
    }
  }
  return frames;
}

TEST(SignalMinidump, SigtermOfDeepThreadsLeavesAMinidumpTheReadersAgreeOn) {
  SignalHost host;
  host.start({"init", "enable:1:2", "deep:64"}, "pause");
  host.kill(SIGTERM);
  const Outcome outcome = host.finish();
  ASSERT_EQ(outcome.signal, SIGTERM) << outcome.err;
  const auto report = host.report();
  ASSERT_FALSE(report.empty());
  const auto reports = host.reports();
  const auto dumps = host.minidumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string stem = reports[0].substr(0, reports[0].rfind('.'));
  EXPECT_EQ(dumps[0], stem + ".dmp");
  const std::string path = host.reportFolder() + "/" + dumps[0];
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 022, 0u);

  const zcrtest::Dump dump(path);
  const auto modules = dump.moduleNames();
  const std::string walk =
      zcrtest::shellOutput(zcrtest::kMinidumpTools + "/minidump_stackwalk '" + path + "' '" +
                           zcrtest::symbolsFolder(host.s.root(), modules) + "' 2>/dev/null");
  SCOPED_TRACE(walk.substr(0, 20000));
  EXPECT_NE(walk.find("Crash reason:  SIGTERM"), std::string::npos);
  const auto threads = zcrtest::walkedThreads(walk);
  const int count = std::stoi(zcrtest::value(report, "Thread Count").value_or("0"));
  EXPECT_EQ(static_cast<int>(threads.size()), count);
  size_t deep = 0;
  for (const auto& [name, frames] : threads) deep += frames.size() >= 30 ? 1 : 0;
  EXPECT_GE(deep, 64u);
  // The thread that writes it unwinds from where it writes to the dispatch (the report's
  // writing calls the minidump's last, so it may have left its frame to it).
  bool writer = false;
  for (const auto& [name, frames] : threads) {
    for (size_t i = 0; i + 1 < frames.size() && !writer; ++i) {
      writer = frames[i].find("!writeSignalMinidump(") != std::string::npos &&
               (frames[i + 1].find("!ZeltoCrashReportWriteSignalReport") != std::string::npos ||
                frames[i + 1].find("signalDispatch") != std::string::npos);
    }
  }
  EXPECT_TRUE(writer);
  // The signalled thread's first frames are the report's first thread's.
  const auto crashed = threads.find("crashed");
  ASSERT_NE(crashed, threads.end());
  const auto section = crashedSection(report);
  ASSERT_GE(section.size(), 2u);
  for (size_t i = 0; i < 2 && i < crashed->second.size(); ++i) {
    const std::string function = reportFunction(section[i]);
    EXPECT_NE(crashed->second[i].find(function), std::string::npos)
        << crashed->second[i] << " | " << section[i];
  }

  // Every module with its whole build id, as readelf shows it.
  const auto ids = zcrtest::codeIdentifiers(path);
  ASSERT_EQ(ids.size(), modules.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // The vDSO has no file to compare with.
    if (!Scenario::exists(modules[i])) continue;
    EXPECT_EQ(ids[i], zcrtest::buildIdOf(modules[i])) << modules[i];
  }

  std::string lldb;
  const size_t listed = zcrtest::lldbThreadCount(path, lldb);
  EXPECT_EQ(static_cast<int>(listed), count) << lldb;
}

TEST(SignalMinidump, AHostsInfoPlistTurnsThemOff) {
  SignalHost host;
  host.s.writeInfo(host.s.defaultInfo(), "<key>ZCRWriteMinidumps</key><false/>");
  host.start({"init", "enable:1:2", "threads:2"}, "pause");
  host.kill(SIGTERM);
  const Outcome outcome = host.finish();
  ASSERT_EQ(outcome.signal, SIGTERM) << outcome.err;
  EXPECT_FALSE(host.report().empty());
  EXPECT_TRUE(host.minidumps().empty());
}

}  // namespace
