// Threads are seized and interrupted all at once (PTRACE_SEIZE, PTRACE_INTERRUPT) before any is
// unwound, so the report shows one moment of the process, and libdwfl is told they are stopped
// already. A thread that is not stopped within the bound (it sleeps uninterruptibly) is not
// unwound; it is let go when this program ends. A signal that arrives for a thread while it is
// held is given back to it when it is let go.
//
// The image list is the loader's own (its link map, read from the process's memory through
// DT_DEBUG), so names and order are those the process itself reports; header address and build
// id come from libdwfl's module at each image's dynamic section. An image libdwfl does not know
// is left out. Without a readable link map (no DT_DEBUG) libdwfl's modules stand in.
#include "crashpad/handler/Capture.h"

#include <dirent.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <link.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/Files.h"
#include "platform/Symbols.h"
#include "platform/SystemInfo.h"

namespace crashvault {
namespace {

constexpr long kStopBoundMs = 3000;
constexpr size_t kMaxLinkMapEntries = 8192;

long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A thread that has ended but is not reaped yet (a leader that called pthread_exit) never stops.
bool hasEnded(pid_t pid, pid_t tid) {
  const auto stat =
      platform::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  const char state =
      close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : 'X';
  return state == 'Z' || state == 'X';
}

// The process's living threads, ascending.
std::vector<pid_t> listThreads(pid_t pid) {
  std::vector<pid_t> threads;
  DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (folder == nullptr) return threads;
  while (const dirent* entry = readdir(folder)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid > 0 && !hasEnded(pid, static_cast<pid_t>(tid)))
      threads.push_back(static_cast<pid_t>(tid));
  }
  closedir(folder);
  std::sort(threads.begin(), threads.end());
  return threads;
}

// The threads of a process, held stopped for the life of the object.
class StoppedThreads {
 public:
  explicit StoppedThreads(pid_t pid) {
    const long deadline = nowMs() + kStopBoundMs;
    // Until a listing brings no thread that is not held yet: a thread may start another one
    // before it is stopped itself.
    for (bool added = true; added;) {
      added = false;
      for (const pid_t tid : listThreads(pid)) {
        if (known(tid)) continue;
        Tracee tracee{tid};
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) {
          tracee.seized = true;
          ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
          added = true;
        }
        tracees_.push_back(tracee);
      }
      for (Tracee& tracee : tracees_) {
        if (tracee.seized && !tracee.stopped && !tracee.gone) awaitStop(tracee, deadline);
      }
    }
  }

  ~StoppedThreads() {
    for (const Tracee& tracee : tracees_) {
      if (tracee.stopped && !tracee.gone) {
        ptrace(PTRACE_DETACH, tracee.tid, nullptr,
               reinterpret_cast<void*>(static_cast<intptr_t>(tracee.signal)));
      }
    }
  }

  StoppedThreads(const StoppedThreads&) = delete;
  StoppedThreads& operator=(const StoppedThreads&) = delete;

  // Every thread that has not ended, ascending, and whether it is held stopped.
  std::vector<std::pair<pid_t, bool>> threads() const {
    std::vector<std::pair<pid_t, bool>> threads;
    for (const Tracee& tracee : tracees_) {
      if (!tracee.gone) threads.emplace_back(tracee.tid, tracee.stopped);
    }
    std::sort(threads.begin(), threads.end());
    return threads;
  }

 private:
  struct Tracee {
    pid_t tid = 0;
    bool seized = false;
    bool stopped = false;
    bool gone = false;
    int signal = 0;  // a signal that stopped it on its way to the thread
  };

  bool known(pid_t tid) const {
    return std::any_of(tracees_.begin(), tracees_.end(),
                       [&](const Tracee& t) { return t.tid == tid; });
  }

  static void awaitStop(Tracee& tracee, long deadline) {
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(tracee.tid, &status, __WALL | WNOHANG);
      if (got == tracee.tid) {
        if (!WIFSTOPPED(status)) {
          tracee.gone = true;  // it ended meanwhile
          return;
        }
        if ((status >> 16) == 0) tracee.signal = WSTOPSIG(status);
        tracee.stopped = true;
        return;
      }
      if (got < 0 && errno != EINTR) {
        tracee.gone = true;
        return;
      }
      if (nowMs() >= deadline) return;
      timespec pause{0, 50 * 1000};
      nanosleep(&pause, nullptr);
    }
  }

  std::vector<Tracee> tracees_;
};

// --- The process's memory ------------------------------------------------------------------

