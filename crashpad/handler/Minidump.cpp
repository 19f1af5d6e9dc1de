/*
 * Turns what was captured of the stopped host into the writer's input and has it written to a
 * temporary file. Threads with registers become thread states, the fault becomes the exception,
 * and the mapped modules and system facts are added. The input holds pointers into the capture,
 * the module list and local vectors, so these must stay unchanged until the write returns.
 */
#include "crashpad/handler/Minidump.h"

#include <ctime>
#include <vector>

#include "crashpad/handler/FaultReport.h"
#include "minidump/Modules.h"
#include "minidump/Writer.h"

namespace crashvault {

std::string writeMinidumpTemporary(const std::string& folder, pid_t pid, const FaultMessage& fault,
                                   const Capture& capture,
                                   const std::vector<minidump::MappedModule>& mapped) {
  std::vector<minidump::ThreadState> threads;
  for (const ThreadTrace& trace : capture.threads) {
    // A thread that was not held, or whose registers were not read, has no context to write and is
    // left out.
    if (!trace.stopped || !trace.state.haveRegisters) continue;
    minidump::ThreadState state;
    state.tid = static_cast<uint32_t>(trace.tid);
    state.threadPointer = trace.state.registers.fs_base;
    // Read already while the thread was held.
    state.stackCopy = trace.state.stack.bytes.data();
    state.stackCopyStart = trace.state.stack.start;
    state.stackCopySize = trace.state.stack.bytes.size();
    minidump::contextFromPtrace(trace.state.registers,
                                trace.state.haveFpRegisters ? &trace.state.fpRegisters : nullptr,
                                state.context);
    threads.push_back(state);
  }
  // The crashed thread where it faulted, not inside its handler on the alternate stack.
  minidump::ExceptionInput exception;
  exception.tid = static_cast<uint32_t>(fault.tid);
  exception.signal = fault.signal;
  exception.code = fault.code;
  exception.address = fault.address;
  bool haveException = false;
  if (capture.fault.haveContext) {
    // Fewer than 512 bytes count as no floating-point state.
    const std::vector<uint8_t>& fp = capture.fault.fpState;
    minidump::contextFromSignal(capture.fault.context, fp.size() >= 512 ? fp.data() : nullptr,
                                exception.context);
    haveException = true;
  } else {
    // Without the handler's context, the crashed thread's registers at the stop stand in; if that
    // thread is missing as well, the minidump gets no exception.
    for (const minidump::ThreadState& state : threads) {
      if (state.tid != exception.tid) continue;
      exception.context = state.context;
      haveException = true;
    }
  }

  std::vector<minidump::ModuleInput> modules;
  for (const minidump::MappedModule& module : mapped)
    modules.push_back({module.header, module.path.c_str()});
  minidump::SystemFacts system;
  minidump::gatherSystemFacts(system);
  minidump::ProcessInput input;
  input.pid = pid;
  input.time = static_cast<uint32_t>(time(nullptr));
  input.system = &system;
  input.threads = threads.data();
  input.threadCount = threads.size();
  input.modules = modules.data();
  input.moduleCount = modules.size();
  input.exception = haveException ? &exception : nullptr;
  minidump::findDebugRecord(pid, input.debugRecord, input.dynamic);

  // Sized from the same counts as the input, before the file is made.
  std::vector<uint8_t> scratch(minidump::scratchSize(threads.size(), modules.size()));
  return writeTemporaryFile(folder, "minidump", [&](int fd) {
    return minidump::writeMinidump(fd, input, scratch.data(), scratch.size());
  });
}

}  // namespace crashvault
