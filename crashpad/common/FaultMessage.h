// What the host's fault handler and CrashHandler say to each other over their socket pair
// (SOCK_SEQPACKET, one message per packet). Both sides are built together, so the layout is
// simply the structure's.
#pragma once

#include <cstdint>

namespace crashvault {

// The descriptor CrashHandler finds its end of the socket pair at.
constexpr int kHandlerSocket = 3;

constexpr uint32_t kFaultMagic = 0x43564631;   // "CVF1"
constexpr uint32_t kAnswerMagic = 0x43564131;  // "CVA1"

// Host to CrashHandler, once, from the signal handler of the crashed thread.
struct FaultMessage {
  uint32_t magic;
  int32_t pid;  // the host
  int32_t tid;  // the crashed thread
  int32_t signal;
  int32_t code;       // si_code
  int32_t senderPid;  // the sending process for a signal sent by one (code <= 0), else 0
  uint64_t address;   // si_addr for a signal the kernel raised for a fault, else 0
  uint64_t pc;        // where the crashed thread was interrupted (0 when unknown)
  uint64_t sp;
  uint64_t context;  // the address of the ucontext_t the fault handler received, in the host
};

// CrashHandler to host: Started as soon as it has the message, then Released (everything the
// report needs is read) or Failed once every thread of the host runs again. The report is
// written after that, announced by "<dump folder>/.in-progress" until it is in place.
// Refused, sent once at its start (and in place of Started), says that it may not trace the
// host, so the host writes its reports itself.
enum Answer : uint32_t { kStarted = 1, kReleased = 2, kFailed = 3, kRefused = 4 };

struct AnswerMessage {
  uint32_t magic;
  uint32_t answer;
};

}  // namespace crashvault
