# The test programs of the Windows cross build, run under wine64 (cmake/windows/wine-run). The
# subsystems' test folders are the Linux build's own (tests/<label>/CMakeLists.txt: one list of
# sources for both builds); what stays Linux-only there is marked in those files.
if(NOT QH_BUILD_TESTS)
  return()
endif()
enable_testing()

# GoogleTest from its sources (it defines the GTest:: targets); find_package(GTest) in the test
# helpers finds them through an empty package file.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${QH_WIN_DEPS}/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
file(WRITE ${CMAKE_BINARY_DIR}/gtest-config/GTestConfig.cmake "# targets come from the source build\n")
set(GTest_DIR ${CMAKE_BINARY_DIR}/gtest-config CACHE PATH "" FORCE)

# Test programs run under wine64 in a prefix of this build (cmake/windows/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run)
set(QH_PCH OFF)

# cpp-httplib, header-only over the OpenSSL of the Windows prefix, for the local doubles of outside
# services (scripts/deps/windows/12-httplib.sh). It links Winsock and the certificate stores'
# libraries itself on MSVC only.
set(QH_WIN_HTTPLIB "${QH_DEPS_DIR}/windows-httplib-0.11.4/include")
if(NOT EXISTS "${QH_WIN_HTTPLIB}/httplib.h")
  message(FATAL_ERROR "cpp-httplib is missing from the dependency cache: run scripts/bootstrap --windows first.")
endif()
add_library(qh_win_httplib INTERFACE)
target_include_directories(qh_win_httplib SYSTEM INTERFACE ${QH_WIN_HTTPLIB})
target_compile_definitions(qh_win_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(qh_win_httplib INTERFACE qh_win::ssl qh_win::crypto ws2_32 crypt32 cryptui)

# The simulated platform's facilities that the tests put in place of the system's (qh_core has only
# the simulated shell's loop and its stand-in shortcuts).
file(GLOB QH_WIN_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/sim/*.cpp)
list(FILTER QH_WIN_SIM_SOURCES EXCLUDE REGEX "/sim_shell\\.cpp$|/sim_global_shortcut\\.cpp$")
add_library(qh_win_sim STATIC ${QH_WIN_SIM_SOURCES})
target_link_libraries(qh_win_sim PUBLIC qh_core)
target_compile_options(qh_win_sim PRIVATE ${QH_WARNINGS})

# The shared test helpers: every one but the private D-Bus session and keyring (Linux only) and the
# shipped program started as a process of its own (its start and stop are still POSIX's; the
# labels built here run the program inside the test process instead).
file(GLOB QH_WIN_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER QH_WIN_TEST_SUPPORT_SOURCES EXCLUDE REGEX "/private_keyring\\.cpp$|/headless_program\\.cpp$")
# The program's commands reach the engines, which stand on the core: the two static libraries form
# one cycle, which CMake lists twice on the link line.
target_link_libraries(qh_core PUBLIC qh_win_engines)
add_library(qh_test_support STATIC ${QH_WIN_TEST_SUPPORT_SOURCES})
target_link_libraries(qh_test_support PUBLIC qh_core qh_win_sim GTest::gtest GTest::gmock)
target_include_directories(qh_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(qh_test_support PRIVATE ${QH_WARNINGS})
target_compile_definitions(qh_test_support PUBLIC
  QH_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QH_BINARY_DIR="${CMAKE_BINARY_DIR}" QH_DEPS_DIR="${QH_DEPS_DIR}")

# The subsystems' tests, from the Linux build's folders, with ONNX Runtime's library beside their
# programs (the engines load it).
set(dirs doubles core settings formatting session notes)
foreach(dir ${dirs})
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/${dir} ${CMAKE_BINARY_DIR}/tests/${dir})
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests/${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      qh_win_beside_onnxruntime(${target})
    endif()
  endforeach()
endforeach()

add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)

# The recognition tests that need the program's managers as well as the engines and their test
# models (qh_recognition_test_assets, made with the engines' tests in QhWindowsEngines.cmake once
# the whole configuration has been read).
function(qh_win_add_recognition_manager_tests)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run)
  qh_add_gtest(recognition_manager_tests LABELS recognition
    SOURCES ${CMAKE_SOURCE_DIR}/tests/recognition/transcription_manager_test.cpp
    LIBS qh_recognition_test_assets ENV "WINEPATH=Z:${CMAKE_BINARY_DIR}/wine-dlls" TIMEOUT 120)
  qh_win_beside_onnxruntime(recognition_manager_tests)
  add_dependencies(recognition_manager_tests qh_wine_dxcore)
endfunction()
cmake_language(DEFER CALL qh_win_add_recognition_manager_tests)
