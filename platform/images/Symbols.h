// Names of code addresses in the own process: the image, the nearest symbol and the offset.
// Everything but prepareSymbols is safe while every other thread is stopped: no lock, no
// allocation.
#pragma once

#include <cstddef>

namespace platform {

// Makes ready what resolving needs, outside the crash path (it may allocate and take locks): for
// every loaded image a sorted index of its whole symbol table (dynamic symbols, the file's own
// .symtab, or else the separate debug file found by build id), and empty caches of resolved
// addresses and demangled names. Called before the first suspension of a report; a later call
// redoes only what changed in the list of loaded images. Lookups must not run on another thread
// meanwhile.
void prepareSymbols();
// Whether prepareSymbols has run in this process. Before it, lookups name addresses from the
// images' dynamic symbols only.
bool symbolsPrepared();

// The printable line of one frame: frame number, image file name (at most 35 characters), the
// address, then a symbol with its offset. An address that no loaded image holds shows "???" as
// image and "0x0" as symbol. Writes at most `size` bytes including the terminating zero and
// returns the length of the text, which is valid UTF-8.
// A return address (every frame but the first of a stack) is named from the byte before it, as
// unwinders do: after a call that does not return, the return address is already the next
// function's first byte. The address printed, and the offset, stay the return address's.
// Context: threads stopped.
size_t formatFrame(char* buffer, size_t size, int number, const void* address,
                   bool returnAddress = false);

// The nearest symbol at or below the address, or null. The name is as the image spells it, which
// need not be valid UTF-8.
// Context: threads stopped.
const char* symbolName(const void* address);

// The readable form of a name mangled under the Itanium C++ ABI, as abi::__cxa_demangle gives
// it, into `out` (always terminated); false when the name does not demangle or does not fit. On
// the thread that ran prepareSymbols, a name demangled before in the same report is copied from
// a cache.
// Context: threads stopped.
bool demangle(const char* mangled, char* out, size_t size);

}  // namespace platform