bool readMemory(pid_t pid, uint64_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::string readString(pid_t pid, uint64_t address) {
  std::string text;
  constexpr uint64_t kPage = 4096;
  while (address != 0 && text.size() < PATH_MAX) {
    char chunk[kPage];
    const size_t length = static_cast<size_t>(kPage - address % kPage);
    if (!readMemory(pid, address, chunk, length)) break;
    const void* end = std::memchr(chunk, '\0', length);
    if (end != nullptr) return text.append(chunk, static_cast<const char*>(end) - chunk);
    text.append(chunk, length);
    address += length;
  }
  return text;
}

struct LinkEntry {
  std::string name;  // the loader's name; empty for the main program
  uint64_t dynamic;  // l_ld
};

// The loader's link map, found from the main program's dynamic section (DT_DEBUG).
std::vector<LinkEntry> readLinkMap(pid_t pid) {
  std::vector<LinkEntry> entries;
  const auto auxv = platform::readFile("/proc/" + std::to_string(pid) + "/auxv");
  if (!auxv) return entries;
  uint64_t phdr = 0, phnum = 0;
  for (size_t at = 0; at + 16 <= auxv->size(); at += 16) {
    uint64_t pair[2];
    std::memcpy(pair, auxv->data() + at, sizeof pair);
    if (pair[0] == AT_PHDR) phdr = pair[1];
    if (pair[0] == AT_PHNUM) phnum = pair[1];
  }
  if (phdr == 0 || phnum == 0 || phnum > 256) return entries;
  std::vector<Elf64_Phdr> headers(phnum);
  if (!readMemory(pid, phdr, headers.data(), headers.size() * sizeof(Elf64_Phdr))) return entries;
  uint64_t bias = 0, dynamic = 0, dynamicSize = 0;
  bool haveBias = false;
  for (const Elf64_Phdr& header : headers) {
    if (header.p_type == PT_PHDR) {
      bias = phdr - header.p_vaddr;
      haveBias = true;
    } else if (header.p_type == PT_DYNAMIC) {
      dynamic = header.p_vaddr;
      dynamicSize = header.p_memsz;
    }
  }
  if (!haveBias || dynamic == 0) return entries;
  uint64_t debug = 0;
  for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamicSize && at < 64 * 1024;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry{};
    if (!readMemory(pid, bias + dynamic + at, &entry, sizeof entry) || entry.d_tag == DT_NULL)
      break;
    if (entry.d_tag == DT_DEBUG) debug = entry.d_un.d_ptr;
  }
  r_debug loader{};
  if (debug == 0 || !readMemory(pid, debug, &loader, sizeof loader)) return entries;
  auto next = reinterpret_cast<uintptr_t>(loader.r_map);
  while (next != 0 && entries.size() < kMaxLinkMapEntries) {
    link_map map{};  // the public head of the loader's record
    if (!readMemory(pid, next, &map, sizeof map)) break;
    entries.push_back({readString(pid, reinterpret_cast<uintptr_t>(map.l_name)),
                       reinterpret_cast<uintptr_t>(map.l_ld)});
    next = reinterpret_cast<uintptr_t>(map.l_next);
  }
  return entries;
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file name with links resolved, which carries a shared object's full version.
std::string realFileName(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return fileNameOf(path);
  return fileNameOf(resolved);
}

// --- libdwfl -------------------------------------------------------------------------------

char* gDebuginfoPath = nullptr;  // the standard search path

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = &gDebuginfoPath,
};

struct DwflSession {
  Dwfl* dwfl = nullptr;
  explicit DwflSession(pid_t pid) {
    dwfl = dwfl_begin(&kCallbacks);
    if (dwfl == nullptr) return;
    if (dwfl_linux_proc_report(dwfl, pid) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
      dwfl_end(dwfl);
      dwfl = nullptr;
    }
  }
  ~DwflSession() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
  DwflSession(const DwflSession&) = delete;
  DwflSession& operator=(const DwflSession&) = delete;
};

struct Unwinding {
  std::vector<std::pair<uint64_t, bool>> frames;
  size_t limit;
};

int onFrame(Dwfl_Frame* state, void* argument) {
  auto* unwinding = static_cast<Unwinding*>(argument);
  Dwarf_Addr pc = 0;
  bool exact = false;
  if (!dwfl_frame_pc(state, &pc, &exact)) return DWARF_CB_ABORT;
  unwinding->frames.emplace_back(pc, exact);
  return unwinding->frames.size() >= unwinding->limit ? DWARF_CB_ABORT : DWARF_CB_OK;
}

void describeModule(Dwfl_Module* module, platform::LoadedImage& image) {
  Dwarf_Addr start = 0;
  dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  image.header = start;
  GElf_Addr bias = 0;
  if (Elf* elf = dwfl_module_getelf(module, &bias)) {
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) == 0) {
      for (size_t i = 0; i < count; ++i) {
        GElf_Phdr header;
        if (gelf_getphdr(elf, static_cast<int>(i), &header) != nullptr &&
            header.p_type == PT_LOAD && header.p_offset == 0) {
          image.header = bias + header.p_vaddr;
          break;
        }
      }
    }
  }
  const unsigned char* bits = nullptr;
  GElf_Addr where = 0;
  const int length = dwfl_module_build_id(module, &bits, &where);
  if (length > 0) {
    std::array<uint8_t, 16> id{};
    std::memcpy(id.data(), bits, std::min<size_t>(static_cast<size_t>(length), id.size()));
    image.buildId = id;
  }
  if (platform::isSharedObject(image.path)) {
    image.sourceVersion = platform::sourceVersionOfFileName(realFileName(image.path));
  }
}

