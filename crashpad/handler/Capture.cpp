// Threads are seized and interrupted all at once (PTRACE_SEIZE, PTRACE_INTERRUPT) before any is
// read, so the report shows one moment of the process. They are let go once their registers and
// stacks are read; libdwfl unwinds afterwards from what was read (and reads what lies outside
// it from the process while it is still there), its code and call-frame information from the
// files on disk. The stops are awaited together, each as it comes (one blocking wait bounded by a
// timer), not thread by thread. A thread that is not stopped within the bound (it sleeps
// uninterruptibly) is not read; it is let go when this program ends. A signal that arrives for
// a thread while it is held is given back to it when it is let go.
//
// The image list is the loader's own (its link map, read from the process's memory through
// DT_DEBUG), so names and order are those the process itself reports; header address, extent
// and build id come from libdwfl's module at each image's dynamic section. An image libdwfl does
// not know is left out. Without a readable link map (no DT_DEBUG) libdwfl's modules stand in.
//
// Debug files are found by build id under the standard path; a symbol server is asked only
// when DEBUGINFOD_URLS names one (libdwfl's standard search loads the debuginfod client, and
// its HTTP stack, whenever a local search fails).
#include "crashpad/handler/Capture.h"

#include <dirent.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <link.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "platform/images/Symbols.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"

