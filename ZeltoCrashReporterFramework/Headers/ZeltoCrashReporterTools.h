/*
 * ZeltoCrashReporter tools: two C++ classes the framework offers beside its C interface. The
 * library itself never uses them. No method throws.
 *
 *   SpinDumpGenerator  samples the threads of the running process with /usr/bin/eu-stack and
 *                      writes the result to Library/Logs/DiagnosticReports/<app>_<pid>.sample,
 *                      relative to the current folder; also runs a command and returns its
 *                      standard output.
 *   AddressToString    names the symbol at a code address of a process it may inspect.
 */
#ifndef ZELTO_CRASH_REPORTER_TOOLS_H
#define ZELTO_CRASH_REPORTER_TOOLS_H

#ifdef __cplusplus

#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define ZCR_TOOLS_API __attribute__((visibility("default")))
#else
#define ZCR_TOOLS_API
#endif

class ZCR_TOOLS_API SpinDumpGenerator {
 public:
  SpinDumpGenerator();
  ~SpinDumpGenerator();
  SpinDumpGenerator(const SpinDumpGenerator&) = delete;
  SpinDumpGenerator& operator=(const SpinDumpGenerator&) = delete;

  /* Takes the sample on a background thread and returns at once. The object may go away
   * before the sample is done. */
  void generateDump();

  /* Takes the sample on the calling thread and returns when the sample file is written. Uses a
   * fresh generator of its own, so it works on any object any number of times. */
  void startDumpGenerator();

  /* Runs the executable at `path` (not searched for in $PATH) with `arguments` and returns what
   * it writes to standard output, decoded as UTF-8: empty when it wrote nothing, no value when
   * the bytes are not UTF-8 or it could not be started. Blocks until the command closes its
   * standard output. One command per object: once a command has been started, every later call
   * only interrupts it (SIGINT, when it still runs) and returns the empty string at once. */
  std::optional<std::string> runCommand(const std::string& path,
                                        const std::vector<std::string>& arguments);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ZCR_TOOLS_API AddressToString {
 public:
  /* A symbolizer for process `pid` (-1: this process), or none when this process may not
   * inspect that one: it must be this process, or one whose memory this process may read
   * (the kernel's ptrace attach check: same user or CAP_SYS_PTRACE, and Yama's scope). */
  static std::unique_ptr<AddressToString> addressToStringWithPid(int pid);

  /* The name of the symbol that holds `address` of that process, as its image spells it (C++
   * names mangled); "unknown" when no image or symbol holds it. This process's addresses are
   * named from the library's symbol index (every image's whole symbol table, and its debug file
   * by build id); another process's through libdwfl (libdw), from the images its memory map
   * lists when the symbolizer is made: "unknown" for all when libdw is not installed. Make a
   * symbolizer for this process as the exported calls are made, one call at a time. */
  std::string symbolForAddress(const void* address) const;

  ~AddressToString();
  AddressToString(const AddressToString&) = delete;
  AddressToString& operator=(const AddressToString&) = delete;

  class TaskImage;

 private:
  explicit AddressToString(std::unique_ptr<const TaskImage> taskImage);
  std::unique_ptr<const TaskImage> mTaskImage;
};

#endif /* __cplusplus */

#endif /* ZELTO_CRASH_REPORTER_TOOLS_H */
