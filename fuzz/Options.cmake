# The fuzz build (ZCR_FUZZ): clang only, a build folder of its own. Everything compiled in it
# carries libFuzzer's coverage and AddressSanitizer with UndefinedBehaviorSanitizer, so a
# target's program links the library's code as the fuzzer can steer it. Only the targets are
# built there (cmake --build <folder> --target fuzzers); the gcc builds keep -Werror, here
# warnings are shown without failing the build, as clang warns where gcc does not.
option(ZCR_FUZZ "Build the fuzz targets (clang: libFuzzer, AddressSanitizer, UBSan)" OFF)
if(ZCR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZCR_FUZZ needs clang: cmake -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(ZCR_SANITIZE)
    message(FATAL_ERROR "ZCR_FUZZ brings its own sanitizers; leave ZCR_SANITIZE off")
  endif()
  list(REMOVE_ITEM ZCR_WARNINGS -Werror)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
