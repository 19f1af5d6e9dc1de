// Symbol names of frames from the whole symbol table of each image (dynamic symbols, the file's
// .symtab, the separate debug file), frame text, demangling, and that none of it allocates once
// the tables are prepared.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/images/Elf.h"
#include "platform/images/Symbols.h"
#include "platform/images/SymbolsTesting.h"
#include "platform/text/Utf8.h"
#include "tests/support/CountedAllocator.h"
#include "tests/support/EarlyHome.h"
#include "tests/support/LoadedSegments.h"
#include "tests/support/Shell.h"

// A function of this program without a dynamic symbol: only the program's .symtab names it.
__attribute__((noinline)) static int staticProbe(int x) {
  asm volatile("" : "+r"(x));
  return x * 7 + 3;
}

// A function of this program that holds a hundred small functions at its start, as hand-written
// code with entry points inside does: an address past them lies in the outer function alone,
// which the index must still find below all of them.
asm(R"(
  .text
  .p2align 4
  .type zcrOuterBlock, @function
zcrOuterBlock:
  .irp tens, 0,1,2,3,4,5,6,7,8,9
  .irp ones, 0,1,2,3,4,5,6,7,8,9
  .type zcrInner\tens\ones, @function
  .size zcrInner\tens\ones, 4
zcrInner\tens\ones:
  .long 0
  .endr
  .endr
  .skip 3600
  .size zcrOuterBlock, . - zcrOuterBlock
)");
extern "C" const char zcrOuterBlock[];

namespace {

std::string frame(int number, const void* address) {
  char line[4096];
  platform::formatFrame(line, sizeof line, number, address);
  return line;
}

// The symbol and offset columns of a frame line.
std::string symbolColumn(const std::string& line) {
  const size_t address = line.find(" 0x");
  return address == std::string::npos ? "" : line.substr(address + 20);
}

std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%016lx", static_cast<unsigned long>(value));
  return text;
}

struct NmSymbol {
  uint64_t value;
  uint64_t size;
  char type;
  std::string name;
};

// `nm -S --defined-only` of a file: its sized symbols.
std::vector<NmSymbol> nmSymbols(const std::string& path) {
  std::vector<NmSymbol> symbols;
  std::istringstream lines(zcrtest::shellOutput("nm -S --defined-only '" + path + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string value, size, type, name;
    if (!(fields >> value >> size >> type >> name)) continue;
    symbols.push_back(
        {std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 16), type[0], name});
  }
  return symbols;
}

const link_map* loadedMap(void* handle) {
  link_map* map = nullptr;
  return handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 ? map : nullptr;
}

std::string debugFileOf(const link_map* map) {
  const auto id = platform::loadedBuildId(map);
  if (id.size() < 2) return "";
  std::string path = "/usr/lib/debug/.build-id/";
  for (size_t i = 0; i < id.size(); ++i) {
    path += hex(id[i]).substr(14);
    if (i == 0) path += '/';
  }
  return path + ".debug";
}

std::string frameworkLibrary() {
  return std::string(ZCR_TEST_FRAMEWORK_DIR) + "/Versions/A/ZeltoCrashReporter";
}

