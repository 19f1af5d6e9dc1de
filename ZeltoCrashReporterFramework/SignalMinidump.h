// The minidump beside a termination-signal report: "<report path less its extension>.dmp" in the
// report's folder, written right after the report while every other thread is still stopped.
// Each stopped thread's registers come from the context its suspension handler receives, stored
// there into room mapped beforehand; its stack is read where it lies, untouched while it waits;
// the modules, the system's facts and the loader's record are gathered before the first
// suspension. A host turns the minidumps off with the Boolean false under "ZCRWriteMinidumps" in
// its Info.plist (or ZCR_WRITE_MINIDUMPS=0 in the environment; platform/storage/HostSettings.h).
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Before the first suspension: reads the host's choice, and when minidumps are on gathers what
// the writing needs and starts recording the registers of every thread that stops. Allocates.
void prepareSignalMinidump();

// Whether the last preparation turned the minidumps on.
bool signalMinidumpEnabled();

// Stores the registers of a thread taking its suspension; nothing when no preparation is armed.
// Context: signal handler.
void recordSuspendedRegisters(uint32_t self, const void* signalContext);

// Writes the minidump for the report published at `reportPath`: the threads that recorded their
// registers as they stopped, and the calling thread; the exception names `signalledThread` (its
// report's crashed thread) with `signal`. Published under a temporary name first, never
// replacing a file. Ends the recording. False when none was written.
// Context: threads stopped.
bool writeSignalMinidump(std::string_view reportPath, uint32_t signalledThread, int signal);

// Starts recording anew, for a stop that is about to begin: what earlier stops recorded is
// forgotten. False when minidumps are off or were never prepared.
// Context: signal handler.
bool rearmSignalMinidump();

// Writes the minidump of a fault the calling thread takes, beside the report at `reportPath`:
// the threads that recorded their registers as they stopped, and the calling thread as the
// fault left it (`signalContext`, its handler's context), which the exception names with the
// signal's code and address. Published as writeSignalMinidump publishes. Ends the recording.
// Context: threads stopped.
bool writeFaultMinidump(std::string_view reportPath, int signal, const siginfo_t& info,
                        const void* signalContext);
