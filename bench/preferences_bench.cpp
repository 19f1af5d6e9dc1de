// The preference list on the initialisation's path: one read, one read-modify-write, and the
// whole enablement decision (seeding, overrides, throttle, switch), with every step reading the
// file afresh and as the initialisation takes it, on one read and one save.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Preferences.h"

using platform::plist::Dictionary;
using platform::plist::Value;

namespace {

// A list as a user with `products` product versions has it.
void writeList(int products) {
  Dictionary prefs;
  for (int i = 0; i < products; ++i) {
    const std::string key = "Product" + std::to_string(i) + ";24." + std::to_string(i) + ";100";
    prefs.emplace(key, Dictionary{{key, "0_1_100"}, {"PVB-level-client-setting", Value(2)}});
  }
  prefs.emplace("Studio;24.1;unspecified", Dictionary{{"Studio;24.1;unspecified", "0_1_50"}});
  Dictionary list{{"productPreferences", prefs}, {"always_never_send", Value(0)}};
  for (int i = 0; i < products; ++i)
    list.emplace("lastCrash_Product" + std::to_string(i) + "_24_100", "-1");
  SavePlist(SerializePlist(list));
}

void BM_GetPlist(benchmark::State& state) {
  writeList(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(GetPlist());
}
BENCHMARK(BM_GetPlist)->Arg(1)->Arg(50);

void BM_ReadModifyWrite(benchmark::State& state) {
  writeList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Dictionary list = GetPlist();
    list.insert_or_assign("always_never_send", Value(1));
    SavePlist(SerializePlist(list));
  }
}
BENCHMARK(BM_ReadModifyWrite)->Arg(1)->Arg(50);

void BM_EnablementDecision(benchmark::State& state) {
  writeList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SeedProductPreference();
    SeedNewProductVersion();
    bool stop = IsClientDisabledByWorkflowOverrides();
    if (!stop && !ApplyThrottling()) stop = IsProductSwitchedOff();
    benchmark::DoNotOptimize(stop);
  }
}
BENCHMARK(BM_EnablementDecision)->Arg(1)->Arg(50);

// The same decision as the initialisation takes it: one read, the seeding in memory, one save,
// and the later steps on the saved list.
void BM_EnablementDecisionOnOneRead(benchmark::State& state) {
  writeList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Dictionary list = GetPlist();
    SeedProductPreference(list);
    SeedNewProductVersion(list);
    if (!SavePlistChecked(list)) list = GetPlist();
    bool stop = IsClientDisabledByWorkflowOverrides(list);
    if (!stop && !ApplyThrottling(list)) stop = IsProductSwitchedOff(list);
    benchmark::DoNotOptimize(stop);
  }
}
BENCHMARK(BM_EnablementDecisionOnOneRead)->Arg(1)->Arg(50);

}  // namespace

int main(int argc, char** argv) {
  char home[] = "/tmp/zcr-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);
  UserLibrary = "~/Library";
  sApplicationName = "Studio";
  zeltoProductVersion = "24.1";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
