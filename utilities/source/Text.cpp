#include "utilities/source/Text.h"

#include "platform/Symbols.h"

std::string validUtf8(std::string_view bytes) {
  // A byte that does not decode becomes three (U+FFFD), and the copy is terminated.
  std::string text(3 * bytes.size() + 1, '\0');
  text.resize(platform::copyAsValidUtf8(bytes.data(), bytes.size(), text.data(), text.size()));
  return text;
}
