// Registers are recorded through an open-addressed table keyed by thread id, which each stopping
// thread claims a slot of with one compare-and-swap in its suspension handler, into the next
// free state of a list (so only the states of threads that stop are touched); the writing copies
// the recorded threads into one list in ascending thread id, adds its own thread, and hands the
// list, the prepared modules and the scratch memory to the minidump writer. All of that memory
// is mapped at the first preparation and kept, so a later report maps nothing.
#include "ZeltoCrashReporterFramework/SignalMinidump.h"

#include <fcntl.h>
#include <link.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "logging/CRLogger.h"
#include "minidump/Writer.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"
#include "platform/storage/HostSettings.h"
#include "platform/storage/Plist.h"
#include "platform/text/Decimal.h"
#include "platform/threads/Stack.h"
#include "platform/threads/Threads.h"

namespace {

constexpr size_t kMaxThreads = platform::kMaxThreads;
constexpr size_t kSlots = 2 * kMaxThreads;  // at most half full

// A thread's claim on its entry of the recorded states; the states are handed out in the order
// the threads stop, so only the memory of those that stop is ever touched. All zero is a free
// slot, so the freshly mapped table needs no writing (and stays out of the resident memory) until
// a stop claims slots. Read and written through atomic built-ins.
struct Slot {
  uint32_t thread;  // 0: free
  uint32_t state;   // the index of its recorded state + 1, 0 before
};

struct Room {
  Slot* slots = nullptr;                    // kSlots
  minidump::ThreadState* states = nullptr;  // kMaxThreads, in the order recorded
  minidump::ThreadState* list = nullptr;    // kMaxThreads + 1, for the writer
  uint16_t* order = nullptr;                // kMaxThreads
  void* scratch = nullptr;
  size_t scratchBytes = 0;
  size_t scratchModules = 0;  // the module count the scratch memory is sized for
};

Room gRoom;
std::atomic<bool> gRecording{false};
std::atomic<uint32_t> gNextState{0};
bool gEnabled = false;

// What the preparation gathered.
minidump::SystemFacts gSystem;
std::vector<std::string> gModulePaths;
std::vector<minidump::ModuleInput> gModules;
uint64_t gDebugRecord = 0;
uint64_t gDynamic = 0;

// The host's choice: on unless its Info.plist holds false (or 0) under the key.
bool hostWantsMinidumps() {
  const auto chosen =
      platform::resolveOwnSetting(platform::kWriteMinidumpsSetting, kFrameworkBundleIdentifier);
  if (!chosen) return true;
  return platform::settingFlag(chosen->value).value_or(true);
}

bool mapRoom(size_t moduleCount) {
  if (gRoom.slots == nullptr) {
    gRoom.slots = static_cast<Slot*>(platform::mapScratch(kSlots * sizeof(Slot)));
    gRoom.states = static_cast<minidump::ThreadState*>(
        platform::mapScratch(kMaxThreads * sizeof(minidump::ThreadState)));
    gRoom.list = static_cast<minidump::ThreadState*>(
        platform::mapScratch((kMaxThreads + 1) * sizeof(minidump::ThreadState)));
    gRoom.order = static_cast<uint16_t*>(platform::mapScratch(kMaxThreads * sizeof(uint16_t)));
  }
  // Room for more modules than now, so a few loaded later need no new mapping.
  if (gRoom.scratch == nullptr || gRoom.scratchModules < moduleCount) {
    const size_t modules = moduleCount + 64;
    void* scratch = platform::mapScratch(minidump::scratchSize(kMaxThreads + 1, modules));
    if (scratch != nullptr) {
      gRoom.scratch = scratch;  // an older, smaller one stays mapped: it may be in use no more
      gRoom.scratchBytes = minidump::scratchSize(kMaxThreads + 1, modules);
      gRoom.scratchModules = modules;
    }
  }
  return gRoom.slots != nullptr && gRoom.states != nullptr && gRoom.list != nullptr &&
         gRoom.order != nullptr && gRoom.scratch != nullptr && gRoom.scratchModules >= moduleCount;
}

// Context: signal handler.
size_t slotIndex(uint32_t thread) { return (thread * 2654435761u) & (kSlots - 1); }

// Context: signal handler.
uint64_t threadPointer() {
  uint64_t pointer = 0;
  asm volatile("mov %%fs:0, %0" : "=r"(pointer));  // the control block's pointer to itself
  return pointer;
}

// The path with its extension replaced by ".dmp", into `out`; false when it does not fit.
// Context: threads stopped.
bool minidumpPath(std::string_view reportPath, char* out, size_t size) {
  const size_t slash = reportPath.rfind('/');
  size_t dot = reportPath.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    dot = reportPath.size();
  constexpr std::string_view kExtension = ".dmp";
  if (dot + kExtension.size() + 1 > size) return false;
  std::memcpy(out, reportPath.data(), dot);
  std::memcpy(out + dot, kExtension.data(), kExtension.size());
  out[dot + kExtension.size()] = '\0';
  return true;
}

// Context: signal handler.
void clearSlots() {
  // Every claim takes a state, so none was made since the table was last clear.
  if (gNextState.load(std::memory_order_acquire) == 0) return;
  for (size_t i = 0; i < kSlots; ++i) {
    __atomic_store_n(&gRoom.slots[i].state, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&gRoom.slots[i].thread, 0u, __ATOMIC_RELAXED);
  }
  gNextState.store(0, std::memory_order_release);
}

ucontext_t gOwnContext;

// This thread as it is once the call returns, in its caller's frame, which stays as it is while
// the caller writes from deeper frames; getcontext's own frame would be overwritten by then.
// Context: threads stopped.
__attribute__((noinline)) bool takeOwnContext(minidump::ContextAmd64& out) {
  if (getcontext(&gOwnContext) != 0) return false;
  minidump::contextFromSignal(gOwnContext, gOwnContext.uc_mcontext.fpregs, out);
  const auto* frame = static_cast<const uint64_t*>(__builtin_frame_address(0));
  out.rip = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  out.rsp = reinterpret_cast<uint64_t>(frame + 2);  // past the saved frame pointer and return
  out.rbp = frame[0];
  return true;
}

// The recorded threads into the writer's list, ascending, then the calling one with `own` (none
// when null); returns how many.
// Context: threads stopped.
size_t gatherThreads(const minidump::ContextAmd64* own) {
  size_t count = 0;
  const uint32_t self = platform::currentThreadId();
  const uint32_t recorded = std::min<uint32_t>(gNextState.load(std::memory_order_acquire),
                                               static_cast<uint32_t>(kMaxThreads));
  for (uint32_t i = 0; i < recorded; ++i) {
    // A state whose thread is still writing it (it stopped after the bound) is left out.
    const uint32_t tid = __atomic_load_n(&gRoom.states[i].tid, __ATOMIC_ACQUIRE);
    if (tid != 0 && tid != self) {
      gRoom.order[count++] = static_cast<uint16_t>(i);
    }
  }
  std::sort(gRoom.order, gRoom.order + count,
            [](uint16_t a, uint16_t b) { return gRoom.states[a].tid < gRoom.states[b].tid; });
  for (size_t i = 0; i < count; ++i) gRoom.list[i] = gRoom.states[gRoom.order[i]];
  if (own != nullptr) {
    minidump::ThreadState& state = gRoom.list[count++];
    state.tid = self;
    state.threadPointer = threadPointer();
    state.context = *own;
  }
  return count;
}

// Creates the file under a temporary name beside `path`, writes it and renames it into place,
// never over an existing file.
// Context: threads stopped.
bool publish(const char* path, const minidump::ProcessInput& input) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash[1] == '\0') return false;
  char folder[PATH_MAX];
  const size_t folderLength = static_cast<size_t>(slash - path);
  if (folderLength == 0 || folderLength >= sizeof folder) return false;
  std::memcpy(folder, path, folderLength);
  folder[folderLength] = '\0';
  const char* name = slash + 1;
  const size_t nameLength = std::strlen(name);
  char temporary[NAME_MAX + 32];
  if (nameLength + 24 > sizeof temporary) return false;
  size_t at = 0;
  temporary[at++] = '.';
  std::memcpy(temporary + at, name, nameLength);
  at += nameLength;
  temporary[at++] = '.';
  platform::putDecimal(temporary, at, static_cast<unsigned long long>(getpid()));
  temporary[at] = '\0';

  const int dir = platform::aboveStandardDescriptors(
      open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir < 0) return false;
  unlinkat(dir, temporary, 0);  // a leftover of an earlier run of this process id
  const int fd = platform::aboveStandardDescriptors(openat(
      dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd < 0) {
    close(dir);
    return false;
  }
  platform::giveToFolderOwner(fd, folder);
  bool written = minidump::writeMinidump(fd, input, gRoom.scratch, gRoom.scratchBytes);
  written = close(fd) == 0 && written;
  if (written) {
    written = syscall(SYS_renameat2, dir, temporary, dir, name, RENAME_NOREPLACE) == 0;
  }
  if (!written) unlinkat(dir, temporary, 0);
  close(dir);
  return written;
}

