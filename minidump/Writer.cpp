// The file is written front to back through one buffer of the scratch memory: each thread's
// context and stack, each module's name and CodeView record, then the lists that point at them
// (their entries gathered meanwhile in tables of the scratch memory), the directory last, and the
// header into the room left for it at the start. The process's memory is read with
// process_vm_readv(2), which answers a short count instead of faulting at an unmapped page, so a
// torn pointer or a stack that ends early costs only what could not be read; reading the own
// process this way is always allowed.
#include "minidump/Writer.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/images/Elf.h"
#include "platform/text/Decimal.h"
#include "platform/text/Utf8.h"

namespace minidump {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;
constexpr size_t kMaxStreams = 16;
// Link map entries beyond the modules the caller names (the loader's own, the vDSO).
constexpr size_t kExtraLinkMaps = 16;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxBuildIdBytes = 64;
constexpr size_t kMaxProgramHeaders = 64;
constexpr size_t kMaxNoteBytes = 2048;
// The file's offsets are 32 bits; a dump never comes near this.
constexpr uint64_t kMaxFileBytes = 0xF0000000u;

// Context: threads stopped.
size_t alignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Context: threads stopped.
size_t readProcess(pid_t pid, uint64_t address, void* out, size_t size) {
  if (size == 0 || address == 0) return 0;
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

// Context: threads stopped.
bool readWhole(pid_t pid, uint64_t address, void* out, size_t size) {
  return readProcess(pid, address, out, size) == size;
}

// Context: threads stopped.
bool writeAll(int fd, uint64_t offset, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    offset += static_cast<uint64_t>(written);
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The file, written in order through a fixed buffer. Once a write fails every later call does
// nothing and `ok()` stays false.
class Output {
 public:
  // Context: threads stopped.
  Output(int fd, uint8_t* buffer, size_t capacity)
      : fd_(fd), buffer_(buffer), capacity_(capacity) {}

  // Context: threads stopped.
  uint32_t offset() const { return static_cast<uint32_t>(flushed_ + used_); }
  // Context: threads stopped.
  bool ok() const { return ok_; }

  // Context: threads stopped.
  void append(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (ok_ && size > 0) {
      size_t available = 0;
      uint8_t* at = room(available);
      if (at == nullptr) return;
      const size_t part = std::min(available, size);
      std::memcpy(at, bytes, part);
      commit(part);
      bytes += part;
      size -= part;
    }
  }

  // Context: threads stopped.
  void zeros(size_t size) {
    while (ok_ && size > 0) {
      size_t available = 0;
      uint8_t* at = room(available);
      if (at == nullptr) return;
      const size_t part = std::min(available, size);
      std::memset(at, 0, part);
      commit(part);
      size -= part;
    }
  }

  // Context: threads stopped.
  void align(size_t alignment) { zeros(alignUp(offset(), alignment) - offset()); }

  // Free room at the buffer's end (flushing first when it is full), for reading into directly;
  // null once the output failed or the file would outgrow its 32-bit offsets.
  // Context: threads stopped.
  uint8_t* room(size_t& available) {
    if (!ok_) return nullptr;
    if (used_ == capacity_ && !flush()) return nullptr;
    if (flushed_ + used_ >= kMaxFileBytes) {
      ok_ = false;
      return nullptr;
    }
    available = std::min<uint64_t>(capacity_ - used_, kMaxFileBytes - (flushed_ + used_));
    return buffer_ + used_;
  }

  // Context: threads stopped.
  void commit(size_t size) { used_ += size; }

  // Context: threads stopped.
  bool flush() {
    if (ok_ && used_ > 0) ok_ = writeAll(fd_, flushed_, buffer_, used_);
    flushed_ += used_;
    used_ = 0;
    return ok_;
  }

  // Writes at an offset already flushed (the header's room).
  // Context: threads stopped.
  bool writeAt(uint64_t offset, const void* data, size_t size) {
    if (ok_) ok_ = writeAll(fd_, offset, static_cast<const uint8_t*>(data), size);
    return ok_;
  }

 private:
  int fd_;
  uint8_t* buffer_;
  size_t capacity_;
  size_t used_ = 0;
  uint64_t flushed_ = 0;
  bool ok_ = true;
};

// Appends up to `size` bytes of the process's memory from `address`, stopping at the first byte
// that cannot be read; returns how many were appended.
// Context: threads stopped.
size_t appendMemory(Output& out, pid_t pid, uint64_t address, size_t size) {
  size_t appended = 0;
  while (appended < size) {
    size_t available = 0;
    uint8_t* at = out.room(available);
    if (at == nullptr) break;
    const size_t want = std::min(available, size - appended);
    const size_t got = readProcess(pid, address + appended, at, want);
    out.commit(got);
    appended += got;
    if (got < want) break;
  }
  return appended;
}

// Appends a file whole (a /proc file's length is known only once it is read); returns its length.
// Context: threads stopped.
size_t appendFile(Output& out, const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  size_t total = 0;
  for (;;) {
    size_t available = 0;
    uint8_t* at = out.room(available);
    if (at == nullptr) break;
    const ssize_t got = read(fd, at, available);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.commit(static_cast<size_t>(got));
    total += static_cast<size_t>(got);
  }
  close(fd);
  return total;
}

// Context: threads stopped.
size_t utf16Units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// Appends `text` (UTF-8; an ill-formed part becomes U+FFFD) as a minidump string: its length in
// bytes, the UTF-16LE text and a terminating 0. Returns its offset.
// Context: threads stopped.
uint32_t appendString(Output& out, const char* text, size_t length) {
  out.align(4);
  const uint32_t rva = out.offset();
  uint32_t units = 0;
  for (size_t at = 0, used = 0; at < length; at += used) {
    units += static_cast<uint32_t>(utf16Units(platform::decodeUtf8(text + at, length - at, used)));
  }
  const uint32_t bytes = units * 2;
  out.append(&bytes, sizeof bytes);
  uint16_t chunk[256];
  size_t filled = 0;
  for (size_t at = 0, used = 0; at < length; at += used) {
    const char32_t c = platform::decodeUtf8(text + at, length - at, used);
    if (filled + 2 > std::size(chunk)) {
      out.append(chunk, filled * 2);
      filled = 0;
    }
    if (c >= 0x10000) {
      chunk[filled++] = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
      chunk[filled++] = static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      chunk[filled++] = static_cast<uint16_t>(c);
    }
  }
  chunk[filled++] = 0;
  out.append(chunk, filled * 2);
  return rva;
}

// "/proc/<pid>/<name>" into `path`.
// Context: threads stopped.
void procPath(char (&path)[64], pid_t pid, const char* name) {
  size_t at = 0;
  std::memcpy(path, "/proc/", 6);
  at = 6;
  platform::putDecimal(path, at, static_cast<unsigned long long>(pid));
  path[at++] = '/';
  const size_t length = std::min(std::strlen(name), sizeof path - at - 1);
  std::memcpy(path + at, name, length);
  path[at + length] = '\0';
}

// Where the main thread's frames end: the kernel's start of the stack (field 28 of
// /proc/<pid>/stat), above which lie the arguments, the environment and the auxiliary vector.
// 0 when it cannot be read.
// Context: threads stopped.
uint64_t startOfStack(pid_t pid) {
  char path[64];
  procPath(path, pid, "stat");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t length;
  do {
    length = read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  close(fd);
  if (length <= 0) return 0;
  // The name in parentheses may hold anything: fields are counted after its last ')'.
  const char* at = nullptr;
  for (ssize_t i = length - 1; i >= 0; --i) {
    if (text[i] == ')') {
      at = text + i + 1;
      break;
    }
  }
  if (at == nullptr) return 0;
  const char* end = text + length;
  int field = 2;  // the name's
  while (at < end && field < 28) {
    if (*at++ == ' ') ++field;
  }
  uint64_t value = 0;
  while (at < end && *at >= '0' && *at <= '9')
    value = value * 10 + static_cast<uint64_t>(*at++ - '0');
  return field == 28 ? value : 0;
}

// The memory list's entries, none overlapping another (readers refuse a list with overlaps).
struct MemoryTable {
  MemoryDescriptor* entries;
  size_t capacity;
  size_t count = 0;

  // Context: threads stopped.
  void add(uint64_t start, uint32_t size, uint32_t rva) {
    if (size == 0 || count == capacity) return;
    for (size_t i = 0; i < count; ++i) {
      const MemoryDescriptor& other = entries[i];
      if (start < other.start + other.memory.size && other.start < start + size) return;
    }
    entries[count++] = {start, {size, rva}};
  }
};

struct Directories {
  Directory entries[kMaxStreams];
  size_t count = 0;
  // Context: threads stopped.
  void add(uint32_t type, uint32_t rva, uint32_t size) {
    if (count < kMaxStreams) entries[count++] = {type, {size, rva}};
  }
};

// The stack of one thread appended, from its stack pointer less the red zone up to the first of:
// its end of the stack (the main thread's start of stack, another thread's control block), the
// bound, the first byte that cannot be read.
// Context: threads stopped.
MemoryDescriptor appendStack(Output& out, pid_t pid, const ThreadState& thread,
                             const ContextAmd64& context, uint64_t mainStackStart) {
  MemoryDescriptor stack{context.rsp, {0, 0}};
  const uint64_t sp = context.rsp;
  if ((context.flags & kContextControl) != kContextControl || sp < kRedZoneBytes) return stack;
  uint64_t end = sp + kMaxStackBytes;
  const uint64_t top =
      thread.tid == static_cast<uint32_t>(pid) ? mainStackStart : thread.threadPointer;
  if (top > sp) end = std::min(end, top);
  out.align(16);
  const uint32_t rva = out.offset();
  uint64_t start = sp - kRedZoneBytes;
  size_t got = 0;
  const uint64_t copyEnd = thread.stackCopyStart + thread.stackCopySize;
  if (thread.stackCopy != nullptr && thread.stackCopyStart <= start && start < copyEnd) {
    const size_t copied = static_cast<size_t>(std::min(end, copyEnd) - start);
    out.append(thread.stackCopy + (start - thread.stackCopyStart), copied);
    got = copied;
    if (start + copied < end) got += appendMemory(out, pid, start + copied, end - start - copied);
  } else {
    got = appendMemory(out, pid, start, end - start);
    if (got == 0) {  // the red zone lies on a page that is not mapped
      start = sp;
      got = appendMemory(out, pid, start, end - start);
    }
  }
  stack.start = start;
  stack.memory = {static_cast<uint32_t>(got), got > 0 ? rva : 0};
  return stack;
}

struct ImageFacts {
  uint32_t size = 0;
  uint8_t buildId[kMaxBuildIdBytes];
  size_t buildIdSize = 0;
};

// A module's extent (its PT_LOAD segments, page-aligned) and build id, from its headers in the
// process's memory.
// Context: threads stopped.
void describeImage(pid_t pid, uint64_t header, ImageFacts& facts) {
  Elf64_Ehdr elf;
  if (!readWhole(pid, header, &elf, sizeof elf) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
      elf.e_ident[EI_CLASS] != ELFCLASS64 || elf.e_phentsize != sizeof(Elf64_Phdr)) {
    return;
  }
  Elf64_Phdr headers[kMaxProgramHeaders];
  const size_t count = std::min<size_t>(elf.e_phnum, kMaxProgramHeaders);
  if (!readWhole(pid, header + elf.e_phoff, headers, count * sizeof(Elf64_Phdr))) return;
  uint64_t low = UINT64_MAX, high = 0, headerVaddr = UINT64_MAX;
  for (size_t i = 0; i < count; ++i) {
    const Elf64_Phdr& segment = headers[i];
    if (segment.p_type != PT_LOAD) continue;
    low = std::min(low, segment.p_vaddr);
    high = std::max(high, segment.p_vaddr + segment.p_memsz);
    if (segment.p_offset == 0) headerVaddr = segment.p_vaddr;
  }
  if (low == UINT64_MAX) return;
  if (headerVaddr == UINT64_MAX) headerVaddr = low;
  constexpr uint64_t kPage = 4096;
  const uint64_t extent = alignUp(high, kPage) - low / kPage * kPage;
  facts.size = static_cast<uint32_t>(std::min<uint64_t>(extent, UINT32_MAX));
  const uint64_t bias = header - headerVaddr;
  for (size_t i = 0; i < count && facts.buildIdSize == 0; ++i) {
    const Elf64_Phdr& segment = headers[i];
    if (segment.p_type != PT_NOTE) continue;
    uint8_t notes[kMaxNoteBytes];
    const size_t got = readProcess(pid, bias + segment.p_vaddr, notes,
                                   std::min<uint64_t>(segment.p_memsz, sizeof notes));
    const auto id = platform::gnuBuildIdInNotes(notes, got, segment.p_align);
    facts.buildIdSize = std::min(id.size(), sizeof facts.buildId);
    if (facts.buildIdSize > 0) std::memcpy(facts.buildId, id.data(), facts.buildIdSize);
  }
}

// Reads a NUL-terminated string of the process into `out` (at most `size` - 1 bytes); returns
// its length.
// Context: threads stopped.
size_t readProcessString(pid_t pid, uint64_t address, char* out, size_t size) {
  constexpr uint64_t kPage = 4096;
  size_t length = 0;
  while (address != 0 && length + 1 < size) {
    // Page by page: the string may end just before a page that is not mapped.
    const size_t want = std::min<uint64_t>(kPage - address % kPage, size - 1 - length);
    const size_t got = readProcess(pid, address, out + length, want);
    const void* end = std::memchr(out + length, '\0', got);
    if (end != nullptr) {
      length = static_cast<size_t>(static_cast<const char*>(end) - out);
      break;
    }
    length += got;
    if (got < want) break;
    address += got;
  }
  out[length] = '\0';
  return length;
}

// The tables of the scratch memory, after the output's buffer.
struct Tables {
  Thread* threads;
  MemoryDescriptor* memory;
  size_t memoryCapacity;
  uint8_t* modules;  // kModuleSize each
  LinkMap* linkMaps;
  size_t linkMapCapacity;
};

// Context: threads stopped.
size_t tableBytes(size_t threadCount, size_t moduleCount) {
  return alignUp(threadCount * sizeof(Thread), 16) +
         alignUp((threadCount + 1) * sizeof(MemoryDescriptor), 16) +
         alignUp(moduleCount * kModuleSize, 16) +
         alignUp((moduleCount + kExtraLinkMaps) * sizeof(LinkMap), 16);
}

// Context: threads stopped.
Tables layTables(uint8_t* at, size_t threadCount, size_t moduleCount) {
  Tables tables{};
  tables.threads = reinterpret_cast<Thread*>(at);
  at += alignUp(threadCount * sizeof(Thread), 16);
  tables.memory = reinterpret_cast<MemoryDescriptor*>(at);
  tables.memoryCapacity = threadCount + 1;
  at += alignUp(tables.memoryCapacity * sizeof(MemoryDescriptor), 16);
  tables.modules = at;
  at += alignUp(moduleCount * kModuleSize, 16);
  tables.linkMaps = reinterpret_cast<LinkMap*>(at);
  tables.linkMapCapacity = moduleCount + kExtraLinkMaps;
  return tables;
}

// Context: threads stopped.
void writeSystemInfo(Output& out, Directories& directory, const SystemFacts& facts) {
  out.align(8);
  const uint32_t rva = out.offset();
  SystemInfo info = facts.info;
  info.csdVersionRva = static_cast<uint32_t>(alignUp(rva + sizeof info, 4));
  out.append(&info, sizeof info);
  appendString(out, facts.version, strnlen(facts.version, sizeof facts.version));
  directory.add(kSystemInfoStream, rva, sizeof info);
}

// Context: threads stopped.
void writeThreads(Output& out, Directories& directory, const ProcessInput& input,
                  const Tables& tables, MemoryTable& memory, uint32_t& exceptionContextRva) {
  const uint64_t mainStackStart = startOfStack(input.pid);
  const ExceptionInput* exception = input.exception;
  for (size_t i = 0; i < input.threadCount; ++i) {
    const ThreadState& thread = input.threads[i];
    const bool crashed = exception != nullptr && exception->tid == thread.tid;
    const ContextAmd64& context = crashed ? exception->context : thread.context;
    out.align(16);
    const uint32_t contextRva = out.offset();
    out.append(&context, sizeof context);
    if (crashed) exceptionContextRva = contextRva;
    Thread& record = tables.threads[i];
    record = Thread{};
    record.id = thread.tid;
    record.teb = thread.threadPointer;
    record.context = {sizeof context, contextRva};
    record.stack = appendStack(out, input.pid, thread, context, mainStackStart);
    memory.add(record.stack.start, record.stack.memory.size, record.stack.memory.rva);
  }
  out.align(8);
  const uint32_t rva = out.offset();
  const auto count = static_cast<uint32_t>(input.threadCount);
  out.append(&count, sizeof count);
  out.append(tables.threads, input.threadCount * sizeof(Thread));
  directory.add(kThreadListStream, rva, static_cast<uint32_t>(4 + count * sizeof(Thread)));
}

// Context: threads stopped.
void writeModules(Output& out, Directories& directory, const ProcessInput& input,
                  const Tables& tables) {
  for (size_t i = 0; i < input.moduleCount; ++i) {
    const ModuleInput& module = input.modules[i];
    ImageFacts facts;
    describeImage(input.pid, module.header, facts);
    Module record{};
    record.base = module.header;
    record.size = facts.size;
    const char* path = module.path != nullptr ? module.path : "";
    record.nameRva = appendString(out, path, strnlen(path, kMaxPathBytes));
    out.align(4);
    record.codeView = {static_cast<uint32_t>(4 + facts.buildIdSize), out.offset()};
    out.append(&kCodeViewElf, sizeof kCodeViewElf);
    out.append(facts.buildId, facts.buildIdSize);
    static_assert(offsetof(Module, reserved) + sizeof(Module::reserved) == kModuleSize);
    std::memcpy(tables.modules + i * kModuleSize, &record, kModuleSize);
  }
  out.align(8);
  const uint32_t rva = out.offset();
  const auto count = static_cast<uint32_t>(input.moduleCount);
  out.append(&count, sizeof count);
  out.append(tables.modules, input.moduleCount * kModuleSize);
  directory.add(kModuleListStream, rva, static_cast<uint32_t>(4 + count * kModuleSize));
}

// Context: threads stopped.
void writeException(Output& out, Directories& directory, const ProcessInput& input,
                    MemoryTable& memory, uint32_t contextRva) {
  const ExceptionInput& exception = *input.exception;
  if (contextRva == 0) {  // its thread is not in the list
    out.align(16);
    contextRva = out.offset();
    out.append(&exception.context, sizeof exception.context);
  }
  const uint64_t pc = exception.context.rip;
  if (pc > kCodeAroundFault) {
    out.align(16);
    const uint32_t codeRva = out.offset();
    uint64_t start = pc - kCodeAroundFault;
    size_t got = appendMemory(out, input.pid, start, 2 * kCodeAroundFault);
    if (got == 0) {  // the code starts a mapping
      start = pc & ~uint64_t{4095};
      got = appendMemory(out, input.pid, start, pc + kCodeAroundFault - start);
    }
    memory.add(start, static_cast<uint32_t>(got), codeRva);
  }
  ExceptionStream stream{};
  stream.threadId = exception.tid;
  stream.exception.code = static_cast<uint32_t>(exception.signal);
  stream.exception.flags = static_cast<uint32_t>(exception.code);
  stream.exception.address = exception.address;
  stream.context = {sizeof(ContextAmd64), contextRva};
  out.align(8);
  const uint32_t rva = out.offset();
  out.append(&stream, sizeof stream);
  directory.add(kExceptionStream, rva, sizeof stream);
}

// Context: threads stopped.
void writeMemoryList(Output& out, Directories& directory, const MemoryTable& memory) {
  out.align(8);
  const uint32_t rva = out.offset();
  const auto count = static_cast<uint32_t>(memory.count);
  out.append(&count, sizeof count);
  out.append(memory.entries, memory.count * sizeof(MemoryDescriptor));
  directory.add(kMemoryListStream, rva,
                static_cast<uint32_t>(4 + memory.count * sizeof(MemoryDescriptor)));
}

// Context: threads stopped.
void writeProcFile(Output& out, Directories& directory, pid_t pid, const char* name,
                   uint32_t type) {
  char path[64];
  procPath(path, pid, name);
  out.align(8);
  const uint32_t rva = out.offset();
  const size_t size = appendFile(out, path);
  if (size > 0) directory.add(type, rva, static_cast<uint32_t>(size));
}

// The loader's debug record and its link map, with each entry's name.
// Context: threads stopped.
void writeDsoDebug(Output& out, Directories& directory, const ProcessInput& input,
                   const Tables& tables) {
  r_debug loader{};
  if (!readWhole(input.pid, input.debugRecord, &loader, sizeof loader)) return;
  size_t count = 0;
  auto next = reinterpret_cast<uintptr_t>(loader.r_map);
  char name[kMaxPathBytes];
  // Bounded by the table: a list torn by a stopped thread may run in a circle.
  while (next != 0 && count < tables.linkMapCapacity) {
    link_map entry{};
    if (!readWhole(input.pid, next, &entry, sizeof entry)) break;
    const size_t length =
        readProcessString(input.pid, reinterpret_cast<uintptr_t>(entry.l_name), name, sizeof name);
    LinkMap& map = tables.linkMaps[count++];
    map.address = entry.l_addr;
    map.dynamic = reinterpret_cast<uintptr_t>(entry.l_ld);
    map.nameRva = appendString(out, name, length);
    next = reinterpret_cast<uintptr_t>(entry.l_next);
  }
  out.align(8);
  const uint32_t mapRva = out.offset();
  out.append(tables.linkMaps, count * sizeof(LinkMap));
  Debug debug{};
  debug.version = static_cast<uint32_t>(loader.r_version);
  debug.mapRva = mapRva;
  debug.count = static_cast<uint32_t>(count);
  debug.brk = loader.r_brk;
  debug.loaderBase = loader.r_ldbase;
  debug.dynamic = input.dynamic;
  const uint32_t rva = out.offset();
  out.append(&debug, sizeof debug);
  directory.add(kLinuxDsoDebug, rva, sizeof debug);
}

// Context: threads stopped.
void writeMiscInfo(Output& out, Directories& directory, pid_t pid) {
  MiscInfo info{};
  info.size = sizeof info;
  info.flags = kMiscInfoProcessId;
  info.processId = static_cast<uint32_t>(pid);
  out.align(8);
  const uint32_t rva = out.offset();
  out.append(&info, sizeof info);
  directory.add(kMiscInfoStream, rva, sizeof info);
}

// Context: threads stopped.
uint32_t parseNumber(const char*& at) {
  uint32_t value = 0;
  while (*at >= '0' && *at <= '9') value = value * 10 + static_cast<uint32_t>(*at++ - '0');
  return value;
}

}  // namespace

size_t scratchSize(size_t threadCount, size_t moduleCount) {
  return kBufferBytes + tableBytes(threadCount, moduleCount);
}

// Context: threads stopped.
bool writeMinidump(int fd, const ProcessInput& input, void* scratch, size_t scratchBytes) {
  if (fd < 0 || input.pid <= 0 || scratch == nullptr ||
      scratchBytes < scratchSize(input.threadCount, input.moduleCount)) {
    return false;
  }
  auto* bytes = static_cast<uint8_t*>(scratch);
  const Tables tables = layTables(bytes + kBufferBytes, input.threadCount, input.moduleCount);
  Output out(fd, bytes, kBufferBytes);
  MemoryTable memory{tables.memory, tables.memoryCapacity};
  Directories directory;

  out.zeros(sizeof(Header));  // its room; written last
  if (input.system != nullptr) writeSystemInfo(out, directory, *input.system);
  writeMiscInfo(out, directory, input.pid);
  uint32_t exceptionContextRva = 0;
  writeThreads(out, directory, input, tables, memory, exceptionContextRva);
  if (input.exception != nullptr) {
    writeException(out, directory, input, memory, exceptionContextRva);
  }
  writeModules(out, directory, input, tables);
  writeMemoryList(out, directory, memory);
  writeProcFile(out, directory, input.pid, "status", kLinuxProcStatus);
  writeProcFile(out, directory, input.pid, "cmdline", kLinuxCmdLine);
  writeProcFile(out, directory, input.pid, "auxv", kLinuxAuxv);
  writeProcFile(out, directory, input.pid, "maps", kLinuxMaps);
  if (input.debugRecord != 0) writeDsoDebug(out, directory, input, tables);

  out.align(8);
  Header header{};
  header.signature = kSignature;
  header.version = kVersion;
  header.streamCount = static_cast<uint32_t>(directory.count);
  header.directoryRva = out.offset();
  header.timeDateStamp = input.time;
  out.append(directory.entries, directory.count * sizeof(Directory));
  return out.flush() && out.writeAt(0, &header, sizeof header);
}

void gatherSystemFacts(SystemFacts& facts) {
  SystemInfo& info = facts.info;
  info = SystemInfo{};
  info.architecture = kCpuArchitectureAmd64;
  info.platformId = kOsLinux;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  info.processorCount = static_cast<uint8_t>(std::clamp<long>(processors, 1, 255));

  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
    info.cpu.vendor[0] = ebx;
    info.cpu.vendor[1] = edx;
    info.cpu.vendor[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    info.cpu.version = eax;
    info.cpu.features = edx;
    // The family and model as the vendors define them, with their extended parts.
    unsigned family = (eax >> 8) & 0xF;
    unsigned model = (eax >> 4) & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model += ((eax >> 16) & 0xF) << 4;
    info.level = static_cast<uint16_t>(family);
    info.revision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
  }
  if (std::memcmp(info.cpu.vendor, "AuthcAMDenti", 12) == 0 &&
      __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) {
    info.cpu.amdExtendedFeatures = edx;
  }

  utsname names{};
  facts.version[0] = '\0';
  if (uname(&names) != 0) return;
  const char* at = names.release;
  info.majorVersion = parseNumber(at);
  if (*at == '.') info.minorVersion = parseNumber(++at);
  if (*at == '.') info.buildNumber = parseNumber(++at);
  size_t length = 0;
  for (const char* part : {names.sysname, names.release, names.version, names.machine}) {
    if (length > 0 && length + 1 < sizeof facts.version) facts.version[length++] = ' ';
    const size_t partLength = std::min(std::strlen(part), sizeof facts.version - 1 - length);
    std::memcpy(facts.version + length, part, partLength);
    length += partLength;
  }
  facts.version[length] = '\0';
}

// Context: threads stopped.
bool findDebugRecord(pid_t pid, uint64_t& debugRecord, uint64_t& dynamic) {
  debugRecord = dynamic = 0;
  char path[64];
  procPath(path, pid, "auxv");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t pairs[2 * 64];
  ssize_t length;
  do {
    length = read(fd, pairs, sizeof pairs);
  } while (length < 0 && errno == EINTR);
  close(fd);
  uint64_t phdr = 0, phnum = 0;
  for (ssize_t i = 0; i + 1 < length / 8; i += 2) {
    if (pairs[i] == AT_PHDR) phdr = pairs[i + 1];
    if (pairs[i] == AT_PHNUM) phnum = pairs[i + 1];
  }
  if (phdr == 0 || phnum == 0) return false;
  Elf64_Phdr headers[kMaxProgramHeaders];
  const size_t count = std::min<uint64_t>(phnum, kMaxProgramHeaders);
  if (!readWhole(pid, phdr, headers, count * sizeof(Elf64_Phdr))) return false;
  uint64_t bias = 0, dynamicSize = 0;
  bool haveBias = false;
  for (size_t i = 0; i < count; ++i) {
    if (headers[i].p_type == PT_PHDR) {
      bias = phdr - headers[i].p_vaddr;
      haveBias = true;
    } else if (headers[i].p_type == PT_DYNAMIC) {
      dynamic = headers[i].p_vaddr;
      dynamicSize = headers[i].p_memsz;
    }
  }
  if (!haveBias || dynamic == 0) {
    dynamic = 0;
    return false;
  }
  dynamic += bias;
  Elf64_Dyn entries[32];
  for (uint64_t at = 0; at < dynamicSize && at < 64 * 1024; at += sizeof entries) {
    const size_t got = readProcess(pid, dynamic + at, entries,
                                   std::min<uint64_t>(sizeof entries, dynamicSize - at));
    for (size_t i = 0; i < got / sizeof(Elf64_Dyn); ++i) {
      if (entries[i].d_tag == DT_NULL) return debugRecord != 0;
      if (entries[i].d_tag == DT_DEBUG) debugRecord = entries[i].d_un.d_ptr;
    }
    if (got < sizeof entries) break;
  }
  return debugRecord != 0;
}

void contextFromPtrace(const user_regs_struct& regs, const user_fpregs_struct* fp,
                       ContextAmd64& out) {
  out = ContextAmd64{};
  out.flags = kContextControl | kContextInteger | kContextSegments;
  out.cs = static_cast<uint16_t>(regs.cs);
  out.ds = static_cast<uint16_t>(regs.ds);
  out.es = static_cast<uint16_t>(regs.es);
  out.fs = static_cast<uint16_t>(regs.fs);
  out.gs = static_cast<uint16_t>(regs.gs);
  out.ss = static_cast<uint16_t>(regs.ss);
  out.eflags = static_cast<uint32_t>(regs.eflags);
  out.rax = regs.rax;
  out.rcx = regs.rcx;
  out.rdx = regs.rdx;
  out.rbx = regs.rbx;
  out.rsp = regs.rsp;
  out.rbp = regs.rbp;
  out.rsi = regs.rsi;
  out.rdi = regs.rdi;
  out.r8 = regs.r8;
  out.r9 = regs.r9;
  out.r10 = regs.r10;
  out.r11 = regs.r11;
  out.r12 = regs.r12;
  out.r13 = regs.r13;
  out.r14 = regs.r14;
  out.r15 = regs.r15;
  out.rip = regs.rip;
  if (fp != nullptr) {
    static_assert(sizeof(user_fpregs_struct) == sizeof out.fxsave);
    std::memcpy(out.fxsave, fp, sizeof out.fxsave);
    out.mxcsr = fp->mxcsr;
    out.flags |= kContextFloatingPoint;
  }
}

// Context: signal handler.
void contextFromSignal(const ucontext_t& signalContext, const void* fxsave, ContextAmd64& out) {
  std::memset(&out, 0, sizeof out);
  const greg_t* g = signalContext.uc_mcontext.gregs;
  out.flags = kContextControl | kContextInteger | kContextSegments;
  const auto segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  out.cs = static_cast<uint16_t>(segments);
  out.gs = static_cast<uint16_t>(segments >> 16);
  out.fs = static_cast<uint16_t>(segments >> 32);
  out.ss = static_cast<uint16_t>(segments >> 48);
  out.eflags = static_cast<uint32_t>(g[REG_EFL]);
  out.rax = static_cast<uint64_t>(g[REG_RAX]);
  out.rcx = static_cast<uint64_t>(g[REG_RCX]);
  out.rdx = static_cast<uint64_t>(g[REG_RDX]);
  out.rbx = static_cast<uint64_t>(g[REG_RBX]);
  out.rsp = static_cast<uint64_t>(g[REG_RSP]);
  out.rbp = static_cast<uint64_t>(g[REG_RBP]);
  out.rsi = static_cast<uint64_t>(g[REG_RSI]);
  out.rdi = static_cast<uint64_t>(g[REG_RDI]);
  out.r8 = static_cast<uint64_t>(g[REG_R8]);
  out.r9 = static_cast<uint64_t>(g[REG_R9]);
  out.r10 = static_cast<uint64_t>(g[REG_R10]);
  out.r11 = static_cast<uint64_t>(g[REG_R11]);
  out.r12 = static_cast<uint64_t>(g[REG_R12]);
  out.r13 = static_cast<uint64_t>(g[REG_R13]);
  out.r14 = static_cast<uint64_t>(g[REG_R14]);
  out.r15 = static_cast<uint64_t>(g[REG_R15]);
  out.rip = static_cast<uint64_t>(g[REG_RIP]);
  if (fxsave != nullptr) {
    std::memcpy(out.fxsave, fxsave, sizeof out.fxsave);
    std::memcpy(&out.mxcsr, static_cast<const uint8_t*>(fxsave) + 24, sizeof out.mxcsr);
    out.flags |= kContextFloatingPoint;
  }
}

}  // namespace minidump
