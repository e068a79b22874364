# The Windows program as users get it: its resources (application manifest, icon, version), the
# shipped folder and the per-user installer. Included from QhWindowsProgram.cmake once the program
# target exists.

# The product's name and version are those the program reports (src/build_config.hpp).
file(READ ${CMAKE_SOURCE_DIR}/src/build_config.hpp qh_build_config)
if(NOT qh_build_config MATCHES "kVersion = \"([0-9]+)\\.([0-9]+)\\.([0-9]+)\""
   OR NOT qh_build_config MATCHES "kProductName = \"([^\"]+)\"")
  message(FATAL_ERROR "src/build_config.hpp names no version or product name")
endif()
string(REGEX MATCH "kVersion = \"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"" _ "${qh_build_config}")
set(QH_PRODUCT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
string(REGEX MATCH "kProductName = \"([^\"]+)\"" _ "${qh_build_config}")
set(QH_PRODUCT_NAME "${CMAKE_MATCH_1}")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/build_config.hpp)

# ---- Resources ------------------------------------------------------------------------------
enable_language(RC)
# The icon file is made from the project's mark (a 256 x 256 PNG) with icoutils' icotool, which
# keeps the image as PNG inside the .ico (Windows scales it for the smaller sizes).
set(QH_WIN_PACKAGE_TOOLS ${CMAKE_SOURCE_DIR}/cmake/windows/package)
set(QH_WIN_MARK ${CMAKE_SOURCE_DIR}/ui/src/assets/quillharbor-mark.png)
find_program(QH_ICOTOOL icotool NO_CMAKE_FIND_ROOT_PATH)
if(NOT QH_ICOTOOL)
  message(FATAL_ERROR "icotool (Debian's icoutils) makes the program's icon: run scripts/bootstrap --windows.")
endif()
set(QH_WIN_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources-win)
set(QH_WIN_ICON ${QH_WIN_RESOURCE_DIR}/quillharbor.ico)
add_custom_command(OUTPUT ${QH_WIN_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QH_WIN_RESOURCE_DIR}
  COMMAND ${QH_ICOTOOL} -c -o ${QH_WIN_ICON} -r ${QH_WIN_MARK}
  DEPENDS ${QH_WIN_MARK} COMMENT "Making the program's icon" VERBATIM)

# qh_win_desktop_program(<target> <version>): the program's resources for that version (the
# application manifest, the icon, the version with the product's name), as a desktop program (the
# GUI subsystem: no console window of its own; the runs that print use the console they were
# started from, platform::use_parent_console).
function(qh_win_desktop_program target version)
  string(REPLACE "." "," commas "${version}")
  set(QH_WIN_VERSION_COMMAS "${commas},0")
  set(QH_WIN_VERSION4 "${version}.0")
  set(QH_PRODUCT_VERSION "${version}")
  set(dir ${QH_WIN_RESOURCE_DIR}/${target})
  set(QH_WIN_MANIFEST ${dir}/quillharbor.manifest)
  configure_file(${QH_WIN_PACKAGE_TOOLS}/quillharbor.manifest.in ${QH_WIN_MANIFEST} @ONLY)
  configure_file(${QH_WIN_PACKAGE_TOOLS}/quillharbor.rc.in ${dir}/quillharbor.rc @ONLY)
  set_source_files_properties(${dir}/quillharbor.rc PROPERTIES OBJECT_DEPENDS "${QH_WIN_ICON};${QH_WIN_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/quillharbor.rc)
  target_link_options(${target} PRIVATE -mwindows)
endfunction()
qh_win_desktop_program(quillharbor ${QH_PRODUCT_VERSION})

# ---- The shipped set and the installer ------------------------------------------------------
# `windows_package`: the shipped set alone in build/windows/package/Quillharbor (the program, the
# libraries it loads, the CPU backend modules, ONNX Runtime, the resources it ships and the
# licences), and the per-user installer build/windows/package/quillharbor-<version>-setup.exe.
set(QH_WIN_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
find_program(QH_MAKENSIS makensis NO_CMAKE_FIND_ROOT_PATH)
if(NOT QH_MAKENSIS)
  message(FATAL_ERROR "makensis (Debian's nsis) makes the installer: run scripts/bootstrap --windows.")
endif()

# The licences of what the program carries: whisper.cpp and ggml, ONNX Runtime, the C libraries
# and formatting sources compiled from Debian's source packages (their copyright files) and the
# header-only libraries.
set(QH_WIN_LICENSES "${QH_DEPS_DIR}/whisper-1.7.5/LICENSE|licenses/whisper.cpp.txt"
  "${QH_WIN_PACKAGE_TOOLS}/licenses/onnxruntime.txt|licenses/onnxruntime.txt")
foreach(source brotli curl kissfft libarchive libsndfile libsodium libsoxr openssl sqlite3 zlib)
  list(APPEND QH_WIN_LICENSES "${QH_WIN_DEPS}/library-sources/${source}/debian/copyright|licenses/${source}.txt")
endforeach()
# Argon2: the reference implementation's folder of cryptsetup's sources, with its own licence.
list(APPEND QH_WIN_LICENSES "${QH_WIN_DEPS}/library-sources/argon2/LICENSE|licenses/argon2.txt")
# The header-only libraries come from the same Debian packages as the Linux build's, whose copyright
# files the build machine holds.
foreach(package nlohmann-json3-dev libfmt-dev libspdlog-dev libboost1.74-dev)
  if(NOT EXISTS /usr/share/doc/${package}/copyright)
    message(FATAL_ERROR "/usr/share/doc/${package}/copyright is missing: run scripts/bootstrap first.")
  endif()
  list(APPEND QH_WIN_LICENSES "/usr/share/doc/${package}/copyright|licenses/${package}.txt")
endforeach()
foreach(source cmark-gfm icu)
  list(APPEND QH_WIN_LICENSES "${QH_WIN_DEPS}/sources/${source}/debian/copyright|licenses/${source}.txt")
endforeach()

# The installer's update signature: a minisign signature (prehashed) with the update key, written
# beside the installer as <installer>.minisig and, as the release manifest's "signature" carries
# it, base64 in <installer>.sig. A release build names its secret key in QH_UPDATE_SIGNING_KEY
# (kept outside the repository; the program trusts QH_UPDATER_PUBKEY); any other build signs with a
# test key made in the build folder, which the program does not trust (only a test that names its
# public key through QUILLHARBOR_UPDATE_PUBKEY does). QH_WIN_UPDATE_PUBKEY_FILE holds the base64
# of the public-key file of the key that signs.
find_program(QH_MINISIGN minisign NO_CMAKE_FIND_ROOT_PATH)
if(NOT QH_MINISIGN)
  message(FATAL_ERROR "minisign signs the installer for the updater: run scripts/bootstrap --windows.")
endif()
set(QH_UPDATE_SIGNING_KEY "" CACHE FILEPATH
  "minisign secret key that signs the Windows installer for the updater (empty: a test key in the build folder)")
set(QH_WIN_UPDATE_PUBKEY_FILE ${CMAKE_BINARY_DIR}/update-key/update.pub.b64)
if(QH_UPDATE_SIGNING_KEY)
  set(QH_WIN_SIGNING_KEY ${QH_UPDATE_SIGNING_KEY})
  file(WRITE ${QH_WIN_UPDATE_PUBKEY_FILE} "${QH_UPDATER_PUBKEY}")
else()
  set(QH_WIN_SIGNING_KEY ${CMAKE_BINARY_DIR}/update-key/test.key)
  if(NOT EXISTS ${QH_WIN_SIGNING_KEY})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/update-key)
    execute_process(COMMAND ${QH_MINISIGN} -G -W -p ${CMAKE_BINARY_DIR}/update-key/test.pub -s ${QH_WIN_SIGNING_KEY}
      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE error)
    if(failed)
      message(FATAL_ERROR "minisign could not make the test update key: ${error}")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${CMAKE_BINARY_DIR}/update-key/test.pub OUTPUT_VARIABLE pubkey RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "base64 could not read the test update key")
  endif()
  file(WRITE ${QH_WIN_UPDATE_PUBKEY_FILE} "${pubkey}")
endif()

# qh_win_package(<target> PROGRAM <program target> VERSION <version> DIR <folder> [COMPRESSOR <nsis>])
# The target makes <folder>/Quillharbor (the shipped set), <folder>/quillharbor-<version>-setup.exe
# and its update signature.
function(qh_win_package target)
  cmake_parse_arguments(ARG "" "PROGRAM;VERSION;DIR;COMPRESSOR" "" ${ARGN})
  set(compressor)
  if(ARG_COMPRESSOR)
    set(compressor -DCOMPRESSOR=${ARG_COMPRESSOR})
  endif()
  set(shipped "$<TARGET_FILE:${ARG_PROGRAM}>|quillharbor.exe" "${CMAKE_BINARY_DIR}/onnxruntime.dll|onnxruntime.dll"
    "${CMAKE_BINARY_DIR}/resources/models/silero_vad_v4.onnx|resources/models/silero_vad_v4.onnx")
  foreach(library whisper ggml ggml-base ${QH_GGML_TARGETS})
    list(APPEND shipped "$<TARGET_FILE:${library}>|$<TARGET_FILE_NAME:${library}>")
  endforeach()
  list(APPEND shipped ${QH_WIN_LICENSES})
  list(JOIN shipped "\n" shipped)
  file(GENERATE OUTPUT ${ARG_DIR}/shipped-files.txt CONTENT "${shipped}\n")
  set(installer ${ARG_DIR}/quillharbor-${ARG_VERSION}-setup.exe)
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -DLIST=${ARG_DIR}/shipped-files.txt -DOUT=${ARG_DIR}/Quillharbor
      -DNSH=${ARG_DIR}/files.nsh -P ${QH_WIN_PACKAGE_TOOLS}/make_package.cmake
    COMMAND ${QH_MAKENSIS} -V2 -DVERSION=${ARG_VERSION} -DOUTFILE=${installer} -DSOURCE=${ARG_DIR}/Quillharbor
      -DFILES=${ARG_DIR}/files.nsh -DIDENTIFIER=${QH_APP_IDENTIFIER} -DPUBLISHER=${QH_APP_PUBLISHER}
      -DICON=${QH_WIN_ICON} ${compressor} ${QH_WIN_PACKAGE_TOOLS}/installer.nsi
    COMMAND ${QH_MINISIGN} -S -s ${QH_WIN_SIGNING_KEY} -m ${installer} -x ${installer}.minisig
      -t "quillharbor-${ARG_VERSION}-setup.exe"
    COMMAND sh -c "base64 -w0 \"$1\" > \"$2\"" sign ${installer}.minisig ${installer}.sig
    BYPRODUCTS ${installer} ${installer}.minisig ${installer}.sig
    COMMENT "Making the shipped folder and the installer ${installer}" VERBATIM)
  add_dependencies(${target} ${ARG_PROGRAM} whisper ggml ggml-base ${QH_GGML_TARGETS} qh_win_onnxruntime_dll)
