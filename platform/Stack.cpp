// Stack capture with glibc's backtrace (warmed once, because its first call loads the unwinder),
// frame text, and a futex semaphore whose wait a signal ends early.
// Addresses are resolved as dladdr resolves them, but through _dl_find_object and the object's
// dynamic symbol table: dladdr takes the loader's lock, which a suspended thread may hold (in
// dlopen, or on its first use of a loaded library's thread-local data), and the report is written
// while every other thread is suspended.
#include "platform/Stack.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

std::atomic<bool> gPrepared{false};
char gExecutablePath[4096];  // for frames of the main program, whose loader name is empty

// Only one capture runs at a time (the dispatch thread's, or the one target it waits for).
constexpr int kDeepCapacity = 4096;
constexpr int kMostSkipped = 8;
void* gDeepFrames[kDeepCapacity + kMostSkipped];

// Entries before `caller` belong to the capture itself (and to an interceptor a sanitizer puts
// around backtrace); without it, just the capture's own frame.
int framesBefore(void* const* frames, int count, void* caller) {
  for (int i = 0; i < count && i < kMostSkipped; ++i) {
    if (frames[i] == caller) return i;
  }
  return 1;
}

const char* executablePath() {
  if (gExecutablePath[0] == '\0') {
    ssize_t length = readlink("/proc/self/exe", gExecutablePath, sizeof gExecutablePath - 1);
    gExecutablePath[length > 0 ? length : 0] = '\0';
  }
  return gExecutablePath;
}

struct Resolved {
  const char* path = nullptr;   // the loader's name of the image
  uintptr_t base = 0;           // where the image's mapping starts
  const char* symbol = nullptr;
  uintptr_t symbolAddress = 0;
};

// The number of symbols a GNU hash table covers, and where its hashed symbols start.
void gnuHashRange(const uint32_t* table, size_t& first, size_t& count) {
  const uint32_t buckets = table[0];
  const uint32_t offset = table[1];
  const uint32_t bloomWords = table[2];
  const auto* bucket = reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomWords);
  const uint32_t* chain = bucket + buckets;
  uint32_t last = 0;
  for (uint32_t i = 0; i < buckets; ++i) last = std::max(last, bucket[i]);
  first = offset;
  if (last < offset) {
    count = offset;
    return;
  }
  while ((chain[last - offset] & 1) == 0) ++last;
  count = last + 1;
}

// The image holding the address and its nearest dynamic symbol, chosen as dladdr chooses it.
bool resolve(const void* address, Resolved& out) {
  dl_find_object found{};
  if (_dl_find_object(const_cast<void*>(address), &found) != 0 || found.dlfo_link_map == nullptr) {
    return false;
  }
  const link_map* map = found.dlfo_link_map;
  const auto start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
  out.path = map->l_name;
  out.base = start;
  // The loader relocates these entries in place, except in read-only dynamic sections (vDSO).
  auto pointer = [&](ElfW(Addr) value) { return value < start ? value + map->l_addr : value; };
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  size_t stringsSize = 0;
  const uint32_t* gnuHash = nullptr;
  const uint32_t* sysvHash = nullptr;
  for (const ElfW(Dyn)* entry = map->l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(pointer(entry->d_un.d_ptr)); break;
      case DT_STRTAB: strings = reinterpret_cast<const char*>(pointer(entry->d_un.d_ptr)); break;
      case DT_STRSZ: stringsSize = entry->d_un.d_val; break;
      case DT_GNU_HASH: gnuHash = reinterpret_cast<const uint32_t*>(pointer(entry->d_un.d_ptr)); break;
      case DT_HASH: sysvHash = reinterpret_cast<const uint32_t*>(pointer(entry->d_un.d_ptr)); break;
      default: break;
    }
  }
  if (symbols == nullptr || strings == nullptr || (gnuHash == nullptr && sysvHash == nullptr)) return true;
  size_t first = 0;
  size_t count = 0;
  if (gnuHash != nullptr) {
    gnuHashRange(gnuHash, first, count);
  } else {
    count = sysvHash[1];
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  const ElfW(Sym)* match = nullptr;
  for (size_t i = first; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (symbol.st_shndx == SHN_UNDEF && symbol.st_value == 0) continue;
    if (symbol.st_shndx == SHN_ABS || ELF64_ST_TYPE(symbol.st_info) == STT_TLS) continue;
    if (symbol.st_name >= stringsSize) continue;
    const uintptr_t value = map->l_addr + symbol.st_value;
    if (at < value) continue;
    const bool sizeless = symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0;
    if (!((sizeless && at == value) || at < value + symbol.st_size)) continue;
    if (match != nullptr && match->st_value >= symbol.st_value) continue;
    match = &symbol;
  }
  if (match != nullptr) {
    out.symbol = strings + match->st_name;
    out.symbolAddress = map->l_addr + match->st_value;
  }
  return true;
}

