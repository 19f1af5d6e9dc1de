// A host that uses the framework's tool classes. It first parks three threads, each inside a
// function of its own name (zcr_parked_alpha, zcr_parked_beta, zcr_parked_gamma), then runs the
// commands given as arguments, printing one line per command:
//   pid              prints "pid:<own pid>"
//   sample           startDumpGenerator on the calling thread, prints "sample"
//   inspect:<pid>    prints "inspect:<1|0>": whether addressToStringWithPid answers
//   symbol           prints "symbol:<symbolForAddress of a function of its own>" (own process)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ZeltoCrashReporterTools.h"

namespace {
std::atomic<int> parked{0};

void park() {
  parked.fetch_add(1);
  for (;;) pause();
}
}  // namespace

// Out-of-line and not tail calls, so each name stays on its thread's stack.
extern "C" __attribute__((noinline)) void zcr_parked_alpha() { park(); asm volatile(""); }
extern "C" __attribute__((noinline)) void zcr_parked_beta() { park(); asm volatile(""); }
extern "C" __attribute__((noinline)) void zcr_parked_gamma() { park(); asm volatile(""); }

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (auto* f : {zcr_parked_alpha, zcr_parked_beta, zcr_parked_gamma}) std::thread(f).detach();
  while (parked.load() < 3) usleep(1000);

  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "pid") {
      std::printf("pid:%d\n", static_cast<int>(getpid()));
    } else if (command == "sample") {
      SpinDumpGenerator().startDumpGenerator();
      std::printf("sample\n");
    } else if (command.rfind("inspect:", 0) == 0) {
      const auto symbolizer = AddressToString::addressToStringWithPid(std::atoi(command.c_str() + 8));
      std::printf("inspect:%d\n", symbolizer ? 1 : 0);
    } else if (command == "symbol") {
      const auto symbolizer = AddressToString::addressToStringWithPid(-1);
      const void* address = reinterpret_cast<const void*>(&zcr_parked_alpha);
      std::printf("symbol:%s\n",
                  symbolizer ? symbolizer->symbolForAddress(address).c_str() : "(none)");
    } else {
      std::printf("unknown:%s\n", command.c_str());
      return 64;
    }
  }
  std::fflush(stdout);
  _exit(0);  // the parked threads never return
}
