/*
 * Reads a minidump into a Dump and writes it out again as a JSON image record or as a text report
 * with unwound stacks. readMinidump walks the stream directory, checks offsets against the bytes
 * and sorts the modules by address. unwindFiles then picks a file per module, and reportOf pairs
 * those files with the modules by index, so both must see the same module order. For the unwinding
 * itself, libdwfl calls back into the small functions here, which serve threads, registers and
 * stack memory from the Dump instead of from a live process.
 */
#include "tools/symbolicate/Minidump.h"

#include <elfutils/libdwfl.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

namespace symbolicate {
namespace {

// Copies with memcpy because offsets in the file need not be aligned. The offset is compared first
// so that the subtraction cannot wrap: with 10 bytes, offset 8 and size 4, 10 - 8 = 2 is too few
// and the read fails. A size below sizeof(T) leaves the rest of the value zero; on failure the
// value is untouched.
template <typename T>
bool readAt(const std::string& bytes, uint64_t offset, T& value, size_t size = sizeof(T)) {
  if (size > sizeof(T) || offset > bytes.size() || bytes.size() - offset < size) return false;
  value = T{};
  std::memcpy(&value, bytes.data() + offset, size);
  return true;
}

// The caller must have checked that the range lies within the bytes. The cast to unsigned keeps
// bytes from 0x80 up from giving a negative index.
std::string hexOf(const std::string& bytes, size_t from, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = from; i < from + size; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Expects a code point that is no surrogate; stringAt replaces those first. U+20AC, for example,
// takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A MINIDUMP_STRING (byte length, UTF-16LE) as UTF-8; unpaired surrogates become U+FFFD.
std::string stringAt(const std::string& bytes, uint32_t rva) {
  uint32_t length = 0;
  // A successful read proves that at least rva + 4 bytes exist, so the subtraction cannot wrap.
  // The empty result makes readMinidump leave the module out.
  if (!readAt(bytes, rva, length) || length % 2 != 0 || length > bytes.size() - rva - 4) return {};
  std::string text;
  const size_t units = length / 2;
  auto unit = [&](size_t i) {
    uint16_t value = 0;
    readAt(bytes, rva + 4 + 2 * i, value);
    return value;
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t first = unit(i);
    if (first >= 0xD800 && first <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // step of i passes over the low half, which would otherwise be read as unpaired.
      appendUtf8(text, 0x10000 + ((first - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (first >= 0xD800 && first <= 0xDFFF) {
      appendUtf8(text, 0xFFFD);
    } else if (first != 0) {
      // Zero units are dropped, so the text holds no NUL byte and c_str() gives all of it.
      appendUtf8(text, first);
    }
  }
  return text;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- Unwinding -----------------------------------------------------------------------------------

struct Unwinding {
  const Dump* dump = nullptr;
  // Where nextThread goes on at its next call. It is not reset, so an Unwinding serves one walk
  // over the threads.
  size_t next = 0;
};

// Returning 0 tells libdwfl that there are no more threads, which is why a thread with tid 0 has
// to be passed over. One without a context has no registers to start from.
pid_t nextThread(Dwfl*, void* arg, void** threadArg) {
  auto* unwinding = static_cast<Unwinding*>(arg);
  while (unwinding->next < unwinding->dump->threads.size()) {
    const DumpThread& thread = unwinding->dump->threads[unwinding->next++];
    if (!thread.hasContext || thread.tid == 0) continue;
    *threadArg = const_cast<DumpThread*>(&thread);
    return static_cast<pid_t>(thread.tid);
  }
  return 0;
}

// An address the dump does not hold is a failure, not a zero, so that unwinding stops there
// instead of going on with an invented value.
bool memoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  uint64_t value = 0;
  if (!static_cast<Unwinding*>(arg)->dump->read(address, value)) return false;
  *result = value;
  return true;
}

bool setInitialRegisters(Dwfl_Thread* thread, void* threadArg) {
  const minidump::ContextAmd64& c = static_cast<DumpThread*>(threadArg)->context;
  // The DWARF numbering of x86-64: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15.
  const Dwarf_Word registers[16] = {c.rax, c.rdx, c.rcx, c.rbx, c.rsi, c.rdi, c.rbp, c.rsp,
                                    c.r8,  c.r9,  c.r10, c.r11, c.r12, c.r13, c.r14, c.r15};
  if (!dwfl_thread_state_registers(thread, 0, 16, registers)) return false;
  // The sixteen registers above do not include the program counter, so it is handed over
  // separately.
  dwfl_thread_state_register_pc(thread, c.rip);
  return true;
}

// Nothing has to be released on detach: the callbacks' state is a local of reportOf and the Dump
// belongs to its caller.
const Dwfl_Thread_Callbacks kThreadCallbacks = {
    .next_thread = nextThread,
    .get_thread = nullptr,
    .memory_read = memoryRead,
    .set_initial_registers = setInitialRegisters,
    .detach = nullptr,
    .thread_detach = nullptr,
};

// The modules are reported with their files, so no callback has to find them. The -1 keeps libdwfl
// from looking for separate debug files, which leaves the choice of file to unwindFiles.
const Dwfl_Callbacks kCallbacks = {
    .find_elf = nullptr,
    .find_debuginfo = [](Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                         GElf_Word, char**) { return -1; },
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

// A thread's stack is bounded; a corrupt one must not unwind for ever.
constexpr size_t kMaxFrames = 512;

// Program counters by thread id, innermost frame first.
struct ThreadFrames {
  std::map<pid_t, std::vector<uint64_t>> frames;
};

int onFrame(Dwfl_Frame* state, void* arg) {
  auto* frames = static_cast<std::vector<uint64_t>*>(arg);
  Dwarf_Addr pc = 0;
  if (!dwfl_frame_pc(state, &pc, nullptr) || frames->size() >= kMaxFrames) return DWARF_CB_ABORT;
  // A zero program counter further out marks the end of the stack. In the first frame it is kept,
  // since a call through a null pointer stops there.
  if (!frames->empty() && pc == 0) return DWARF_CB_ABORT;
  frames->push_back(pc);
  return DWARF_CB_OK;
}

// The result of the unwinding is ignored on purpose: frames collected before an error or an abort
// stay, and DWARF_CB_OK lets the other threads follow.
int onThread(Dwfl_Thread* thread, void* arg) {
  auto* all = static_cast<ThreadFrames*>(arg);
  auto& frames = all->frames[dwfl_thread_tid(thread)];
  dwfl_thread_getframes(thread, onFrame, &frames);
  return DWARF_CB_OK;
}

// The image line's UUID column: " <UUID> " with its own blanks, or (null).
std::string uuidText(const std::string& id) {
  if (id.empty()) return "(null)";
  // The column has room for 16 bytes: a 20-byte build id loses its last 8 digits, and an 8-byte
  // one is filled up with 16 zeros.
  std::string hex = id.substr(0, 32);
  hex.resize(32, '0');
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return " <" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12) + "> ";
}

}  // namespace

// The first range that holds all 8 bytes wins; a value that straddles two ranges is not put
// together. In a range of 16 bytes the last readable position is 8. The test for size >= 8 comes
// first because size - 8 would wrap below that.
bool Dump::read(uint64_t address, uint64_t& value) const {
  for (const auto& range : memory) {
    if (address >= range.start && range.size >= 8 && address - range.start <= range.size - 8) {
      return readAt(bytes, range.offset + (address - range.start), value);
    }
  }
  return false;
}

bool isMinidump(const std::string& bytes) {
  uint32_t signature = 0;
  return readAt(bytes, 0, signature) && signature == minidump::kSignature;
}

std::optional<Dump> readMinidump(std::string bytes, std::string& problem) {
  Dump dump;
  dump.bytes = std::move(bytes);
  // Refers to the moved bytes inside the dump, since the parameter is no longer usable. The
  // offsets stored in dump.memory count from the start of these bytes.
  const std::string& b = dump.bytes;
  minidump::Header header{};
  if (!readAt(b, 0, header) || header.signature != minidump::kSignature) {
    // The signature alone tells the two failures apart: a file with the right one can get here
    // just by being shorter than the header.
    problem = isMinidump(b) ? "it ends within its header" : "it is no minidump";
    return std::nullopt;
  }
  bool modules = false, threads = false;
  for (uint32_t i = 0; i < header.streamCount && i < 4096; ++i) {
    minidump::Directory entry{};
    if (!readAt(b, uint64_t{header.directoryRva} + 12ull * i, entry)) break;
    const uint64_t at = entry.location.rva;
    // Summed in 64 bits, because two 32-bit values from the file could wrap and pass the check
    // below.
    const uint64_t end = at + entry.location.size;
    if (end > b.size()) continue;
    uint32_t count = 0;
    switch (entry.type) {
      case minidump::kModuleListStream: {
        if (!readAt(b, at, count)) break;
        // Set once the count is readable, so an empty or cut list still counts as present and only
        // a missing one fails the dump.
        modules = true;
        // The count comes from the file, so the end of the stream bounds the loop as well; entries
        // that do not fit whole are left out.
        for (uint32_t k = 0; k < count && at + 4 + minidump::kModuleSize * (k + 1) <= end; ++k) {
          minidump::Module module{};
          readAt(b, at + 4 + minidump::kModuleSize * k, module, minidump::kModuleSize);
          DumpModule out;
          out.base = module.base;
          out.size = module.size;
          out.path = stringAt(b, module.nameRva);
          uint32_t signature = 0;
          const uint64_t cv = module.codeView.rva;
          // Four bytes of signature and then 1 to 64 bytes of build id: a size of 24 gives a
          // 20-byte id, or 40 hex digits. With any other record the build id stays empty.
          if (module.codeView.size > 4 && module.codeView.size <= 4 + 64 &&
              cv + module.codeView.size <= b.size() && readAt(b, cv, signature) &&
              signature == minidump::kCodeViewElf) {
            out.buildId = hexOf(b, cv + 4, module.codeView.size - 4);
          }
          if (!out.path.empty()) dump.modules.push_back(out);
        }
        break;
      }
      case minidump::kThreadListStream: {
        if (!readAt(b, at, count)) break;
        threads = true;
        constexpr size_t kThreadSize = sizeof(minidump::Thread);
        for (uint32_t k = 0; k < count && at + 4 + kThreadSize * (k + 1) <= end; ++k) {
          minidump::Thread thread{};
          readAt(b, at + 4 + kThreadSize * k, thread);
          DumpThread out;
          out.tid = thread.id;
          // A thread whose context is short or out of reach is kept without registers. It still
          // counts and gets its heading in the report, but no frames.
          out.hasContext = thread.context.size >= sizeof(minidump::ContextAmd64) &&
                           readAt(b, thread.context.rva, out.context);
          dump.threads.push_back(out);
          if (thread.stack.memory.size > 0 &&
              uint64_t{thread.stack.memory.rva} + thread.stack.memory.size <= b.size()) {
            dump.memory.push_back(
                {thread.stack.start, thread.stack.memory.rva, thread.stack.memory.size});
          }
        }
        break;
      }
      case minidump::kMemoryListStream: {
        if (!readAt(b, at, count)) break;
        for (uint32_t k = 0; k < count && at + 4 + 16ull * (k + 1) <= end; ++k) {
          minidump::MemoryDescriptor range{};
          readAt(b, at + 4 + 16ull * k, range);
          if (range.memory.size > 0 && uint64_t{range.memory.rva} + range.memory.size <= b.size()) {
            // A stack may be listed here too and then appears twice in dump.memory, which does no
            // harm as read takes the first match.
            dump.memory.push_back({range.start, range.memory.rva, range.memory.size});
          }
        }
        break;
      }
      case minidump::kExceptionStream: {
        minidump::ExceptionStream exception{};
        if (!readAt(b, at, exception)) break;
        dump.hasException = true;
        dump.exceptionThread = exception.threadId;
        dump.signal = exception.exception.code;
        dump.faultAddress = exception.exception.address;
        break;
      }
      case minidump::kMiscInfoStream: {
        minidump::MiscInfo misc{};
        // The stream may be shorter than the struct; the fields it lacks read as zero, and the
        // flag decides whether the process id is valid. Without it pid stays 0.
        if (readAt(b, at, misc, std::min<size_t>(sizeof misc, entry.location.size)) &&
            (misc.flags & minidump::kMiscInfoProcessId) != 0) {
          dump.pid = misc.processId;
        }
        break;
      }
      default:
        break;
    }
  }
  if (!modules || !threads) {
    problem = std::string("its ") + (!modules ? "module list" : "thread list") +
              " is missing or cannot be read";
    return std::nullopt;
  }
  // The report, the image record and the indices of unwindFiles all follow this order.
  std::sort(dump.modules.begin(), dump.modules.end(),
            [](const DumpModule& a, const DumpModule& c) { return a.base < c.base; });
  return dump;
}

std::string imageRecordOf(const Dump& dump) {
  nlohmann::json images = nlohmann::json::array();
  for (const auto& module : dump.modules) {
    char base[24];
    std::snprintf(base, sizeof base, "0x%llx", static_cast<unsigned long long>(module.base));
    images.push_back({{"name", baseName(module.path)},
                      {"path", module.path},
                      {"base", base},
                      {"size", module.size},
                      {"buildId", module.buildId}});
  }
  // With the replace handler, invalid UTF-8 becomes U+FFFD where dump() would otherwise throw.
  return nlohmann::json{{"images", images}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

std::string reportOf(const Dump& dump, const std::vector<std::string>& files) {
  ThreadFrames unwound;
  if (Dwfl* dwfl = dwfl_begin(&kCallbacks)) {
    for (size_t i = 0; i < dump.modules.size() && i < files.size(); ++i) {
      if (files[i].empty()) continue;
      // The -1 makes libdwfl open the file itself, and false means that the base is the load
      // address as it stands, without p_vaddr added. A file that cannot be reported is passed
      // over.
      dwfl_report_elf(dwfl, dump.modules[i].path.c_str(), files[i].c_str(), -1,
                      dump.modules[i].base, false);
    }
    // The module list has to be closed before attaching: with no ELF given, libdwfl takes the
    // architecture from the reported modules. If there are none, attaching fails and the threads
    // fall back to their own rip below.
    dwfl_report_end(dwfl, nullptr, nullptr);
    Unwinding unwinding{&dump, 0};
    if (dwfl_attach_state(dwfl, nullptr, dump.pid != 0 ? static_cast<pid_t>(dump.pid) : 1,
                          &kThreadCallbacks, &unwinding)) {
      dwfl_getthreads(dwfl, onThread, &unwound);
    }
    dwfl_end(dwfl);
  }

  // The thread of the fault first; threads libdwfl could not unwind show where they stood.
  std::vector<const DumpThread*> order;
  // With threads 10, 11, 12 and the fault in 11, the order becomes 11, 10, 12. The report numbers
  // threads by this place, not by tid.
  for (const auto& thread : dump.threads) {
    if (dump.hasException && thread.tid == dump.exceptionThread)
      order.insert(order.begin(), &thread);
    else
      order.push_back(&thread);
  }
  std::string name = "(null)";
  // Takes the first module in address order without ".so" in its path as the program.
  for (const auto& module : dump.modules) {
    if (module.path.find(".so") == std::string::npos) {
      name = baseName(module.path);
      break;
    }
  }
  std::string text;
  // The colon and six blanks are what parseReport and layoutProblem look for, and the latter needs
  // the Process line to come first.
  auto line = [&](const std::string& key, const std::string& value) {
    text += key + ":      " + value + "\n";
  };
  line("Process", name + " [" + std::to_string(dump.pid) + "]");
  line("Report Version", "12");
  if (dump.hasException) {
    line("Signal Number", std::to_string(dump.signal));
    char address[24];
    std::snprintf(address, sizeof address, "0x%016llx",
                  static_cast<unsigned long long>(dump.faultAddress));
    line("Exception Address", address);
  }
  line("Thread Count", std::to_string(dump.threads.size()) + "\n");
  line("Crashed Thread", "0\n\n");
  for (size_t t = 0; t < order.size(); ++t) {
    const DumpThread& thread = *order[t];
    const bool crashed = dump.hasException && thread.tid == dump.exceptionThread;
    text += "Thread " + std::to_string(t) + (crashed ? " Crashed" : "") + ":      \n";
    std::vector<uint64_t> frames;
    if (const auto found = unwound.frames.find(static_cast<pid_t>(thread.tid));
        found != unwound.frames.end()) {
      frames = found->second;
    }
    if (frames.empty() && thread.hasContext) frames.push_back(thread.context.rip);
    for (size_t f = 0; f < frames.size(); ++f) {
      const uint64_t pc = frames[f];
      // Outer frames hold return addresses, which point behind the call. If the call is the last
      // instruction of a module at 0x1000 with size 0x1000, the return address 0x2000 lies
      // outside, but 0x1fff finds it. The printed address and offset keep the real pc.
      const uint64_t at = f == 0 || pc == 0 ? pc : pc - 1;
      const DumpModule* module = nullptr;
      for (const auto& candidate : dump.modules) {
        if (at >= candidate.base && at - candidate.base < candidate.size) module = &candidate;
      }
      const std::string image = module ? baseName(module->path).substr(0, 35) : "???";
      char head[96];
      std::snprintf(head, sizeof head, f < 1000 ? "%-4zu%-35s 0x%016llx " : "%zu %-35s 0x%016llx ",
                    f, image.c_str(), static_cast<unsigned long long>(pc));
      // The image's name stands where a symbol would: pc 0x1010 in "app" at 0x1000 gives "app +
      // 16", with a decimal offset.
      text += head +
              (module ? image + " + " + std::to_string(pc - module->base)
                      : "0x0 + " + std::to_string(pc)) +
              "\n";
    }
    text += "\n\n";
  }
  text += "Binary Images:\n";
  for (size_t i = 0; i < dump.modules.size(); ++i) {
    const DumpModule& module = dump.modules[i];
    char range[64];
    // The end is inclusive: base 0x1000 and size 0x200 print 0x11ff. A size of zero prints the
    // base twice rather than an end below it.
    std::snprintf(
        range, sizeof range, "0x%llX    - 0x%llx   ", static_cast<unsigned long long>(module.base),
        static_cast<unsigned long long>(module.base + (module.size ? module.size - 1 : 0)));
    // Together with the blanks inside uuidText, the UUID gets three blanks on both sides, which
    // parseImageLine requires.
    text += range + baseName(module.path) + " (0.0)  " + uuidText(module.buildId) + "  " +
            module.path + "\n";
  }
  text += "\n";
  return text;
}

std::vector<std::string> unwindFiles(const Dump& dump, DebugFinder& finder) {
  std::vector<std::string> files;
  for (const auto& module : dump.modules) {
    const BuildId id{module.buildId, true};
    const auto own = readElfFacts(module.path);
    // A file at the same path may come from another build, and its call frame information would
    // then unwind wrongly; the build id has to match.
    if (own && id.matches(own->buildId)) {
      files.push_back(module.path);
      continue;
    }
    std::vector<Mismatch> ignored;
    const auto debug =
        module.buildId.empty() ? std::nullopt : finder.find(id, module.path, ignored);
    // An entry is pushed even when nothing was found, so that the indices stay in step with
    // dump.modules.
    files.push_back(debug ? debug->path : std::string());
  }
  return files;
}

}  // namespace symbolicate
