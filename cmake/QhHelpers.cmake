# Every target of our own is built with these warnings. QH_WERROR=ON makes a warning fail the
# build; it is on by default, so a new warning fails the build that brings it (never in the
# sanitizer presets: their instrumentation makes the optimiser warn about library code).
option(QH_WERROR "Treat warnings in our own code as errors" ON)
set(QH_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(QH_WERROR)
  # GCC 12's -Wrestrict, -Warray-bounds, -Wstringop-overflow and -Wstringop-overread report
  # overlaps and overruns in inlined std::string code that cannot happen (which files they hit
  # depends on inlining, so the precompiled headers move them about); they stay warnings.
  list(APPEND QH_WARNINGS -Werror -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow
       -Wno-error=stringop-overread)
endif()

# With QH_TESTS_BY_PROGRAM on (the Windows cross build, whose every test process is a Wine start
# of a second or more), a test program is one CTest entry that runs all its cases in one process,
# named after the program (with TEST_PREFIX before it): a failing case is named in the entry's
# output (GoogleTest's summary), a crash fails the entry. Its time-out is QH_PROGRAM_TEST_TIMEOUT
# seconds (times QH_TEST_TIME_SCALE), since one hanging case now holds up the whole program.
option(QH_TESTS_BY_PROGRAM "One CTest entry per test program instead of one per test case" OFF)
set(QH_PROGRAM_TEST_TIMEOUT 1500 CACHE STRING "Time-out of a test program run as one entry (seconds)")

# qh_add_gtest(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [TIMEOUT <s>] [ENV <k=v>...]
#              [RESOURCE_LOCK <name>] [TEST_PREFIX <prefix>] [CASE_BY_CASE])
# Builds one GoogleTest executable linked to the core and registers every test case under CTest
# with the given labels (one label per subsystem: `ctest -L settings`). Tests that share a
# RESOURCE_LOCK (heavy display or browser sessions) never run at the same time. TEST_PREFIX goes
# before each case's name (`ctest -R <prefix>` selects them). TIMEOUT is one case's (default 120 s).
# CASE_BY_CASE: each case is an entry and a process of its own in every build, for programs whose
# cases each need a fresh process (their runner gives each a new display, prefix or sound server).
function(qh_add_gtest name)
  cmake_parse_arguments(ARG "CASE_BY_CASE" "TIMEOUT;RESOURCE_LOCK;TEST_PREFIX" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qh_core qh_test_support GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${QH_WARNINGS})
  qh_reuse_pch(${name} qh_test_pch)
  qh_unity(${name} BATCH 16)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${QH_TEST_TIME_SCALE}")
  list(APPEND ARG_ENV QH_TEST_TIME_SCALE=${QH_TEST_TIME_SCALE})
  if(QH_TESTS_BY_PROGRAM AND NOT ARG_CASE_BY_CASE)
    math(EXPR program_timeout "${QH_PROGRAM_TEST_TIMEOUT} * ${QH_TEST_TIME_SCALE}")
    add_test(NAME ${ARG_TEST_PREFIX}${name} COMMAND ${name})
    set_tests_properties(${ARG_TEST_PREFIX}${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${program_timeout}
      ENVIRONMENT "${ARG_ENV}" RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    return()
  endif()
  include(GoogleTest)
  # Test names are the suite's own (parameterised cases carry readable names), never the printed
  # parameter bytes, so that a name stays the same from build to build.
  set(prefix)
  if(ARG_TEST_PREFIX)
    set(prefix TEST_PREFIX ${ARG_TEST_PREFIX})
  endif()
  gtest_discover_tests(${name} ${prefix}
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENV}"
               RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
endfunction()

# qh_add_benchmark(<name> SOURCES <file>... [LIBS <lib>...])
# A Google Benchmark program; scripts/bench runs it and reads its JSON output.
function(qh_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qh_core benchmark::benchmark benchmark::benchmark_main ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${QH_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  qh_register_benchmark(${name})
endfunction()

# qh_register_benchmark(<target>)
# Lists a benchmark program for scripts/bench (bench/benchmarks.txt in the build folder: one line
# a benchmark, its name and its path). A program registered here must accept
# `--benchmark_out=FILE --benchmark_out_format=json` and write Google Benchmark's JSON there.
# bench-smoke: each benchmark once on a tiny input, through scripts/bench as a person runs it, to
# show that both still work (nothing is timed or judged).
function(qh_register_benchmark name)
  set_property(GLOBAL APPEND PROPERTY QH_BENCHMARKS "${name}=$<TARGET_FILE:${name}>")
  if(QH_BUILD_TESTS)
    add_test(NAME bench_smoke.${name}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/bench --smoke --no-build --build-dir ${CMAKE_BINARY_DIR} ${name})
    set_tests_properties(bench_smoke.${name} PROPERTIES LABELS bench-smoke TIMEOUT 300
      FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
  endif()
endfunction()