// The images in loader order, and the name each libdwfl module goes by in frame lines.
void gatherImages(pid_t pid, Dwfl* dwfl, Capture& capture,
                  std::map<Dwfl_Module*, std::string>& names) {
  const std::string executable = platform::executablePathOf(pid).value_or("");
  for (const LinkEntry& entry : readLinkMap(pid)) {
    Dwfl_Module* module = dwfl_addrmodule(dwfl, entry.dynamic);
    if (module == nullptr) continue;
    platform::LoadedImage image;
    image.path = entry.name.empty() ? executable : entry.name;
    describeModule(module, image);
    names.emplace(module, fileNameOf(image.path));
    capture.images.push_back(std::move(image));
  }
  if (!capture.images.empty()) return;
  struct Modules {
    Capture& capture;
    std::map<Dwfl_Module*, std::string>& names;
  } modules{capture, names};
  dwfl_getmodules(
      dwfl,
      [](Dwfl_Module* module, void**, const char* name, Dwarf_Addr, void* argument) -> int {
        auto* into = static_cast<Modules*>(argument);
        GElf_Addr bias = 0;
        if (dwfl_module_getelf(module, &bias) == nullptr) return DWARF_CB_OK;  // not code
        platform::LoadedImage image;
        image.path = name != nullptr ? name : "";
        describeModule(module, image);
        into->names.emplace(module, fileNameOf(image.path));
        into->capture.images.push_back(std::move(image));
        return DWARF_CB_OK;
      },
      &modules, 0);
}

// The symbol as the loader names it (without the "@VERSION" of a versioned dynamic symbol),
// demangled where it is mangled.
std::string readableName(const char* symbol) {
  const std::string name(symbol, std::strcspn(symbol, "@"));
  if (name.compare(0, 2, "_Z") != 0) return name;
  char readable[4096];
  return platform::demangle(name.c_str(), readable, sizeof readable) ? std::string(readable) : name;
}

Frame nameFrame(Dwfl* dwfl, uint64_t pc, bool exact,
                const std::map<Dwfl_Module*, std::string>& names) {
  Frame frame;
  frame.pc = pc;
  frame.exact = exact;
  frame.offset = pc;
  // A return address may lie just past its call's function: look up the call itself.
  const uint64_t lookup = exact || pc == 0 ? pc : pc - 1;
  Dwfl_Module* module = dwfl_addrmodule(dwfl, lookup);
  if (module == nullptr) return frame;
  Dwarf_Addr start = 0;
  const char* moduleName =
      dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  const auto named = names.find(module);
  frame.image = named != names.end() ? named->second : fileNameOf(moduleName ? moduleName : "???");
  GElf_Off offset = 0;
  GElf_Sym symbol;
  if (const char* name =
          dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr)) {
    frame.symbol = readableName(name);
    frame.offset = offset + (pc - lookup);
  } else {
    frame.offset = pc - start;
  }
  if (Dwfl_Line* line = dwfl_module_getsrc(module, lookup)) {
    int number = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (file != nullptr && number > 0) {
      frame.file = fileNameOf(file);
      frame.line = number;
    }
  }
  return frame;
}

}  // namespace

Capture captureProcess(pid_t pid, size_t frameLimit) {
  Capture capture;
  StoppedThreads held(pid);
  DwflSession session(pid);
  std::map<Dwfl_Module*, std::string> names;
  if (session.dwfl != nullptr) gatherImages(pid, session.dwfl, capture, names);
  const bool attached =
      session.dwfl != nullptr && dwfl_linux_proc_attach(session.dwfl, pid, true) == 0;
  // Threads waiting in the same place share their frames: each address is named once.
  std::map<std::pair<uint64_t, bool>, Frame> named;
  for (const auto& [tid, stopped] : held.threads()) {
    ThreadTrace trace;
    trace.tid = tid;
    if (attached && stopped) {
      Unwinding unwinding{{}, frameLimit};
      dwfl_getthread_frames(session.dwfl, tid, onFrame, &unwinding);
      for (const auto& frame : unwinding.frames) {
        auto found = named.find(frame);
        if (found == named.end()) {
          found =
              named.emplace(frame, nameFrame(session.dwfl, frame.first, frame.second, names)).first;
        }
        trace.frames.push_back(found->second);
      }
    }
    capture.threads.push_back(std::move(trace));
  }
  return capture;
}

}  // namespace crashvault
