# Every test runs with the user's places pointed into the build folder:
# HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR name an empty stand-in home under
# ${CMAKE_BINARY_DIR}/test-state/user/, beside the test's own QEV_ROOT and
# QEV_RUNTIME_DIR. Whatever falls back to a default (the state root
# ~/.local/state/qev, the runtime directory $XDG_RUNTIME_DIR/qev) lands in the
# stand-in, and the test user_state_untouched, run after all the others,
# fails when anything is there. The stand-in is emptied before the first test.
set(QEV_TEST_USER_DIR ${CMAKE_BINARY_DIR}/test-state/user)

# The environment of a test whose state lives in `state` (root/ and run/).
function(qev_test_environment_list state out)
  set(${out}
      "QEV_ROOT=${state}/root"
      "QEV_RUNTIME_DIR=${state}/run"
      "HOME=${QEV_TEST_USER_DIR}/home"
      "XDG_STATE_HOME=${QEV_TEST_USER_DIR}/home/.local/state"
      "XDG_RUNTIME_DIR=${QEV_TEST_USER_DIR}/run"
      PARENT_SCOPE)
endfunction()

# Defines the stand-in's set-up and check once.
function(qev_define_user_state_guard)
  get_property(done GLOBAL PROPERTY QEV_USER_STATE_GUARD)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY QEV_USER_STATE_GUARD TRUE)
  set(script ${PROJECT_SOURCE_DIR}/cmake/user_state_guard.cmake)
  add_test(NAME user_state_prepare
           COMMAND ${CMAKE_COMMAND} -DMODE=prepare -DDIR=${QEV_TEST_USER_DIR} -P ${script})
  add_test(NAME user_state_untouched
           COMMAND ${CMAKE_COMMAND} -DMODE=check -DDIR=${QEV_TEST_USER_DIR} -P ${script})
  set_tests_properties(user_state_prepare PROPERTIES FIXTURES_SETUP qev_user_state LABELS style)
  set_tests_properties(user_state_untouched PROPERTIES FIXTURES_CLEANUP qev_user_state
                       LABELS style)
endfunction()

# qev_test_environment(<test>): a test added with add_test gets its own state
# under ${CMAKE_BINARY_DIR}/test-state/<test>/ and the stand-in home.
function(qev_test_environment test)
  qev_define_user_state_guard()
  qev_test_environment_list(${CMAKE_BINARY_DIR}/test-state/${test} env)
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}" FIXTURES_REQUIRED qev_user_state)
endfunction()

# qev_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [OWN_STATE])
# One GoogleTest executable, registered with CTest test by test.
#
# OWN_STATE: for a program whose tests start the service program. It gets a
# state root and runtime directory of its own under
# ${CMAKE_BINARY_DIR}/test-state/<name>/ (root/ and run/), shared with no
# other program, and its tests run one at a time (a resource lock), since
# each test runs as its own process on the same directories. The program
# knows that folder as QEV_TEST_STATE_DIR, so it may clear it.
function(qev_add_test name)
  if(NOT QEV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_STATE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # The discovered tests' properties are one flat list of name/value pairs,
  # so a second label would take the place of the next property's name (and
  # silently drop a resource lock, say).
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "qev_add_test(${name}): give one label, not ${T_LABELS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # CTest lists and runs every test program with its state root and runtime
  # directory in the build folder, so nothing that runs before a fixture
  # picks its own (the client library's load-time settings read, say)
  # reaches the user's own state. GoogleTest discovery runs a program through
  # its CROSSCOMPILING_EMULATOR, for the listing and for each test.
  set(state ${CMAKE_BINARY_DIR}/test-state)
  set(lock)
  if(T_OWN_STATE)
    set(state ${CMAKE_BINARY_DIR}/test-state/${name})
    target_compile_definitions(${name} PRIVATE QEV_TEST_STATE_DIR="${state}")
    set(lock RESOURCE_LOCK test-state-${name})
  endif()
  qev_define_user_state_guard()
  qev_test_environment_list(${state} env)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;${env}")
  # Listing a sanitized program's tests on a busy machine can take longer
  # than the 5 s the discovery allows by default.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120 FIXTURES_REQUIRED qev_user_state ${lock})
endfunction()

# qev_add_fuzz(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; scripts/test runs each for a bounded number of runs,
# from its seed corpus fuzz/corpus/<name>/ when there is one. The libraries
# it links carry coverage instrumentation too (QEV_FUZZ in the top file).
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

# qev_add_link_check(target): a small program that links the whole archive of
# `target` against its declared dependencies only, so a library that calls
# into a library it does not declare fails to build.
function(qev_add_link_check target)
  set(main ${CMAKE_BINARY_DIR}/qev_link_check_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(${target}_link_check ${main})
  target_link_options(${target}_link_check PRIVATE "LINKER:--whole-archive"
                      "$<TARGET_FILE:${target}>" "LINKER:--no-whole-archive")
  target_link_libraries(${target}_link_check PRIVATE ${target})
endfunction()
