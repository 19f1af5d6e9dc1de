// The minidump file format as the common readers (minidump_stackwalk, LLDB, the crash servers)
// take it from Linux x86-64 programs: little-endian records at 32-bit file offsets ("RVAs"),
// strings as a byte length and UTF-16LE text. Records that hold 64-bit fields after a 32-bit
// count are laid out without padding, so the lists here are written field by field from their
// count and their entries, never as one structure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace minidump {

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;

enum StreamType : uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMiscInfoStream = 15,
  // The Linux streams: files of /proc copied whole, and the loader's debug record.
  kLinuxProcStatus = 0x47670004,
  kLinuxCmdLine = 0x47670006,
  kLinuxAuxv = 0x47670008,
  kLinuxMaps = 0x47670009,
  kLinuxDsoDebug = 0x4767000A,
};

constexpr uint16_t kCpuArchitectureAmd64 = 9;
constexpr uint32_t kOsLinux = 0x8201;
constexpr uint32_t kCodeViewElf = 0x4270454c;  // "BpEL": the CodeView record of an ELF build id
constexpr uint32_t kMiscInfoProcessId = 0x1;

// Which parts of a context hold values.
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;  // rip, rsp, rbp, eflags, cs, ss
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;  // the FXSAVE image

struct Location {
  uint32_t size;
  uint32_t rva;
};

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t streamCount;
  uint32_t directoryRva;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint64_t flags;
};

struct Directory {
  uint32_t type;
  Location location;
};

struct MemoryDescriptor {
  uint64_t start;
  Location memory;
};

struct Uint128 {
  uint64_t low;
  uint64_t high;
};

// The CPU's state as an x86-64 thread had it. `fxsave` is the 512-byte FXSAVE image: x87, MXCSR
// and the sixteen XMM registers, laid out as the kernel gives them (user_fpregs_struct, the
// signal frame's fpstate).
struct ContextAmd64 {
  uint64_t homes[6];
  uint32_t flags;
  uint32_t mxcsr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t fxsave[512];
  Uint128 vectorRegisters[26];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip;
  uint64_t lastBranchFromRip;
  uint64_t lastExceptionToRip;
  uint64_t lastExceptionFromRip;
};

struct Thread {
  uint32_t id;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  Location context;
};

struct FixedFileInfo {
  uint32_t words[13];
};

// 108 bytes in the file, 4-byte aligned: written through `moduleBytes`.
struct Module {
  uint64_t base;
  uint32_t size;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint32_t nameRva;
  FixedFileInfo version;
  Location codeView;
  Location misc;
  uint32_t reserved[4];
};
constexpr size_t kModuleSize = 108;

struct ExceptionRecord {
  uint32_t code;   // the signal
  uint32_t flags;  // si_code
  uint64_t record;
  uint64_t address;  // the fault address
  uint32_t parameterCount;
  uint32_t align;
  uint64_t information[15];
};

struct ExceptionStream {
  uint32_t threadId;
  uint32_t align;
  ExceptionRecord exception;
  Location context;
};

struct CpuInformation {
  uint32_t vendor[3];
  uint32_t version;   // CPUID 1: eax
  uint32_t features;  // CPUID 1: edx
  uint32_t amdExtendedFeatures;
};

struct SystemInfo {
  uint16_t architecture;
  uint16_t level;     // CPU family
  uint16_t revision;  // model << 8 | stepping
  uint8_t processorCount;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;  // the kernel's full version text
  uint16_t suiteMask;
  uint16_t reserved;
  CpuInformation cpu;
};

struct MiscInfo {
  uint32_t size;
  uint32_t flags;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};

struct LinkMap {
  uint64_t address;  // l_addr, the load bias
  uint32_t nameRva;
  uint64_t dynamic;  // l_ld
};

struct Debug {
  uint32_t version;
  uint32_t mapRva;  // LinkMap[count]
  uint32_t count;
  uint64_t brk;
  uint64_t loaderBase;
  uint64_t dynamic;  // the main program's dynamic section
};

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, flags) == 48);
static_assert(offsetof(ContextAmd64, rax) == 120);
static_assert(offsetof(ContextAmd64, rip) == 248);
static_assert(offsetof(ContextAmd64, fxsave) == 256);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(LinkMap) == 24);
static_assert(sizeof(Debug) == 40);

}  // namespace minidump