namespace crashvault {
namespace {

constexpr long kStopBoundMs = 3000;
constexpr size_t kMaxLinkMapEntries = 8192;
constexpr size_t kXstateLimit = 64 * 1024;

long nowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

long nowMs() { return nowUs() / 1000; }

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

// The process's thread ids, ascending.
std::vector<pid_t> listThreads(pid_t pid) {
  std::vector<pid_t> threads;
  DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (folder == nullptr) return threads;
  while (const dirent* entry = readdir(folder)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid > 0) threads.push_back(static_cast<pid_t>(tid));
  }
  closedir(folder);
  std::sort(threads.begin(), threads.end());
  return threads;
}

// The alarm only interrupts the wait for stops.
void onAlarm(int) {}

// A one-shot timer that interrupts a blocking wait at the deadline, for the life of the object.
class WaitBound {
 public:
  explicit WaitBound(long deadlineMs) {
    struct sigaction action {};
    action.sa_handler = onAlarm;  // no SA_RESTART: the wait returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
    const long left = std::max(1L, deadlineMs - nowMs());
    itimerval timer{};
    timer.it_value.tv_sec = left / 1000;
    timer.it_value.tv_usec = (left % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~WaitBound() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  struct sigaction previous_ {};
};

// The threads of a process, held stopped until release(). `onStop` is called for each thread as
// it stops, so reading one goes on while others are still on their way to their stop.
class StoppedThreads {
 public:
  StoppedThreads(pid_t pid, std::function<void(pid_t)> onStop) : onStop_(std::move(onStop)) {
    const long deadline = nowMs() + kStopBoundMs;
    // Until a listing brings no thread that is not held yet: a thread may start another one
    // before it is stopped itself.
    for (bool added = true; added && nowMs() < deadline;) {
      added = false;
      for (const pid_t tid : listThreads(pid)) {
        if (known(tid)) continue;
        Tracee tracee{tid};
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) {
          tracee.seized = true;
          ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
          added = true;
        } else if (hasEnded(pid, tid)) {
          continue;
        }
        tracees_.push_back(tracee);
      }
      if (added) awaitStops(deadline);
    }
    std::sort(tracees_.begin(), tracees_.end(),
              [](const Tracee& a, const Tracee& b) { return a.tid < b.tid; });
  }

  ~StoppedThreads() { release(); }

  StoppedThreads(const StoppedThreads&) = delete;
  StoppedThreads& operator=(const StoppedThreads&) = delete;

  // Lets every held thread go, with the signal that stopped it, if any.
  void release() {
    for (Tracee& tracee : tracees_) {
      if (tracee.stopped && !tracee.gone) {
        ptrace(PTRACE_DETACH, tracee.tid, nullptr,
               reinterpret_cast<void*>(static_cast<intptr_t>(tracee.signal)));
        tracee.stopped = false;
        tracee.gone = true;
      }
    }
  }

  // Every thread that has not ended, ascending, and whether it is held stopped.
  std::vector<std::pair<pid_t, bool>> threads() const {
    std::vector<std::pair<pid_t, bool>> threads;
    for (const Tracee& tracee : tracees_) {
      if (!tracee.gone) threads.emplace_back(tracee.tid, tracee.stopped);
    }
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

  // Takes the stops (or ends) of the seized threads not stopped yet, until all are in or the
  // deadline has passed. Each is awaited by its own id: all were interrupted together, so the
  // waits add up to the slowest stop, and a wait for one id costs the kernel no walk over every
  // tracee as a wait for any would.
  void awaitStops(long deadline) {
    const WaitBound bound(deadline);
    for (Tracee& tracee : tracees_) {
      if (!tracee.seized || tracee.stopped || tracee.gone) continue;
      int status = 0;
      pid_t got;
      while ((got = waitpid(tracee.tid, &status, __WALL)) < 0 && errno == EINTR &&
             nowMs() < deadline) {
      }
      if (got < 0) {
        if (errno == EINTR) return;  // the deadline: the rest stays not stopped
        tracee.gone = true;
        continue;
      }
      if (!WIFSTOPPED(status)) {
        tracee.gone = true;  // it ended meanwhile
        continue;
      }
      if ((status >> 16) == 0) tracee.signal = WSTOPSIG(status);
      tracee.stopped = true;
      if (onStop_) onStop_(tracee.tid);
    }
  }

  std::function<void(pid_t)> onStop_;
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

// A mapping of /proc/<pid>/maps.
struct Mapping {
  uint64_t start = 0, end = 0;
};

std::vector<Mapping> readMappings(pid_t pid) {
  std::vector<Mapping> mappings;
  const auto maps = platform::readFile("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return mappings;
  const char* at = maps->c_str();
  while (*at != '\0') {
    char* end = nullptr;
    Mapping mapping;
    mapping.start = std::strtoull(at, &end, 16);
    if (end != nullptr && *end == '-') mapping.end = std::strtoull(end + 1, &end, 16);
    if (mapping.end > mapping.start) mappings.push_back(mapping);
    const char* next = std::strchr(at, '\n');
    if (next == nullptr) break;
    at = next + 1;
  }
  return mappings;  // ascending, as the kernel lists them
}

// Where a stack is read from: `sp` less the red zone to the end of the mapping that holds sp, at
// most `limit`, with room for its bytes; nothing when no mapping holds sp.
Memory stackRange(const std::vector<Mapping>& mappings, uint64_t sp, size_t limit = kStackLimit) {
  Memory stack;
  const auto holder = std::upper_bound(mappings.begin(), mappings.end(), sp,
                                       [](uint64_t at, const Mapping& m) { return at < m.start; });
  if (holder == mappings.begin() || sp >= std::prev(holder)->end) return stack;
  const Mapping& mapping = *std::prev(holder);
  stack.start = sp - mapping.start >= kRedZone ? sp - kRedZone : mapping.start;
  const uint64_t end = std::min(mapping.end, stack.start + limit);
  stack.bytes.resize(end - stack.start);
  return stack;
}

// The stack of stackRange, as much of it as can be read.
Memory readStack(pid_t pid, const std::vector<Mapping>& mappings, uint64_t sp,
                 size_t limit = kStackLimit) {
  Memory stack = stackRange(mappings, sp, limit);
  if (stack.bytes.empty()) return stack;
  iovec local{stack.bytes.data(), stack.bytes.size()};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(stack.start)), stack.bytes.size()};
  const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  stack.bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return stack;
}

// Every held thread's stack, as readStack reads each, in one process_vm_readv for up to IOV_MAX
// stacks. The kernel stops a vector read at the first byte it cannot read: that stack keeps what
// came, and the read goes on from the next one.
void readStacks(pid_t pid, std::vector<Mapping>& mappings, std::map<pid_t, ThreadState>& states) {
  std::vector<Memory*> stacks;
  bool mappingsRenewed = false;
  for (auto& [tid, state] : states) {
    if (!state.haveRegisters) continue;
    state.stack = stackRange(mappings, state.registers.rsp);
    if (state.stack.bytes.empty() && !mappingsRenewed) {
      // A thread started after the mappings were read has its stack in a new one.
      mappings = readMappings(pid);
      mappingsRenewed = true;
      state.stack = stackRange(mappings, state.registers.rsp);
    }
    if (!state.stack.bytes.empty()) stacks.push_back(&state.stack);
  }
  std::vector<iovec> local, remote;
  for (size_t from = 0; from < stacks.size();) {
    const size_t count = std::min<size_t>(stacks.size() - from, IOV_MAX);
    local.clear();
    remote.clear();
    for (size_t i = from; i < from + count; ++i) {
      local.push_back({stacks[i]->bytes.data(), stacks[i]->bytes.size()});
      remote.push_back({reinterpret_cast<void*>(static_cast<uintptr_t>(stacks[i]->start)),
                        stacks[i]->bytes.size()});
    }
    const ssize_t got = process_vm_readv(pid, local.data(), count, remote.data(), count, 0);
    size_t left = got > 0 ? static_cast<size_t>(got) : 0;
    size_t i = from;
    for (; i < from + count && left >= stacks[i]->bytes.size(); ++i)
      left -= stacks[i]->bytes.size();
    if (i == from + count) {
      from = i;
      continue;
    }
    stacks[i]->bytes.resize(left);  // where the kernel stopped
    from = i + 1;
  }
}

void readRegisters(pid_t tid, ThreadState& state) {
  iovec general{&state.registers, sizeof state.registers};
  state.haveRegisters = ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &general) == 0;
  iovec fp{&state.fpRegisters, sizeof state.fpRegisters};
  state.haveFpRegisters = ptrace(PTRACE_GETREGSET, tid, NT_FPREGSET, &fp) == 0;
  // One buffer for all threads: the kernel says how much of it a thread's state takes.
  static std::vector<uint8_t> buffer(kXstateLimit);
  iovec extended{buffer.data(), buffer.size()};
  if (ptrace(PTRACE_GETREGSET, tid, NT_X86_XSTATE, &extended) == 0)
    state.xstate.assign(buffer.begin(), buffer.begin() + extended.iov_len);
}

// The fault handler's ucontext_t, the floating-point state it points to and the stack at the
// fault.
void readFaultState(pid_t pid, uint64_t address, const std::vector<Mapping>& mappings,
                    FaultState& fault) {
  if (address == 0 || !readMemory(pid, address, &fault.context, sizeof fault.context)) return;
  fault.haveContext = true;
#if defined(__x86_64__)
  const auto fpregs = reinterpret_cast<uintptr_t>(fault.context.uc_mcontext.fpregs);
  _libc_fpstate legacy{};
  if (fpregs != 0 && readMemory(pid, fpregs, &legacy, sizeof legacy)) {
    // The kernel marks an xsave extension behind the fxsave area in its reserved words.
    size_t size = sizeof legacy;
    uint32_t software[12];
    std::memcpy(software, reinterpret_cast<const char*>(&legacy) + 464, sizeof software);
    constexpr uint32_t kXstateMagic1 = 0x46505853;
    if (software[0] == kXstateMagic1 && software[1] > sizeof legacy && software[1] <= kXstateLimit)
      size = software[1];
    fault.fpState.resize(size);
    if (!readMemory(pid, fpregs, fault.fpState.data(), size)) {
      fault.fpState.assign(reinterpret_cast<const uint8_t*>(&legacy),
                           reinterpret_cast<const uint8_t*>(&legacy) + sizeof legacy);
    }
  }
  fault.stack =
      readStack(pid, mappings, static_cast<uint64_t>(fault.context.uc_mcontext.gregs[REG_RSP]),
                kFaultStackLimit);
#else
  (void)mappings;
#endif
}

// --- libdwfl -------------------------------------------------------------------------------

char* gDebuginfoPath = nullptr;  // the standard search path

// Local debug files only, unless a symbol server is configured.
int findDebuginfo(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base,
                  const char* file, const char* debuglink, GElf_Word crc, char** found) {
  if (symbolServerConfigured()) {
    return dwfl_standard_find_debuginfo(module, userdata, name, base, file, debuglink, crc, found);
  }
  return dwfl_build_id_find_debuginfo(module, userdata, name, base, file, debuglink, crc, found);
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = findDebuginfo,
    .section_address = nullptr,
    .debuginfo_path = &gDebuginfoPath,
};

struct Unwinding {
  std::vector<Frame>* frames;
  size_t limit;
};

int onFrame(Dwfl_Frame* state, void* argument) {
  auto* unwinding = static_cast<Unwinding*>(argument);
  Dwarf_Addr pc = 0;
  bool exact = false;
  if (!dwfl_frame_pc(state, &pc, &exact)) return DWARF_CB_ABORT;
  Frame frame;
  frame.pc = pc;
  frame.exact = exact;
  unwinding->frames->push_back(frame);
  return unwinding->frames->size() >= unwinding->limit ? DWARF_CB_ABORT : DWARF_CB_OK;
}

void describeModule(Dwfl_Module* module, platform::LoadedImage& image, ImageExtent& extent) {
  Dwarf_Addr start = 0;
  dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  image.header = start;
  GElf_Addr bias = 0;
  if (Elf* elf = dwfl_module_getelf(module, &bias)) {
    size_t count = 0;
    uint64_t lowest = UINT64_MAX, highest = 0;
    bool haveHeader = false;
    if (elf_getphdrnum(elf, &count) == 0) {
      for (size_t i = 0; i < count; ++i) {
        GElf_Phdr header;
        if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr || header.p_type != PT_LOAD)
          continue;
        if (header.p_offset == 0 && !haveHeader) {
          image.header = bias + header.p_vaddr;
          haveHeader = true;
        }
        lowest = std::min<uint64_t>(lowest, header.p_vaddr);
        highest = std::max<uint64_t>(highest, header.p_vaddr + header.p_memsz);
      }
    }
    if (highest > lowest) {
      const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
      extent.size = (highest + page - 1) / page * page - lowest / page * page;
    }
  }
  const unsigned char* bits = nullptr;
  GElf_Addr where = 0;
  const int length = dwfl_module_build_id(module, &bits, &where);
  if (length > 0) {
    std::array<uint8_t, 16> id{};
    std::memcpy(id.data(), bits, std::min<size_t>(static_cast<size_t>(length), id.size()));
    image.buildId = id;
    extent.buildId.assign(bits, bits + length);
  }
  if (platform::isSharedObject(image.path)) {
    image.sourceVersion = platform::sourceVersionOfFileName(realFileName(image.path));
  }
}

// Reports the process's mapped files to libdwfl as dwfl_linux_proc_report does, less each
// file's lone whole-file mappings: the process's symbol index maps the files it reads, and
// libdwfl takes such a mapping that lies right beside the file's loaded image as part of it,
// which moves the image's start. The vDSO is reported under the name libdwfl's own reader knows.
int reportMappedFiles(Dwfl* dwfl, pid_t pid) {
  const auto maps = platform::readFile("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return -1;
  struct Line {
    std::string text, path;
    uint64_t start = 0, end = 0, offset = 0;
  };
  std::vector<Line> lines;
  size_t at = 0;
  while (at < maps->size()) {
    size_t next = maps->find('\n', at);
    if (next == std::string::npos) next = maps->size();
    Line line;
    line.text = maps->substr(at, next - at);
    at = next + 1;
    char perms[8] = {}, device[16] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    int consumed = 0;
    if (std::sscanf(line.text.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &start, &end, perms,
                    &offset, device, &inode, &consumed) < 6)
      continue;
    line.start = start;
    line.end = end;
    line.offset = offset;
    if (consumed > 0 && static_cast<size_t>(consumed) <= line.text.size())
      line.path = line.text.substr(static_cast<size_t>(consumed));
    lines.push_back(std::move(line));
  }
  std::string kept;
  uint64_t vdsoStart = 0, vdsoEnd = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.path == "[vdso]") {
      vdsoStart = line.start;
      vdsoEnd = line.end;
    }
    if (!line.path.empty() && line.path[0] == '/' && line.offset == 0) {
      // Loaded, a file's first mapping is followed by the rest of its image, at later offsets.
      const Line* after = nullptr;
      bool loadedElsewhere = false;
      for (size_t j = 0; j < lines.size(); ++j) {
        if (j == i || lines[j].path != line.path) continue;
        if (lines[j].offset != 0) loadedElsewhere = true;
        if (j > i && after == nullptr) after = &lines[j];
      }
      if (loadedElsewhere && (after == nullptr || after->offset == 0)) continue;
    }
    kept += line.text + "\n";
  }
  FILE* stream = fmemopen(kept.data(), kept.size(), "r");
  if (stream == nullptr) return -1;
  const int result = dwfl_linux_proc_maps_report(dwfl, stream);
  std::fclose(stream);
  if (result == 0 && vdsoEnd > vdsoStart) {
    const std::string name = "[vdso: " + std::to_string(pid) + "]";
    dwfl_report_module(dwfl, name.c_str(), vdsoStart, vdsoEnd);
  }
  return result;
}

