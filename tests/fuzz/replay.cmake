# plugmain_replay: the plugMain fuzzer's LLVMFuzzerTestOneInput fed from files
# and a seeded generator, without libFuzzer (plugmain_replay.cpp). Included by
# tests/CMakeLists.txt (the plugin linked in) and tests/windows (the DLL
# loaded); the caller adds the target's sources. FuzzedDataProvider.h is a
# header of clang's own: copied alone into the build, since clang's folder
# also holds its own C headers, which must not reach another compiler.
file(GLOB _pinprint_clang_includes /usr/lib/llvm-*/lib/clang/*/include)
find_file(PINPRINT_FUZZED_DATA_PROVIDER fuzzer/FuzzedDataProvider.h PATHS ${_pinprint_clang_includes}
  NO_CMAKE_FIND_ROOT_PATH DOC "clang's FuzzedDataProvider.h (Debian: libclang-common-14-dev)")
if(NOT PINPRINT_FUZZED_DATA_PROVIDER)
  message(FATAL_ERROR "No fuzzer/FuzzedDataProvider.h (install libclang-common-14-dev, or set PINPRINT_FUZZED_DATA_PROVIDER)")
endif()
configure_file(${PINPRINT_FUZZED_DATA_PROVIDER} ${CMAKE_BINARY_DIR}/fuzz-include/fuzzer/FuzzedDataProvider.h COPYONLY)

function(pinprint_replay_driver name)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/plugmain_replay.cpp
                         ${CMAKE_SOURCE_DIR}/tests/fuzz/plugmain_fuzz.cpp ${ARGN})
  target_include_directories(${name} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/fuzz-include)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz ${CMAKE_SOURCE_DIR}/tests)  # support/thread_census.h
endfunction()
