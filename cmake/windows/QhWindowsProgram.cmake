# The Windows program, quillharbor.exe: every module of qh_core with the engines, and the web UI's
# pages embedded as in the Linux build (cmake/QhWebUi.cmake). The pages are compressed by the
# build-time tool tools/embed_assets, which runs on the build machine: it is compiled here with the
# build machine's C++ compiler against its brotli and libcrypto (pkg-config of the build machine).
# Its page tests (label windows) drive the program under wine64 from Chromium.
# Included from QhWindows.cmake once the libraries and the engines are defined.

include(${CMAKE_SOURCE_DIR}/cmake/QhWebUi.cmake)

# The embedding tool for the build machine. The cross build's pkg-config search paths (if any are
# set in the environment) name the Windows prefix's packages, not the build machine's.
find_program(QH_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(QH_HOST_PKG_CONFIG NAMES pkg-config REQUIRED NO_CMAKE_FIND_ROOT_PATH)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_SYSROOT_DIR
    ${QH_HOST_PKG_CONFIG} --cflags --libs libbrotlienc libcrypto
  OUTPUT_VARIABLE host_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "The build machine's brotli and libcrypto development packages are needed "
    "to embed the web UI (pkg-config libbrotlienc libcrypto failed).")
endif()
separate_arguments(host_flags UNIX_COMMAND "${host_flags}")
set(QH_HOST_EMBED_ASSETS ${CMAKE_BINARY_DIR}/host/qh_embed_assets)
add_custom_command(OUTPUT ${QH_HOST_EMBED_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${QH_HOST_CXX} -std=c++23 -O2 -Wall -Wextra ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp
    -o ${QH_HOST_EMBED_ASSETS} ${host_flags}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp
  COMMENT "Building the web UI's embedding tool for the build machine" VERBATIM)
qh_embed_web_ui(qh_core ${QH_HOST_EMBED_ASSETS})

add_executable(quillharbor ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(quillharbor PRIVATE qh_core qh_win_engines)
target_compile_options(quillharbor PRIVATE ${QH_WARNINGS})
qh_win_beside_onnxruntime(quillharbor)
include(${CMAKE_CURRENT_LIST_DIR}/QhWindowsPackage.cmake)

# The program's page tests: the pages in Chromium against quillharbor.exe under wine64, each run in
# a Wine prefix of its own whose %APPDATA% is the test's data folder, with the identity and web application double of the Linux build (a program of the build machine; the
# Windows build has none): scripts/test-windows builds it in QH_HOST_BUILD_DIR.
set(QH_HOST_BUILD_DIR "${CMAKE_SOURCE_DIR}/build/release" CACHE PATH
  "Linux build of this source tree whose identity double (qh_session_double) the page tests use")
function(qh_win_add_program_tests)
  # The page harness starts a program without arguments of its own: a wrapper in the build runs
  # quillharbor.exe through cmake/windows/wine-program (a private sound server, the dxcore stand-in
  # of the engines' tests on Wine's search path).
  set(wrapper ${CMAKE_BINARY_DIR}/quillharbor-wine)
  file(GENERATE OUTPUT ${wrapper}
    CONTENT "#!/bin/sh\n# quillharbor.exe under wine64 in a Wine prefix of its own (cmake/windows/wine-program).\nexec '${CMAKE_SOURCE_DIR}/cmake/windows/wine-program' '$<TARGET_FILE:quillharbor>' '${CMAKE_BINARY_DIR}/wine-dlls' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  add_dependencies(quillharbor qh_wine_dxcore)
  set(double ${QH_HOST_BUILD_DIR}/tests/doubles/qh_session_double)
  set(pages ${CMAKE_SOURCE_DIR}/tests/ui/pages)
  # The Linux build's page tests whose program needs only what Wine gives: not those that watch the
  # microphone's level move (the program's microphone is the monitor of the sound server's silent
  # null sink) nor those that read windows of the simulated desktop (on Windows the program reads
  # the real desktop through UI Automation, whose client Wine 8 does not register).
  qh_add_pagetest_pages()
  foreach(name sign_in settings workspace offline_password models notes_pipeline)
    qh_add_page_test(${pages}/${name}.mjs NAME windows_page_${name} PROGRAM ${wrapper} DOUBLE ${double}
      PAGES ${QH_UI_PAGETEST_DIST} LABELS windows)
  endforeach()
  # The update control and the forced update take the release's Windows installer.
  foreach(name updates forced_update)
    qh_add_page_test(${pages}/${name}.mjs NAME windows_page_${name} PROGRAM ${wrapper} DOUBLE ${double}
      PAGES ${QH_UI_PAGETEST_DIST} LABELS windows ARGS --system windows-x86_64)
  endforeach()

  # Every command of the program's table from Chromium; the table is printed by a program of the
  # same code (tests/windows/command_table_main.cpp).
  add_executable(windows_command_table ${CMAKE_SOURCE_DIR}/tests/windows/command_table_main.cpp)
  target_link_libraries(windows_command_table PRIVATE qh_core qh_win_engines)
  target_compile_options(windows_command_table PRIVATE ${QH_WARNINGS})
  qh_win_beside_onnxruntime(windows_command_table)
  qh_add_page_test(${CMAKE_SOURCE_DIR}/tests/windows/pages/commands.mjs NAME windows_page_commands
    PROGRAM ${wrapper} DOUBLE ${double} LABELS windows
    ARGS --command-table $<TARGET_FILE:windows_command_table> --emulator ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run)
endfunction()
if(QH_BUILD_TESTS)
  cmake_language(DEFER CALL qh_win_add_program_tests)
endif()