const char* fileNameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

long futex(void* word, int op, int value, const timespec* timeout) {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

}  // namespace

void prepareStackCapture() {
  if (gPrepared.exchange(true)) return;
  void* frames[4];
  backtrace(frames, 4);
  executablePath();
}

__attribute__((noinline)) int captureStack(void** out, int capacity) {
  if (capacity <= 0) return 0;
  void* caller = __builtin_return_address(0);
  int count = backtrace(out, capacity);
  int skip = framesBefore(out, count, caller);
  if (count < capacity || capacity > kDeepCapacity) {
    if (skip >= count) return 0;
    std::memmove(out, out + skip, static_cast<size_t>(count - skip) * sizeof(void*));
    return count - skip;
  }
  // The stack fills the buffer: take it again with room for the skipped entries.
  count = backtrace(gDeepFrames, capacity + skip);
  if (count <= skip) return 0;
  std::memcpy(out, gDeepFrames + skip, static_cast<size_t>(count - skip) * sizeof(void*));
  return count - skip;
}

uintptr_t interruptedProgramCounter(const void* context) {
  if (context == nullptr) return 0;
  const auto* user = static_cast<const ucontext_t*>(context);
  return static_cast<uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
}

int interruptedFrameIndex(void* const* frames, int count, uintptr_t programCounter) {
  for (int i = 1; i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == programCounter) return i;
  }
  return -1;
}

size_t formatFrame(char* buffer, size_t size, int number, const void* address) {
  if (size == 0) return 0;
  const auto value = reinterpret_cast<uintptr_t>(address);
  char image[36] = "???";
  const char* symbol = "0x0";
  uintptr_t offset = value;
  Resolved found;
  if (resolve(address, found) && found.path != nullptr) {
    const char* path = found.path[0] != '\0' ? found.path : executablePath();
    const char* name = fileNameOf(path);
    size_t length = std::min(std::strlen(name), sizeof image - 1);
    std::memcpy(image, name, length);
    image[length] = '\0';
    if (found.symbol != nullptr) {
      symbol = found.symbol;
      offset = value - found.symbolAddress;
    } else {
      symbol = image;
      offset = value - found.base;
    }
  }
  int written = std::snprintf(buffer, size, "%-4d%-35s 0x%016lx %s + %lu", number, image,
                              static_cast<unsigned long>(value), symbol,
                              static_cast<unsigned long>(offset));
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
}

const char* symbolName(const void* address) {
  Resolved found;
  if (!resolve(address, found)) return nullptr;
  return found.symbol;
}

bool signalThread(ThreadId thread, int signal) {
  if (thread == 0) return false;
  return syscall(SYS_tgkill, getpid(), thread, signal) == 0;
}

void Semaphore::reset() { value_.store(0, std::memory_order_release); }

void Semaphore::post() {
  int saved = errno;
  value_.fetch_add(1, std::memory_order_acq_rel);
  futex(&value_, FUTEX_WAKE, 1, nullptr);
  errno = saved;
}

bool Semaphore::timedWait(long seconds, long nanoseconds) {
  auto take = [this] {
    int32_t value = value_.load(std::memory_order_acquire);
    while (value > 0) {
      if (value_.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  };
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long long total = static_cast<long long>(seconds) * 1000000000LL + nanoseconds;
  for (;;) {
    if (take()) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = total - ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec));
    if (left <= 0) return false;
    timespec timeout{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
    if (futex(&value_, FUTEX_WAIT, 0, &timeout) != 0 && (errno == EINTR || errno == ETIMEDOUT)) {
      return take();
    }
  }
}

}  // namespace platform