// The images in loader order, and the name each libdwfl module goes by in frame lines, from
// the link map read before; needs the process no longer (the modules' files are on disk).
void gatherImages(const std::vector<LinkEntry>& linkMap, const std::string& executable, Dwfl* dwfl,
                  Capture& capture, std::map<Dwfl_Module*, std::string>& names) {
  for (const LinkEntry& entry : linkMap) {
    Dwfl_Module* module = dwfl_addrmodule(dwfl, entry.dynamic);
    if (module == nullptr) continue;
    platform::LoadedImage image;
    ImageExtent extent;
    image.path = entry.name.empty() ? executable : entry.name;
    describeModule(module, image, extent);
    names.emplace(module, fileNameOf(image.path));
    capture.images.push_back(std::move(image));
    capture.extents.push_back(std::move(extent));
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
        ImageExtent extent;
        image.path = name != nullptr ? name : "";
        describeModule(module, image, extent);
        into->names.emplace(module, fileNameOf(image.path));
        into->capture.images.push_back(std::move(image));
        into->capture.extents.push_back(std::move(extent));
        return DWARF_CB_OK;
      },
      &modules, 0);
}

// The modules whose file only the living process holds (the vDSO, files deleted since they
// were mapped) are read now.
void readModulesInMemory(Dwfl* dwfl) {
  dwfl_getmodules(
      dwfl,
      [](Dwfl_Module* module, void**, const char* name, Dwarf_Addr, void*) -> int {
        const bool inMemory = name == nullptr || name[0] == '[' ||
                              std::strstr(name, " (deleted)") != nullptr ||
                              std::strncmp(name, "linux-vdso", 10) == 0;
        GElf_Addr bias = 0;
        if (inMemory) (void)dwfl_module_getelf(module, &bias);
        return DWARF_CB_OK;
      },
      nullptr, 0);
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

// --- Unwinding from what was read --------------------------------------------------------------

// x86-64's DWARF registers 0 to 16: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15 and the
// return address column, which holds the pc of the innermost frame.
using DwarfRegisters = std::array<Dwarf_Word, 17>;

DwarfRegisters dwarfRegisters(const user_regs_struct& r) {
  return {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
          r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
}

DwarfRegisters dwarfRegisters(const ucontext_t& context) {
  const greg_t* g = context.uc_mcontext.gregs;
  const auto at = [g](int index) { return static_cast<Dwarf_Word>(g[index]); };
  return {at(REG_RAX), at(REG_RDX), at(REG_RCX), at(REG_RBX), at(REG_RSI), at(REG_RDI),
          at(REG_RBP), at(REG_RSP), at(REG_R8),  at(REG_R9),  at(REG_R10), at(REG_R11),
          at(REG_R12), at(REG_R13), at(REG_R14), at(REG_R15), at(REG_RIP)};
}

// A thread libdwfl unwinds, from the registers it starts at.
struct Unwindable {
  pid_t tid = 0;
  DwarfRegisters registers{};
};

// libdwfl's view of the threads: their registers and the memory read while they were stopped;
// memory outside it is read from the process while it is still there.
struct ReadState {
  pid_t pid = 0;
  std::vector<Unwindable> threads;
  std::vector<const Memory*> blocks;  // ascending start
  size_t next = 0;                    // the thread next_thread gives next
};

pid_t nextThread(Dwfl*, void* argument, void** threadArgument) {
  auto* state = static_cast<ReadState*>(argument);
  if (state->next >= state->threads.size()) return 0;
  Unwindable& thread = state->threads[state->next++];
  *threadArgument = &thread;
  return thread.tid;
}

bool getThread(Dwfl*, pid_t tid, void* argument, void** threadArgument) {
  auto* state = static_cast<ReadState*>(argument);
  for (Unwindable& thread : state->threads) {
    if (thread.tid == tid) {
      *threadArgument = &thread;
      return true;
    }
  }
  return false;
}

bool readWord(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* argument) {
  auto* state = static_cast<ReadState*>(argument);
  auto after = std::upper_bound(state->blocks.begin(), state->blocks.end(), address,
                                [](Dwarf_Addr at, const Memory* m) { return at < m->start; });
  // Blocks may overlap (a thread's stack and the crashed thread's at the fault): look at each
  // that starts at or below the address.
  while (after != state->blocks.begin()) {
    const Memory* block = *--after;
    if (address - block->start + sizeof *result <= block->bytes.size()) {
      std::memcpy(result, block->bytes.data() + (address - block->start), sizeof *result);
      return true;
    }
  }
  return readMemory(state->pid, address, result, sizeof *result);
}

bool setInitialRegisters(Dwfl_Thread* thread, void* argument) {
  const DwarfRegisters& registers = static_cast<const Unwindable*>(argument)->registers;
  return dwfl_thread_state_registers(thread, 0, registers.size(), registers.data());
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    .next_thread = nextThread,
    .get_thread = getThread,
    .memory_read = readWord,
    .set_initial_registers = setInitialRegisters,
    .detach = nullptr,
    .thread_detach = nullptr,
};

}  // namespace

bool symbolServerConfigured() {
  const char* urls = std::getenv("DEBUGINFOD_URLS");
  return urls != nullptr && urls[strspn(urls, " \t")] != '\0';
}

struct ProcessCapture::Session {
  Dwfl* dwfl = nullptr;
  std::map<Dwfl_Module*, std::string> names;
  std::vector<LinkEntry> linkMap;
  std::string executable;
  bool imagesGathered = false;
  bool unwound = false;
  size_t frameLimit = 0;
  pid_t crashed = 0;
  ReadState read;
  ~Session() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

ProcessCapture::ProcessCapture(pid_t pid, size_t frameLimit, pid_t crashed, uint64_t faultContext,
                               const std::function<void(const Capture&)>& whileHeld,
                               const std::function<void()>& besideStop)
    : session_(std::make_unique<Session>()) {
  long mark = nowUs();
  const auto lap = [&mark](long& into) {
    const long now = nowUs();
    into = now - mark;
    mark = now;
  };
  // What only needs the process alive (its mappings, the loader's list, the modules held in its
  // memory) is read beside the stop, on a thread of its own; the stop and the reading of the
  // threads stay on this one, their tracer.
  long imagesUs = 0;
  std::thread beside;
  if (besideStop) beside = std::thread(besideStop);
  std::thread images([this, pid, &imagesUs] {
    const long begin = nowUs();
    Dwfl* dwfl = dwfl_begin(&kCallbacks);
    if (dwfl != nullptr &&
        (reportMappedFiles(dwfl, pid) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0)) {
      dwfl_end(dwfl);
      dwfl = nullptr;
    }
    session_->dwfl = dwfl;
    if (dwfl != nullptr) {
      session_->linkMap = readLinkMap(pid);
      session_->executable = platform::executablePathOf(pid).value_or("");
      readModulesInMemory(dwfl);
    }
    imagesUs = nowUs() - begin;
  });
  std::vector<Mapping> mappings = readMappings(pid);
  std::map<pid_t, ThreadState> states;
  long readUs = 0;
  StoppedThreads held(pid, [&](pid_t tid) {
    const long begin = nowUs();
    ThreadState& state = states[tid];
    readRegisters(tid, state);
    readUs += nowUs() - begin;
  });
  // The stacks once every thread is held, in one vector read.
  const long stacksBegin = nowUs();
  readStacks(pid, mappings, states);
  readUs += nowUs() - stacksBegin;
  lap(times_.stop);
  for (const auto& [tid, stopped] : held.threads()) {
    ThreadTrace trace;
    trace.tid = tid;
    trace.stopped = stopped;
    if (stopped) trace.state = std::move(states[tid]);
    capture_.threads.push_back(std::move(trace));
  }
  if (crashed != 0) readFaultState(pid, faultContext, mappings, capture_.fault);
  lap(times_.read);
  // The reading of the threads happened within the stop.
  times_.stop -= readUs;
  times_.read += readUs;
  images.join();
  if (beside.joinable()) beside.join();
  Dwfl* dwfl = session_->dwfl;
  times_.images = imagesUs;  // beside the stop and the reading; the wait for it:
  lap(times_.imagesWait);
  capture_.attached =
      dwfl != nullptr && std::any_of(capture_.threads.begin(), capture_.threads.end(),
                                     [](const ThreadTrace& t) { return t.state.haveRegisters; });
  if (whileHeld) whileHeld(capture_);
  lap(times_.whileHeld);
  held.release();
  lap(times_.release);
  session_->frameLimit = frameLimit;
  session_->crashed = crashed;
  session_->read.pid = pid;
}

void ProcessCapture::unwind() {
  if (session_->unwound || !capture_.attached) return;
  session_->unwound = true;
  const long start = nowUs();
  ReadState& state = session_->read;
  for (const ThreadTrace& trace : capture_.threads) {
    if (!trace.state.stack.bytes.empty()) state.blocks.push_back(&trace.state.stack);
    if (!trace.stopped || !trace.state.haveRegisters) continue;
    // The crashed thread is held inside its fault handler: it is unwound from the context the
    // signal interrupted, so its frames begin where it was, whatever the handler waits in.
    const bool fromFault = trace.tid == session_->crashed && capture_.fault.haveContext;
    state.threads.push_back({trace.tid, fromFault ? dwarfRegisters(capture_.fault.context)
                                                  : dwarfRegisters(trace.state.registers)});
  }
  if (!capture_.fault.stack.bytes.empty()) state.blocks.push_back(&capture_.fault.stack);
  std::stable_sort(state.blocks.begin(), state.blocks.end(),
                   [](const Memory* a, const Memory* b) { return a->start < b->start; });
  if (dwfl_attach_state(session_->dwfl, nullptr, state.pid, &kThreadCallbacks, &state)) {
    for (ThreadTrace& trace : capture_.threads) {
      if (!trace.stopped || !trace.state.haveRegisters) continue;
      Unwinding unwinding{&trace.frames, session_->frameLimit};
      dwfl_getthread_frames(session_->dwfl, trace.tid, onFrame, &unwinding);
    }
  }
  times_.unwind = nowUs() - start;
}

ProcessCapture::~ProcessCapture() = default;

void ProcessCapture::gatherImages() {
  if (session_->dwfl == nullptr || session_->imagesGathered) return;
  session_->imagesGathered = true;
  crashvault::gatherImages(session_->linkMap, session_->executable, session_->dwfl, capture_,
                           session_->names);
}

void ProcessCapture::nameFrames() {
  if (session_->dwfl == nullptr) return;
  unwind();
  gatherImages();  // frame lines use the images' names
  // Threads waiting in the same place share their frames: each address is named once.
  std::map<std::pair<uint64_t, bool>, Frame> named;
  for (ThreadTrace& trace : capture_.threads) {
    for (Frame& frame : trace.frames) {
      const std::pair<uint64_t, bool> key{frame.pc, frame.exact};
      auto found = named.find(key);
      if (found == named.end()) {
        found =
            named.emplace(key, nameFrame(session_->dwfl, frame.pc, frame.exact, session_->names))
                .first;
      }
      frame = found->second;
    }
  }
}

Capture captureProcess(pid_t pid, size_t frameLimit) {
  ProcessCapture capture(pid, frameLimit);
  capture.nameFrames();
  return std::move(capture.capture());
}

}  // namespace crashvault