endfunction()
set(QH_WIN_SHIPPED ${QH_WIN_PACKAGE_DIR}/Quillharbor)
set(QH_WIN_INSTALLER ${QH_WIN_PACKAGE_DIR}/quillharbor-${QH_PRODUCT_VERSION}-setup.exe)
qh_win_package(windows_package PROGRAM quillharbor VERSION ${QH_PRODUCT_VERSION} DIR ${QH_WIN_PACKAGE_DIR})

# The update tests' newer release: the same build linked once more with another version stamped in
# (src/build_version.cpp compiled with QH_STAMPED_VERSION, the resources of that version), and its
# installer (`windows_package_next`, in build/windows/package-next; compressed with the quicker zlib).
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _ "${QH_PRODUCT_VERSION}")
math(EXPR qh_next_patch "${CMAKE_MATCH_3} + 1")
set(QH_WIN_NEXT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${qh_next_patch}" CACHE STRING
  "The version stamped into the update tests' newer program and installer")
add_executable(quillharbor_next EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/build_version.cpp)
target_compile_definitions(quillharbor_next PRIVATE QH_STAMPED_VERSION="${QH_WIN_NEXT_VERSION}")
target_link_libraries(quillharbor_next PRIVATE qh_core qh_win_engines)
target_compile_options(quillharbor_next PRIVATE ${QH_WARNINGS})
set_target_properties(quillharbor_next PROPERTIES OUTPUT_NAME quillharbor
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/package-next/program)
qh_win_desktop_program(quillharbor_next ${QH_WIN_NEXT_VERSION})
set(QH_WIN_NEXT_INSTALLER ${CMAKE_BINARY_DIR}/package-next/quillharbor-${QH_WIN_NEXT_VERSION}-setup.exe)
qh_win_package(windows_package_next PROGRAM quillharbor_next VERSION ${QH_WIN_NEXT_VERSION}
  DIR ${CMAKE_BINARY_DIR}/package-next COMPRESSOR zlib)

