// One libdwfl session for one report: each image that holds frames is reported once, from its
// debug file at the address the report gives, and each address is resolved once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct Dwfl Dwfl;

namespace symbolicate {

// One function at an address: the innermost inlined call first, the function the code was
// compiled into last. `file` is the source file's name without its folders.
struct Location {
  std::string function;  // readable (demangled) name; "" when none is known
  uint64_t offset = 0;   // from the function's start (or the inlined code's) to the frame's address
  std::string file;
  int line = 0;  // 0: no line known
};

struct Resolved {
  std::vector<Location> calls;  // innermost first; empty when nothing was found
};

class Resolver {
 public:
  Resolver();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Reports the image whose ELF header is at `start` in the crashed process, from `debugFile`.
  // False when libdwfl refuses it (for example when it overlaps an image reported before).
  bool addImage(const std::string& name, const std::string& debugFile, uint64_t start,
                std::string& error);
  void finishImages();

  // The function, file and line of a frame's address. `exact` is false for return addresses,
  // which are looked up one byte earlier so that a call at a function's end stays in it.
  const Resolved& resolve(uint64_t address, bool exact);

 private:
  Resolved lookup(uint64_t address, bool exact);

  Dwfl* dwfl_ = nullptr;
  std::map<std::pair<uint64_t, bool>, Resolved> cache_;
};

}  // namespace symbolicate