// A temporary folder removed at the end of the test.
struct TemporaryFolder {
  std::string path = zcrtest::earlyHome() + "/tmp-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  TemporaryFolder() { std::filesystem::create_directories(path); }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

TEST(FrameNumbers, KeepOneBlankBeforeTheImageFromFourDigitsOn) {
  const void* nowhere = reinterpret_cast<void*>(0x10);
  const std::string rest = "???                                 0x0000000000000010 0x0 + 16";
  const struct {
    int number;
    std::string prefix;
  } cases[] = {{0, "0   "},     {12, "12  "},    {999, "999 "},       {1000, "1000 "},
               {4095, "4095 "}, {9999, "9999 "}, {123456, "123456 "}, {-1, "-1  "}};
  for (const auto& c : cases) EXPECT_EQ(frame(c.number, nowhere), c.prefix + rest) << c.number;
}

TEST(FrameText, IsCutToTheBuffer) {
  char line[24];
  EXPECT_EQ(platform::formatFrame(line, sizeof line, 7, reinterpret_cast<void*>(0x10)), 23u);
  EXPECT_EQ(std::string(line), "7   ???                ");
  EXPECT_EQ(platform::formatFrame(line, 1, 7, reinterpret_cast<void*>(0x10)), 0u);
  EXPECT_EQ(line[0], '\0');
}

// Names that only the program's own .symtab and the library's carry, before and after the tables
// are prepared: before, the image stands in as dladdr's text does.
TEST(SymbolTables, NameStaticFunctionsOfTheProgramAndTheLibrary) {
  void* library = dlopen(frameworkLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const link_map* map = loadedMap(library);
  ASSERT_NE(map, nullptr);
  std::string hiddenName;
  uint64_t hiddenValue = 0;
  for (const NmSymbol& symbol : nmSymbols(frameworkLibrary())) {
    if ((symbol.type == 't' || symbol.type == 'T') &&
        symbol.name == "_ZN8platform11formatFrameEPcmiPKvb") {
      hiddenName = symbol.name;
      hiddenValue = symbol.value;
    }
  }
  ASSERT_FALSE(hiddenName.empty());
  const auto* inLibrary = reinterpret_cast<const char*>(map->l_addr + hiddenValue + 5);
  const auto* inProgram = reinterpret_cast<const char*>(&staticProbe) + 2;
  Dl_info info{};
  ASSERT_NE(dladdr(inLibrary, &info), 0);
  ASSERT_EQ(info.dli_sname, nullptr);  // hidden: no dynamic symbol
  ASSERT_NE(dladdr(inProgram, &info), 0);
  ASSERT_EQ(info.dli_sname, nullptr);

  const struct {
    const char* image;
    const char* address;
    std::string symbol;
  } cases[] = {{"ZeltoCrashReporter", inLibrary, hiddenName + " + 5"},
               {"symbols_test", inProgram, "_ZL11staticProbei + 2"}};
  for (const auto& c : cases) {
    const std::string before = frame(4, c.address);
    EXPECT_EQ(symbolColumn(before).rfind(std::string(c.image) + " + ", 0), 0u) << before;
    EXPECT_EQ(platform::symbolName(c.address), nullptr);
  }
  platform::prepareSymbols();
  for (const auto& c : cases) {
    char expected[256];
    std::snprintf(expected, sizeof expected, "4   %-35s 0x%016lx %s", c.image,
                  reinterpret_cast<unsigned long>(c.address), c.symbol.c_str());
    EXPECT_EQ(frame(4, c.address), expected);
    ASSERT_NE(platform::symbolName(c.address), nullptr);
    EXPECT_EQ(c.symbol.rfind(platform::symbolName(c.address), 0), 0u);
  }
  char readable[256];
  ASSERT_TRUE(platform::demangle(platform::symbolName(inProgram), readable, sizeof readable));
  EXPECT_STREQ(readable, "staticProbe(int)");
  EXPECT_GE(platform::symbolIndexFigures().ownTables, 2u);
  dlclose(library);
}

// With Debian's libc6-dbg, libc's internal functions are named as its debug file names them;
// with the debug files elsewhere they are not.
TEST(SymbolTables, NameLibcInternalsFromItsDebugFile) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  const link_map* map = loadedMap(libc);
  ASSERT_NE(map, nullptr);
  const std::string debugFile = debugFileOf(map);
  if (debugFile.empty() || access(debugFile.c_str(), R_OK) != 0)
    GTEST_SKIP() << "libc6-dbg is not installed";

  std::map<uint64_t, std::set<std::string>> namesAt;
  std::vector<NmSymbol> locals;
  for (const NmSymbol& symbol : nmSymbols(debugFile)) {
    if (std::strchr("tTWi", symbol.type) == nullptr) continue;
    namesAt[symbol.value].insert(symbol.name);
    if (symbol.type == 't' && symbol.size >= 16) locals.push_back(symbol);
  }
  ASSERT_GT(locals.size(), 100u);
  std::vector<NmSymbol> sample;
  for (size_t i = 0; i < locals.size(); i += locals.size() / 40) sample.push_back(locals[i]);
  for (const char* name : {"_int_malloc", "__restore_rt"}) {
    for (const NmSymbol& symbol : nmSymbols(debugFile)) {
      if (symbol.name == name) sample.push_back(symbol);
    }
  }

  platform::prepareSymbols();
  EXPECT_GE(platform::symbolIndexFigures().debugFiles, 1u);
  for (const NmSymbol& symbol : sample) {
    const uint64_t offset = symbol.size / 2;
    const auto* address = reinterpret_cast<const char*>(map->l_addr + symbol.value + offset);
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr)
      continue;  // inside an exported one
    const char* name = platform::symbolName(address);
    ASSERT_NE(name, nullptr) << symbol.name;
    EXPECT_TRUE(namesAt[symbol.value].count(name)) << symbol.name << " named " << name;
    EXPECT_EQ(symbolColumn(frame(1, address)), std::string(name) + " + " + std::to_string(offset));
  }

