/*
 * Resolves the libdwfl entry points at run time into one table the whole process shares, and wraps
 * one libdwfl session per target process around it. of() fills a session from the target's memory
 * map and hands it to the new object; symbolAt() finds the module at an address, then the symbol
 * within it, under the session's lock; the destructor ends the session. The map is read once, so
 * images the target loads later are not seen.
 */
#include "platform/images/ProcessSymbols.h"

#include <elfutils/libdwfl.h>

#include <mutex>

#include "platform/system/DynamicLibrary.h"

namespace platform {

namespace {

struct Dw {
  decltype(&dwfl_begin) begin = nullptr;
  decltype(&dwfl_end) end = nullptr;
  decltype(&dwfl_linux_proc_report) procReport = nullptr;
  decltype(&dwfl_report_end) reportEnd = nullptr;
  decltype(&dwfl_addrmodule) addrModule = nullptr;
  decltype(&dwfl_module_addrname) addrName = nullptr;
  Dwfl_Callbacks callbacks{};
};

// libdw once for the process; null when it cannot be loaded whole.
const Dw* dw() {
  // Runs once even when threads race here, and failure is kept too: after a null result, later
  // calls do not try again.
  static const Dw* loaded = []() -> const Dw* {
    void* library = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto* table = new Dw();
    decltype(&dwfl_linux_proc_find_elf) findElf = nullptr;
    decltype(&dwfl_standard_find_debuginfo) findDebug = nullptr;
    if (!lookUpFunction(library, "dwfl_begin", table->begin) ||
        !lookUpFunction(library, "dwfl_end", table->end) ||
        !lookUpFunction(library, "dwfl_linux_proc_report", table->procReport) ||
        !lookUpFunction(library, "dwfl_report_end", table->reportEnd) ||
        !lookUpFunction(library, "dwfl_addrmodule", table->addrModule) ||
        !lookUpFunction(library, "dwfl_module_addrname", table->addrName) ||
        !lookUpFunction(library, "dwfl_linux_proc_find_elf", findElf) ||
        !lookUpFunction(library, "dwfl_standard_find_debuginfo", findDebug)) {
      delete table;
      return nullptr;
    }
    // libdwfl keeps a pointer to these callbacks, not a copy, so the table must outlive each
    // session; once complete it is never freed.
    table->callbacks.find_elf = findElf;
    table->callbacks.find_debuginfo = findDebug;
    return table;
  }();
  return loaded;
}

}  // namespace

struct ProcessSymbols::Session {
  const Dw* dw = nullptr;
  Dwfl* dwfl = nullptr;
  // A libdwfl session is not safe for lookups from several threads at once.
  mutable std::mutex lookups;
};

ProcessSymbols::ProcessSymbols(std::unique_ptr<Session> session) : session_(std::move(session)) {}

ProcessSymbols::~ProcessSymbols() {
  if (session_ && session_->dwfl != nullptr) session_->dw->end(session_->dwfl);
}

std::unique_ptr<ProcessSymbols> ProcessSymbols::of(int pid) {
  const Dw* table = dw();
  if (table == nullptr || pid <= 0) return nullptr;
  Dwfl* dwfl = table->begin(&table->callbacks);
  if (dwfl == nullptr) return nullptr;
  // procReport fails with -1 or a positive errno value, so the test is against 0, not for a
  // negative result.
  if (table->procReport(dwfl, pid) != 0 || table->reportEnd(dwfl, nullptr, nullptr) != 0) {
    table->end(dwfl);
    return nullptr;
  }
  auto session = std::make_unique<Session>();
  session->dw = table;
  session->dwfl = dwfl;
  return std::unique_ptr<ProcessSymbols>(new ProcessSymbols(std::move(session)));
}

std::optional<std::string> ProcessSymbols::symbolAt(uint64_t address) const {
  const std::lock_guard<std::mutex> hold(session_->lookups);
  Dwfl_Module* module = session_->dw->addrModule(session_->dwfl, address);
  if (module == nullptr) return std::nullopt;
  const char* name = session_->dw->addrName(module, address);
  if (name == nullptr) return std::nullopt;
  // The characters belong to libdwfl's session, so the caller gets a copy that outlives it.
  return std::string(name);
}

}  // namespace platform
