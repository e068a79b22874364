set(QH_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# qh_add_gtest(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [TIMEOUT <s>] [ENV <k=v>...]
#              [RESOURCE_LOCK <name>])
# Builds one GoogleTest executable linked to the core and registers every test case under CTest
# with the given labels (one label per subsystem: `ctest -L settings`). Tests that share a
# RESOURCE_LOCK (heavy display or browser sessions) never run at the same time.
function(qh_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qh_core qh_test_support GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${QH_WARNINGS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENV}"
               RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
endfunction()

# qh_add_benchmark(<name> SOURCES <file>... [LIBS <lib>...])
function(qh_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qh_core benchmark::benchmark benchmark::benchmark_main ${ARG_LIBS})
endfunction()