  TemporaryFolder elsewhere;
  platform::setDebugFileRootForTesting(elsewhere.path.c_str());
  platform::prepareSymbols();
  EXPECT_EQ(platform::symbolIndexFigures().debugFiles, 0u);
  const auto* internal = reinterpret_cast<const char*>(map->l_addr + sample.front().value + 1);
  EXPECT_EQ(symbolColumn(frame(1, internal)).rfind("libc.so.6 + ", 0), 0u);
}

// Wherever dladdr names a symbol, the prepared index names the same one at the same address, over
// addresses spread through every loaded image (the loader's own answer is the reference).
TEST(SymbolTables, AgreeWithDladdrWhereverItNamesASymbol) {
  void* library = dlopen(frameworkLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  platform::prepareSymbols();
  size_t compared = 0;
  for (const char* address : zcrtest::addressesInLoadedSegments(509, true)) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) continue;
    ++compared;
    const char* name = platform::symbolName(address);
    ASSERT_NE(name, nullptr) << info.dli_sname;
    ASSERT_STREQ(name, info.dli_sname) << static_cast<const void*>(address);
    const auto offset =
        reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
    EXPECT_EQ(symbolColumn(frame(1, address)), std::string(name) + " + " + std::to_string(offset));
  }
  EXPECT_GT(compared, 1000u);
  dlclose(library);
}

// Functions that hold others: the inner one where both hold the address, the outer one past the
// inner ones, however many lie in between.
TEST(SymbolTables, NameAnAddressPastManyNestedSymbolsByTheOneHoldingIt) {
  platform::prepareSymbols();
  const struct {
    size_t offset;
    std::string symbol;
  } cases[] = {{4 + 3, "zcrInner01 + 3"},
               {4 * 57 + 1, "zcrInner57 + 1"},
               {4 * 100, "zcrOuterBlock + 400"},
               {2000, "zcrOuterBlock + 2000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(symbolColumn(frame(1, zcrOuterBlock + c.offset)), c.symbol) << c.offset;
  }
}

// An image loaded after the tables were prepared is named from its dynamic symbols until the next
// prepare, which indexes it; once it is gone again, its index goes too.
TEST(SymbolTables, FollowImagesLoadedAndUnloadedBetweenPrepares) {
  TemporaryFolder folder;
  const std::string source = folder.path + "/probe.c";
  const std::string library = folder.path + "/lib\xFFprobe.so";  // a file name that is not UTF-8
  std::ofstream(source) << "int probe(int x) __asm__(\"bad\\377name\");\n"
                           "int probe(int x) { return x * 3 + 1; }\n"
                           "static int hidden(int x) { return x * 5 + 7; }\n"
                           "int (*keep)(int) = hidden;\n";
  ASSERT_EQ(std::system(("cc -shared -fPIC -O1 -o '" + library + "' '" + source + "'").c_str()), 0);
  uint64_t hiddenValue = 0;
  for (const NmSymbol& symbol : nmSymbols(library)) {
    if (symbol.name == "hidden") hiddenValue = symbol.value;
  }
  ASSERT_NE(hiddenValue, 0u);

  platform::prepareSymbols();
  const size_t imagesBefore = platform::symbolIndexFigures().images;
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const char* exported = static_cast<const char*>(dlsym(handle, "bad\377name"));
  ASSERT_NE(exported, nullptr);
  const auto* hidden = reinterpret_cast<const char*>(loadedMap(handle)->l_addr + hiddenValue + 1);
  const std::string column = "lib\xEF\xBF\xBDprobe.so";  // the undecodable byte repaired
  char image[64];
  std::snprintf(image, sizeof image, "%-35s", column.c_str());

  const std::string exportedLine = frame(2, exported + 1);
  EXPECT_EQ(exportedLine, "2   " + std::string(image) + " 0x" +
                              hex(reinterpret_cast<uintptr_t>(exported + 1)) +
                              " bad\xEF\xBF\xBDname + 1");
  EXPECT_STREQ(platform::symbolName(exported + 1), "bad\377name");  // callers get the raw name
  EXPECT_EQ(symbolColumn(frame(2, hidden)).rfind(column + " + ", 0), 0u);

  platform::prepareSymbols();
  EXPECT_EQ(platform::symbolIndexFigures().images, imagesBefore + 1);
  EXPECT_EQ(frame(2, exported + 1), exportedLine);
  EXPECT_EQ(symbolColumn(frame(2, hidden)), "hidden + 1");

  dlclose(handle);
  platform::prepareSymbols();
  EXPECT_EQ(platform::symbolIndexFigures().images, imagesBefore);
}

// The demangler gives what __cxa_demangle gives, for every C++ name of the library and of the
// C++ standard library.
TEST(Demangle, EqualsTheCxxRuntimesDemanglerForEveryName) {
  std::vector<std::string> names = {"_ZN3foo3barEv",
                                    "i",
                                    "_Z",
                                    "_Zfoo",
                                    "main",
                                    "_GLOBAL__sub_I_main.cpp",
                                    "_ZZ4mainE5local",
                                    "_ZNKSt6vectorIiSaIiEE4sizeEv"};
  // Past 1,024 characters both refuse, which bounds the stack the demangler takes.
  for (int repeat : {100, 200}) {
    std::string deep = "_Z1fI";
    for (int i = 0; i < repeat; ++i) deep += "St4pairIiE";
    names.push_back(deep + "EvT_");
  }
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::terminate), &info), 0);
  const struct {
    std::string path;
    uint32_t table;
  } files[] = {{frameworkLibrary(), SHT_SYMTAB}, {info.dli_fname, SHT_DYNSYM}};
  for (const auto& file : files) {
    platform::ElfFile elf;
    ASSERT_TRUE(elf.open(file.path.c_str())) << file.path;
    const platform::ElfSymbolTable table = elf.symbolTable(file.table);
    size_t found = 0;
    for (size_t i = 1; i < table.count; ++i) {
      const char* name = table.name(i);
      if (name != nullptr && std::strncmp(name, "_Z", 2) == 0) {
        names.emplace_back(name);
        ++found;
      }
    }
    EXPECT_GT(found, 500u) << file.path;
  }
  static char out[65536];
  size_t differing = 0;
  // Then twice more once the tables are prepared: into the demangled-name cache, and from it.
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 1) platform::prepareSymbols();
    for (const std::string& name : names) {
      int status = 0;
      char* expected = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
      const bool done = platform::demangle(name.c_str(), out, sizeof out);
      if (done != (expected != nullptr) || (done && std::strcmp(out, expected) != 0)) {
        if (++differing <= 5) {
          ADD_FAILURE() << name << " in pass " << pass << ": " << (done ? out : "(none)")
                        << " against " << (expected ? expected : "(none)");
        }
      }
      if (!done) {
        EXPECT_STREQ(out, "");
      }
      std::free(expected);
    }
  }
  EXPECT_EQ(differing, 0u) << "of " << names.size();

  char small[8];
  for (int pass = 0; pass < 2; ++pass) {  // foo::bar() does not fit, demangled or cached
    EXPECT_FALSE(platform::demangle("_ZN3foo3barEv", small, sizeof small));
    EXPECT_STREQ(small, "");
  }
}