# ---- Tests ----------------------------------------------------------------------------------
function(qh_win_add_package_tests)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run)
  set(wine_path "WINEPATH=Z:${CMAKE_BINARY_DIR}/wine-dlls")
  # The speech runtime loaded on first use, with and without the Visual C++ runtime (Wine's own
  # MSVCP140_1.dll switched off for the second run).
  set(source ${CMAKE_SOURCE_DIR}/tests/windows/speech_runtime_test.cpp)
  qh_add_gtest(windows_speech_runtime_tests LABELS windows SOURCES ${source} ENV ${wine_path})
  # The second program's Wine runs without MSVCP140_1.dll from the start (its listing as well).
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QH_EXPECT_NO_VISUAL_CPP_RUNTIME=1
    WINEDLLOVERRIDES=mscoree,mshtml,msvcp140_1= ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run)
  qh_add_gtest(windows_speech_runtime_missing_tests LABELS windows SOURCES ${source} ENV ${wine_path}
    TEST_PREFIX without_visual_cpp.)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run)
  foreach(program windows_speech_runtime_tests windows_speech_runtime_missing_tests)
    qh_win_beside_onnxruntime(${program})
    add_dependencies(${program} qh_wine_dxcore)
  endforeach()

  # The shipped folder (made by the target windows_package, which scripts/test-windows builds):
  # imports, the program's subsystem and resources, its build identity under wine64.
  add_test(NAME windows_shipped_check
    COMMAND ${QH_WIN_PACKAGE_TOOLS}/check-shipped ${QH_WIN_SHIPPED} ${CMAKE_OBJDUMP} ${QH_PRODUCT_VERSION}
      ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run)
  set_tests_properties(windows_shipped_check PROPERTIES LABELS windows-package FAIL_REGULAR_EXPRESSION "^FAIL")

  # The installer (built by the target windows_package, which scripts/test-windows builds) in a
  # fresh Wine prefix: install, the installed program's identity, a page test against it, uninstall.
  set(pages ${CMAKE_SOURCE_DIR}/tests/ui/pages)
  set(double ${QH_HOST_BUILD_DIR}/tests/doubles/qh_session_double)
  add_test(NAME windows_install
    COMMAND ${QH_WIN_PACKAGE_TOOLS}/install-test ${QH_WIN_INSTALLER} ${QH_PRODUCT_VERSION} ${CMAKE_BINARY_DIR}/wine-dlls
      node ${pages}/sign_in.mjs --double ${double} --ui ${QH_UI_DIR} --pages ${QH_UI_PAGETEST_DIST}
      --shots ${CMAKE_BINARY_DIR}/screenshots/install --project ${QH_FIREBASE_PROJECT_ID}
      --issuer-prefix ${QH_FIREBASE_ISSUER_PREFIX})

  # An update from this build's installer to the newer one (windows_package_next) in a fresh Wine
  # prefix, started from the page of the installed program.
  add_test(NAME windows_update
    COMMAND ${QH_WIN_PACKAGE_TOOLS}/update-test ${QH_WIN_INSTALLER} ${QH_PRODUCT_VERSION}
      ${QH_WIN_NEXT_INSTALLER} ${QH_WIN_NEXT_VERSION} ${CMAKE_BINARY_DIR}/wine-dlls
      node ${CMAKE_SOURCE_DIR}/tests/windows/pages/update_install.mjs --double ${double} --ui ${QH_UI_DIR}
      --signature ${QH_WIN_NEXT_INSTALLER}.sig --pubkey ${QH_WIN_UPDATE_PUBKEY_FILE}
      --shots ${CMAKE_BINARY_DIR}/screenshots/update --project ${QH_FIREBASE_PROJECT_ID}
      --issuer-prefix ${QH_FIREBASE_ISSUER_PREFIX})
  math(EXPR timeout "300 * ${QH_TEST_TIME_SCALE}")
  set_tests_properties(windows_install windows_update PROPERTIES LABELS windows-package TIMEOUT ${timeout}
    FAIL_REGULAR_EXPRESSION "^FAIL" ENVIRONMENT QH_TEST_TIME_SCALE=${QH_TEST_TIME_SCALE})
endfunction()
if(QH_BUILD_TESTS)
  cmake_language(DEFER CALL qh_win_add_package_tests)
endif()
