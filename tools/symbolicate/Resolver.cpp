#include "tools/symbolicate/Resolver.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace symbolicate {
namespace {

// The debug file is the module's own file; nothing else is looked for behind the finder's back
// (libdw would otherwise ask debuginfod on its own).
int noDebuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                char**) {
  return -1;
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = nullptr,
    .find_debuginfo = noDebuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

std::string readable(const char* name) {
  if (name == nullptr) return {};
  const std::string plain(name, std::strcspn(name, "@"));
  if (plain.compare(0, 2, "_Z") != 0) return plain;
  int status = 0;
  char* demangled = abi::__cxa_demangle(plain.c_str(), nullptr, nullptr, &status);
  if (demangled == nullptr) return plain;
  std::string text = demangled;
  std::free(demangled);
  return text;
}

std::string baseName(const char* path) {
  if (path == nullptr) return {};
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The name of a function's or inlined call's DIE: its linkage name demangled, else its name,
// following DW_AT_abstract_origin and DW_AT_specification.
std::string dieName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (const int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
      if (const char* text = dwarf_formstring(&attribute)) return readable(text);
    }
  }
  if (dwarf_attr_integrate(die, DW_AT_name, &attribute) != nullptr) {
    if (const char* text = dwarf_formstring(&attribute)) return text;
  }
  return {};
}

// The start of the address range of `die` that holds `address` (module-relative addresses).
std::optional<Dwarf_Addr> rangeStart(Dwarf_Die* die, Dwarf_Addr address) {
  Dwarf_Addr base = 0, start = 0, end = 0;
  for (ptrdiff_t at = 0; (at = dwarf_ranges(die, at, &base, &start, &end)) > 0;) {
    if (address >= start && address < end) return start;
  }
  return std::nullopt;
}

}  // namespace

Resolver::Resolver() : dwfl_(dwfl_begin(&kCallbacks)) {}

Resolver::~Resolver() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
}

bool Resolver::addImage(const std::string& name, const std::string& debugFile, uint64_t start,
                        std::string& error) {
  if (dwfl_ == nullptr) {
    error = "libdwfl could not start";
    return false;
  }
  // The report's image address is where the ELF header lies, the first PT_LOAD segment's address
  // plus the load bias, which is what `base` means without adding p_vaddr.
  if (dwfl_report_elf(dwfl_, name.c_str(), debugFile.c_str(), -1, start, false) == nullptr) {
    error = dwfl_errmsg(-1);
    return false;
  }
  return true;
}

void Resolver::finishImages() {
  if (dwfl_ != nullptr) dwfl_report_end(dwfl_, nullptr, nullptr);
}

const Resolved& Resolver::resolve(uint64_t address, bool exact) {
  const auto key = std::make_pair(address, exact);
  auto found = cache_.find(key);
  if (found == cache_.end()) found = cache_.emplace(key, lookup(address, exact)).first;
  return found->second;
}

Resolved Resolver::lookup(uint64_t address, bool exact) {
  Resolved resolved;
  if (dwfl_ == nullptr) return resolved;
  const uint64_t at = exact || address == 0 ? address : address - 1;
  Dwfl_Module* module = dwfl_addrmodule(dwfl_, at);
  if (module == nullptr) return resolved;

  // The function the code was compiled into: the nearest symbol of the full symbol table.
  Location outer;
  GElf_Off symbolOffset = 0;
  GElf_Sym symbol;
  const char* name =
      dwfl_module_addrinfo(module, at, &symbolOffset, &symbol, nullptr, nullptr, nullptr);
  if (name != nullptr) {
    outer.function = readable(name);
    outer.offset = symbolOffset + (address - at);
  }
  Dwfl_Line* line = dwfl_module_getsrc(module, at);
  std::string file;
  int number = 0;
  if (line != nullptr) {
    const char* path = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (path != nullptr && number > 0) {
      file = baseName(path);
    } else {
      number = 0;
    }
  }

  // Inlined calls: the scopes at the address, innermost first; each inlined call's own line is
  // where the code stands, and its call site is the line of the scope around it.
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = dwfl_module_addrdie(module, at, &bias);
  Dwarf_Die* innermost = nullptr;
  Dwarf_Die* scopes = nullptr;
  int count = 0;
  // dwarf_getscopes continues an inlined call with its abstract origin's scopes; the concrete
  // chain of calls comes from the DIEs that hold the innermost scope.
  if (unit != nullptr && dwarf_getscopes(unit, at - bias, &innermost) > 0) {
    count = dwarf_getscopes_die(&innermost[0], &scopes);
  }
  std::free(innermost);
  std::vector<Location> calls;
  std::string currentFile = file;
  int currentLine = number;
  for (int i = 0; i < count; ++i) {
    Dwarf_Die* scope = &scopes[i];
    const int tag = dwarf_tag(scope);
    if (tag == DW_TAG_subprogram) break;
    if (tag != DW_TAG_inlined_subroutine) continue;
    Location call;
    call.function = dieName(scope);
    const auto start = rangeStart(scope, at - bias);
    call.offset = start ? address - (*start + bias) : outer.offset;
    call.file = currentFile;
    call.line = currentLine;
    calls.push_back(call);
    // Where this inlined code was called from, in the scope around it.
    Dwarf_Attribute attribute;
    Dwarf_Word callLine = 0, callFile = 0;
    currentLine = dwarf_formudata(dwarf_attr(scope, DW_AT_call_line, &attribute), &callLine) == 0
                      ? static_cast<int>(callLine)
                      : 0;
    currentFile.clear();
    Dwarf_Files* files = nullptr;
    if (currentLine > 0 &&
        dwarf_formudata(dwarf_attr(scope, DW_AT_call_file, &attribute), &callFile) == 0 &&
        dwarf_getsrcfiles(unit, &files, nullptr) == 0) {
      currentFile = baseName(dwarf_filesrc(files, callFile, nullptr, nullptr));
    }
    if (currentFile.empty()) currentLine = 0;
  }
  std::free(scopes);
  outer.file = currentFile;
  outer.line = currentLine;
  if (outer.function.empty() && outer.line == 0 && calls.empty()) return resolved;
  resolved.calls = std::move(calls);
  resolved.calls.push_back(outer);
  return resolved;
}

}  // namespace symbolicate
