# qev_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable, registered with CTest test by test.
function(qev_add_test name)
  if(NOT QEV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # GCC 12 at -O2 reports bounds violations inside libstdc++'s vector::insert
  # that cannot happen (byte-table building in tests). Keep them visible as
  # warnings in test programs; library and program code stays strict.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow)
  endif()
  # CTest lists and runs every test program with its state root and runtime
  # directory in the build folder, so nothing that runs before a fixture
  # picks its own (the client library's load-time settings read, say)
  # reaches the user's own state. GoogleTest discovery runs a program through
  # its CROSSCOMPILING_EMULATOR, for the listing and for each test.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;QEV_ROOT=${CMAKE_BINARY_DIR}/test-state/root;QEV_RUNTIME_DIR=${CMAKE_BINARY_DIR}/test-state/run")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()

# qev_add_fuzz(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; scripts/test runs each for a bounded number of runs.
function(qev_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  add_dependencies(qev_fuzz_all ${name})
endfunction()

# qev_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(qev_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()
