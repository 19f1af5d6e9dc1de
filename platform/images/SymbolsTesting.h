// Seams of the symbol lookup for tests and benchmarks only; the library itself never calls these.
#pragma once

#include <cstddef>

namespace platform {

// The folder below which separate debug files are looked up by build id ("<root>/.build-id/..."),
// "/usr/lib/debug" unless set; a later prepareSymbols indexes every image afresh.
void setDebugFileRootForTesting(const char* root);

// What the last prepareSymbols made ready: images indexed, symbols in their indexes, symbols in
// the tables read (sections, files and copies of dynamic symbols among them, which are not
// indexed), the bytes the indexes take, and images whose table came from their own file's
// .symtab and from a separate debug file.
struct SymbolIndexFigures {
  size_t images = 0;
  size_t symbols = 0;
  size_t tableSymbols = 0;
  size_t indexBytes = 0;
  size_t ownTables = 0;
  size_t debugFiles = 0;
};
SymbolIndexFigures symbolIndexFigures();

}  // namespace platform