// After prepareSymbols, frame text, symbol names and demangling allocate nothing, for prepared
// images and for one loaded since.
TEST(SymbolTables, AllocateNothingOncePrepared) {
  if (!zcrtest::kCountsAllocations) GTEST_SKIP() << "the sanitizer's allocator cannot be counted";
  std::vector<const void*> addresses = {
      reinterpret_cast<const void*>(&staticProbe), reinterpret_cast<const void*>(&getpid),
      reinterpret_cast<const void*>(&std::terminate), reinterpret_cast<const void*>(0x10)};
  for (const char* address : zcrtest::addressesInLoadedSegments(4099, true))
    addresses.push_back(address);
  platform::prepareSymbols();
  void* late = dlopen(frameworkLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);  // not prepared
  ASSERT_NE(late, nullptr);
  addresses.push_back(dlsym(late, "ZeltoCrashReporterInitialize"));
  static char line[4096];
  static char readable[4096];
  size_t demangled = 0;
  zcrtest::startCountingAllocations();
  for (int pass = 0; pass < 2; ++pass) {  // the second from the cache
    for (const void* address : addresses) {
      platform::formatFrame(line, sizeof line, 1000, address);
      const char* name = platform::symbolName(address);
      if (name != nullptr && platform::demangle(name, readable, sizeof readable)) ++demangled;
      platform::copyAsValidUtf8(line, std::strlen(line), readable, sizeof readable);
    }
  }
  const zcrtest::AllocationCounts counts = zcrtest::stopCountingAllocations();
  EXPECT_EQ(counts.own, 0u);
  EXPECT_GT(demangled, 10u);
  dlclose(late);
}