// Each loaded image's header address and name, in loader order, from the loader's own list:
// nothing is read from the files (the report's image list does that).
// Built apart and swapped in, so that a writer never meets a list half made.
void gatherModules() {
  std::vector<std::string> paths;
  std::vector<minidump::ModuleInput> modules;
  struct Lists {
    std::vector<std::string>& paths;
    std::vector<minidump::ModuleInput>& modules;
  } lists{paths, modules};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* into) -> int {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || segment.p_offset != 0) continue;
          const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
          std::string path = name;
          if (path.empty()) path = platform::executablePathOf(getpid()).value_or("");
          auto* out = static_cast<Lists*>(into);
          out->paths.push_back(std::move(path));
          out->modules.push_back({info->dlpi_addr + segment.p_vaddr, nullptr});
          break;
        }
        return 0;
      },
      &lists);
  for (size_t i = 0; i < modules.size(); ++i) modules[i].path = paths[i].c_str();
  gModulePaths.swap(paths);
  gModules.swap(modules);
}

}  // namespace

void prepareSignalMinidump() {
  gRecording.store(false, std::memory_order_release);
  gEnabled = hostWantsMinidumps();
  if (!gEnabled) return;
  gatherModules();
  if (!mapRoom(gModules.size())) {
    gEnabled = false;
    return;
  }
  minidump::gatherSystemFacts(gSystem);
  minidump::findDebugRecord(getpid(), gDebugRecord, gDynamic);
  clearSlots();
  gRecording.store(true, std::memory_order_release);
}

