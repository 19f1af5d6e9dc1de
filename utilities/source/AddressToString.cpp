// Permission to read a process's memory stands for being granted its task port. The task image
// of this process is the library's symbol index; of another process, a libdwfl session over the
// images its memory map lists when the symbolizer is made.
#include "utilities/source/AddressToString.h"

#include <cstdint>

#include "logging/CRLogger.h"
#include "platform/images/ProcessSymbols.h"
#include "platform/images/Symbols.h"
#include "platform/process/ProcessAccess.h"
#include "platform/session/SystemInfo.h"

namespace {

class OwnProcessImage final : public AddressToString::TaskImage {
 public:
  const char* cnameOfSymbolWithAddress(const void* address) const override {
    return platform::symbolName(address);
  }
};

class OtherProcessImage final : public AddressToString::TaskImage {
 public:
  explicit OtherProcessImage(std::unique_ptr<platform::ProcessSymbols> symbols)
      : symbols_(std::move(symbols)) {}
  const char* cnameOfSymbolWithAddress(const void* address) const override {
    const auto name = symbols_->symbolAt(reinterpret_cast<uintptr_t>(address));
    if (!name) return nullptr;
    // Valid until this thread's next question; the caller copies it at once.
    static thread_local std::string last;
    last = *name;
    return last.c_str();
  }

 private:
  std::unique_ptr<platform::ProcessSymbols> symbols_;
};

}  // namespace

AddressToString::AddressToString(std::unique_ptr<const TaskImage> taskImage)
    : mTaskImage(std::move(taskImage)) {}

AddressToString::~AddressToString() = default;

std::unique_ptr<AddressToString> AddressToString::addressToStringWithPid(int pid) {
  try {
    const int own = platform::currentProcessId();
    const int target = pid == -1 ? own : pid;
    if (!platform::mayInspectProcess(target)) {
      CR_LOG_ERROR("addressToStringWithPid: may not inspect process " + std::to_string(target));
      return nullptr;
    }
    std::unique_ptr<const TaskImage> image;
    if (target == own) {
      // The whole symbol tables once; the signal set-up prepares them as well.
      if (!platform::symbolsPrepared()) platform::prepareSymbols();
      image = std::make_unique<OwnProcessImage>();
    } else if (auto symbols = platform::ProcessSymbols::of(target)) {
      image = std::make_unique<OtherProcessImage>(std::move(symbols));
    } else {
      CR_LOG_ERROR("addressToStringWithPid: the images of process " + std::to_string(target) +
                   " cannot be read; every address is unknown");
    }
    return std::unique_ptr<AddressToString>(new AddressToString(std::move(image)));
  } catch (...) {
    return nullptr;
  }
}

// Without a task image, without a name, or on an exception the answer is "unknown"; a null name
// must not reach the std::string constructor.
std::string AddressToString::symbolForAddress(const void* address) const {
  try {
    const char* name = mTaskImage ? mTaskImage->cnameOfSymbolWithAddress(address) : nullptr;
    return name ? std::string(name) : std::string("unknown");
  } catch (...) {
    return "unknown";
  }
}
