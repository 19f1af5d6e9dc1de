// UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF. An ill-formed part is counted as the standard's "maximal subpart" (its longest start
// that could begin a character), which one U+FFFD stands for. No lock, no allocation.
#pragma once

#include <cstddef>

namespace platform {

// The length (1 to 4) of the well-formed character `text` starts with (`length` > 0 bytes), or 0
// with `illFormed` set to the length of the ill-formed part there.
// Context: threads stopped.
size_t wellFormedUtf8Length(const char* text, size_t length, size_t& illFormed);

// The code point `text` starts with (`length` > 0 bytes) and the bytes it takes; an ill-formed
// part gives U+FFFD and its own length.
// Context: threads stopped.
char32_t decodeUtf8(const char* text, size_t length, size_t& consumed);

// Whether all `length` bytes are well-formed UTF-8.
bool isValidUtf8(const char* text, size_t length);

// Copies `length` bytes of text into `out`, each ill-formed part replaced by U+FFFD, leaving out
// a character that no longer fits whole; `out` is always terminated when `size` is not 0.
// Returns the length written.
// Context: threads stopped.
size_t copyAsValidUtf8(const char* text, size_t length, char* out, size_t size);

// Whether `byte` continues a character rather than starting one.
inline bool isUtf8Continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace platform