bool signalMinidumpEnabled() { return gEnabled; }

// Context: signal handler.
void recordSuspendedRegisters(uint32_t self, const void* signalContext) {
  if (!gRecording.load(std::memory_order_acquire) || signalContext == nullptr) return;
  for (size_t i = slotIndex(self), probes = 0; probes < kSlots;
       i = (i + 1) & (kSlots - 1), ++probes) {
    Slot& slot = gRoom.slots[i];
    uint32_t held = __atomic_load_n(&slot.thread, __ATOMIC_ACQUIRE);
    if (held == 0 && __atomic_compare_exchange_n(&slot.thread, &held, self, false,
                                                 __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      held = self;
    }
    if (held != self) continue;
    uint32_t number = __atomic_load_n(&slot.state, __ATOMIC_ACQUIRE);
    if (number == 0) {
      const uint32_t next = gNextState.fetch_add(1, std::memory_order_acq_rel);
      if (next >= kMaxThreads) return;
      number = next + 1;
      __atomic_store_n(&slot.state, number, __ATOMIC_RELEASE);
    }
    minidump::ThreadState& state = gRoom.states[number - 1];
    const auto& context = *static_cast<const ucontext_t*>(signalContext);
    state.tid = 0;  // while it is written
    state.threadPointer = threadPointer();
    minidump::contextFromSignal(context, context.uc_mcontext.fpregs, state.context);
    __atomic_store_n(&state.tid, self, __ATOMIC_RELEASE);
    return;
  }
}

namespace {

// The recorded threads and `own` (the calling thread; none when null), with `exception` when
// given, into the minidump beside the report.
// Context: threads stopped.
bool writeRecorded(std::string_view reportPath, const minidump::ContextAmd64* own,
                   minidump::ExceptionInput* exception) {
  char path[PATH_MAX];
  if (!minidumpPath(reportPath, path, sizeof path)) return false;
  const size_t count = gatherThreads(own);
  const minidump::ExceptionInput* named = nullptr;
  for (size_t i = 0; exception != nullptr && i < count; ++i) {
    if (gRoom.list[i].tid != exception->tid) continue;
    exception->context = gRoom.list[i].context;
    named = exception;
  }
  minidump::ProcessInput input;
  input.pid = getpid();
  input.time = static_cast<uint32_t>(::time(nullptr));
  input.system = &gSystem;
  input.threads = gRoom.list;
  input.threadCount = count;
  input.modules = gModules.data();
  input.moduleCount = gModules.size();
  input.exception = named;
  input.debugRecord = gDebugRecord;
  input.dynamic = gDynamic;
  const bool written = publish(path, input);
  if (written) {
    CR_LOG_INFO_FIXED("Minidump written at : ", std::string_view(path));
  } else {
    CR_LOG_ERROR_FIXED("Minidump could not be written at : ", std::string_view(path));
  }
  clearSlots();
  return written;
}

}  // namespace

bool writeSignalMinidump(std::string_view reportPath, uint32_t signalledThread, int signal) {
  if (!gEnabled || !gRecording.load(std::memory_order_acquire)) return false;
  gRecording.store(false, std::memory_order_release);
  // Taken here: this frame lasts while the file is written from deeper ones.
  minidump::ContextAmd64 own;
  minidump::ExceptionInput exception;
  exception.tid = signalledThread;
  exception.signal = signal;
  exception.code = SI_USER;
  return writeRecorded(reportPath, takeOwnContext(own) ? &own : nullptr, &exception);
}

bool rearmSignalMinidump() {
  if (!gEnabled || gRoom.slots == nullptr) return false;
  gRecording.store(false, std::memory_order_release);
  clearSlots();
  gRecording.store(true, std::memory_order_release);
  return true;
}

bool writeFaultMinidump(std::string_view reportPath, int signal, const siginfo_t& info,
                        const void* signalContext) {
  if (!gEnabled || !gRecording.load(std::memory_order_acquire) || signalContext == nullptr)
    return false;
  gRecording.store(false, std::memory_order_release);
  // The crashed thread where it faulted, not inside its handler.
  const auto& context = *static_cast<const ucontext_t*>(signalContext);
  minidump::ContextAmd64 own;
  minidump::contextFromSignal(context, context.uc_mcontext.fpregs, own);
  minidump::ExceptionInput exception;
  exception.tid = platform::currentThreadId();
  exception.signal = signal;
  exception.code = info.si_code;
  if (info.si_code > 0 && signal == SIGSYS) {
    exception.address = reinterpret_cast<uintptr_t>(info.si_call_addr);
  } else if (info.si_code > 0 && signal != SIGABRT) {
    exception.address = reinterpret_cast<uintptr_t>(info.si_addr);
  }
  exception.context = own;
  return writeRecorded(reportPath, &own, &exception);
}
