# The speech engines in the Windows cross build, and their tests under wine64 (label recognition):
# - whisper.cpp from the source tree the Linux build compiles (cmake/QhWhisperCpp.cmake): CPU
#   only, its CPU backend built once per instruction-set level as DLL modules, of which the engine
#   loads the best this processor runs from beside the program, as in the Linux build; its
#   threads are ggml's own Windows threads, OpenMP stays off as in the Linux build;
# - ONNX Runtime 1.22.0: the Windows DLL of the npm package the Linux build takes its library from
#   (scripts/deps/windows/40-onnxruntime.sh) with the Linux build's C API headers. The program
#   loads it on first use (platform/windows/onnx_runtime.cpp); the import library, made here from
#   the DLL's export table, serves the tests that call the runtime directly;
#   qh_win_beside_onnxruntime copies the DLL beside a program that uses it;
# - qh_win_engines: the engines layer (engines/), the Silero voice-activity model and the medical
#   vocabulary of audio_toolkit/, and the modules of managers/ that stand on the engines alone (the
#   Parakeet recognizer with its decoders, the inference queue).
# Included from QhWindows.cmake once qh_core is defined.

# ONNX Runtime.
set(QH_WIN_ORT_DLL "${QH_WIN_DEPS}/onnxruntime/bin/onnxruntime.dll")
set(QH_ORT_INCLUDE "${QH_DEPS_DIR}/onnxruntime/include")
if(NOT EXISTS "${QH_WIN_ORT_DLL}" OR NOT EXISTS "${QH_ORT_INCLUDE}/onnxruntime_c_api.h")
  message(FATAL_ERROR
    "ONNX Runtime for Windows is missing from the dependency cache (${QH_WIN_ORT_DLL}).\n"
    "Run scripts/bootstrap --windows first (with the same QH_DEPS_DIR), then configure again.")
endif()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${QH_WIN_DEPS}/onnxruntime/.qh-stamp" "${QH_DEPS_DIR}/onnxruntime/.qh-stamp")

# The import library: the names in the DLL's export table, written as a module definition file
# that dlltool turns into the library MinGW's linker takes.
set(QH_WIN_ORT_IMPLIB "${CMAKE_BINARY_DIR}/onnxruntime/libonnxruntime.dll.a")
if(NOT EXISTS "${QH_WIN_ORT_IMPLIB}" OR "${QH_WIN_ORT_DLL}" IS_NEWER_THAN "${QH_WIN_ORT_IMPLIB}")
  # objdump lists the exported names as lines "<tab>[  <n>] <name>" below "[Ordinal/Name Pointer] Table".
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${QH_WIN_ORT_DLL}"
                  COMMAND sed -n "/^\\[Ordinal\\/Name Pointer\\] Table/,/^$/s/^\t\\[ *[0-9]*\\] \\([A-Za-z_][A-Za-z0-9_]*\\)$/  \\1/p"
                  OUTPUT_VARIABLE names RESULT_VARIABLE failed)
  if(failed OR NOT names MATCHES "(^|\n)  OrtGetApiBase\n")
    message(FATAL_ERROR "Cannot read the export table of ${QH_WIN_ORT_DLL} with ${CMAKE_OBJDUMP}.")
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/onnxruntime/onnxruntime.def" "LIBRARY onnxruntime.dll\nEXPORTS\n${names}")
  execute_process(COMMAND ${CMAKE_DLLTOOL} -d "${CMAKE_BINARY_DIR}/onnxruntime/onnxruntime.def"
                          -D onnxruntime.dll -l "${QH_WIN_ORT_IMPLIB}" RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${QH_WIN_ORT_IMPLIB}")
    message(FATAL_ERROR "${CMAKE_DLLTOOL} could not make the import library of ${QH_WIN_ORT_DLL}.")
  endif()
endif()

# cmake/windows/onnxruntime/ holds the header as MinGW reads it, in front of the header itself.
add_library(qh_win_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(qh_win_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QH_WIN_ORT_DLL}"
  IMPORTED_IMPLIB "${QH_WIN_ORT_IMPLIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/onnxruntime;${QH_ORT_INCLUDE}")

# qh_win_beside_onnxruntime(<target>...): the runtime DLL in the build's program folder before each
# program is linked (a test program is run to list its tests as soon as it is linked); copied once.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/onnxruntime.dll"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${QH_WIN_ORT_DLL}" "${CMAKE_BINARY_DIR}/onnxruntime.dll"
  DEPENDS "${QH_WIN_ORT_DLL}" VERBATIM)
add_custom_target(qh_win_onnxruntime_dll DEPENDS "${CMAKE_BINARY_DIR}/onnxruntime.dll")
function(qh_win_beside_onnxruntime)
  foreach(target ${ARGN})
    add_dependencies(${target} qh_win_onnxruntime_dll)
  endforeach()
endfunction()

# whisper.cpp. The CPU backend is built once per instruction-set level (plain x86-64 up to AVX-512
# and AMX) as modules (ggml-cpu-<level>.dll), which need the whisper and ggml libraries shared.
# ggml's Windows version is this build's (Windows 10). GCC keeps only 16-byte stack alignment on
# 64-bit Windows and still writes spilled 32-byte AVX values with aligned moves (GCC bug 54412):
# the assembler makes those moves unaligned.
include(${CMAKE_SOURCE_DIR}/cmake/QhWhisperCpp.cmake)
qh_add_whisper_cpp(
  SET BUILD_SHARED_LIBS ON GGML_BACKEND_DL ON GGML_CPU_ALL_VARIANTS ON GGML_WIN_VER 0x0A00
  FLAGS -Wa,-muse-unaligned-vector-move)
# The libraries and the modules go where the programs that use them are (the build folder): the
# engine loads the modules from beside the running program only, each by its full path (ggml
# names the files it looks for ggml-cpu-*.dll, without MinGW's lib prefix).
get_property(QH_GGML_TARGETS DIRECTORY ${QH_WHISPER_DIR}/ggml/src PROPERTY BUILDSYSTEM_TARGETS)
list(FILTER QH_GGML_TARGETS INCLUDE REGEX "^ggml-cpu-[a-z0-9]+$")
set_target_properties(whisper ggml ggml-base ${QH_GGML_TARGETS} PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set_target_properties(${QH_GGML_TARGETS} PROPERTIES PREFIX "")
# Like the programs, they carry the C++ and GCC runtimes and winpthread inside, and export none of
# those runtimes' names (two libraries that both exported one could not be linked together).
foreach(library whisper ggml ggml-base ${QH_GGML_TARGETS})
  target_link_options(${library} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL)
endforeach()
target_compile_options(ggml-cpu-sapphirerapids PRIVATE -include ${CMAKE_CURRENT_LIST_DIR}/amx_tile_stride.h)
# No folder of modules besides the program's own; one module per instruction-set level.
set(QH_GGML_BACKEND_DIR "")
set(QH_GGML_CPU_VARIANTS_VALUE true)
configure_file(${CMAKE_SOURCE_DIR}/cmake/whisper_backends_config.hpp.in
  ${CMAKE_BINARY_DIR}/generated/whisper_backends_config.hpp @ONLY)

# The engines and what they need below the application.
file(GLOB_RECURSE QH_WIN_ENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/engines/*.cpp)
list(APPEND QH_WIN_ENGINE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/audio_toolkit/vad.cpp ${CMAKE_SOURCE_DIR}/src/audio_toolkit/medical_vocabulary.cpp
  ${CMAKE_SOURCE_DIR}/src/audio_toolkit/medical_vocabulary_catalog.cpp ${CMAKE_SOURCE_DIR}/src/managers/inference_queue.cpp
  ${CMAKE_SOURCE_DIR}/src/managers/medical_beam_search.cpp ${CMAKE_SOURCE_DIR}/src/managers/medical_parakeet.cpp
  ${CMAKE_SOURCE_DIR}/src/managers/medical_parakeet_decode.cpp)
add_library(qh_win_engines STATIC ${QH_WIN_ENGINE_SOURCES})
# The engines call the runtime only through the table the platform layer loads on first use
# (platform/windows/onnx_runtime.cpp): they refer to no name of the import library, so the programs
# do not import onnxruntime.dll and start on a system without the Visual C++ runtime it needs
# (cmake/windows/package/check-shipped checks the program's imports). The platform layer's loader
# needs the runtime's header.
target_link_libraries(qh_win_engines PUBLIC qh_core whisper qh_win_onnxruntime)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/platform/windows/onnx_runtime.cpp TARGET_DIRECTORY qh_core APPEND
  PROPERTY INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/onnxruntime ${QH_ORT_INCLUDE})
target_include_directories(qh_win_engines PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_compile_options(qh_win_engines PRIVATE ${QH_WARNINGS})
qh_unity(qh_win_engines)

# The Silero model beside the programs, where the resource resolver looks for it.
include(${CMAKE_SOURCE_DIR}/cmake/deps/12-silero.cmake)

# The tests need the test helpers QhWindows.cmake defines after the libraries: they are added once
# the whole configuration has been read.
function(qh_win_add_engine_tests)
  set(tests ${CMAKE_SOURCE_DIR}/tests)

  # Wine 8.0 lacks dxcore.dll, which ONNX Runtime loads when it creates its environment: the tests
  # find a stand-in on Wine's search path (tests/support/wine_dxcore.c).
  add_library(qh_wine_dxcore SHARED ${tests}/support/wine_dxcore.c)
  set_target_properties(qh_wine_dxcore PROPERTIES OUTPUT_NAME dxcore PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wine-dlls)
  set(wine_path "WINEPATH=Z:${CMAKE_BINARY_DIR}/wine-dlls")

  # The recognition tests' models and speech, made on this machine by the generators the Linux
  # tests run at test time (tests/recognition/tools/prepare_fixtures.py).
  set(fixtures ${CMAKE_BINARY_DIR}/tests/recognition/fixtures)
  set(tools ${tests}/recognition/tools)
  add_custom_command(OUTPUT ${fixtures}/index.txt
    COMMAND /usr/bin/python3 ${tools}/prepare_fixtures.py ${fixtures}
    DEPENDS ${tools}/prepare_fixtures.py ${tools}/make_whisper_model.py ${tools}/make_parakeet_model.py
    COMMENT "Making the recognition tests' models and speech")
  add_custom_target(qh_recognition_fixtures DEPENDS ${fixtures}/index.txt)
  add_library(qh_recognition_test_assets STATIC
    ${tests}/recognition/recognition_assets.cpp ${tests}/recognition/recognition_assets_prepared.cpp)
  target_link_libraries(qh_recognition_test_assets PUBLIC qh_win_engines qh_test_support)
  target_include_directories(qh_recognition_test_assets PUBLIC ${tests}/recognition)
  target_compile_definitions(qh_recognition_test_assets PRIVATE QH_RECOGNITION_FIXTURES="${fixtures}")
  target_compile_options(qh_recognition_test_assets PRIVATE ${QH_WARNINGS})
  add_dependencies(qh_recognition_test_assets qh_recognition_fixtures)

  # The Linux build's recognition and engine smoke tests that need only the engines.
  qh_add_gtest(engines_smoke_tests LABELS recognition SOURCES ${tests}/engines_smoke/engines_smoke_test.cpp
    LIBS qh_win_engines ENV ${wine_path})
  qh_add_gtest(recognition_decode_tests LABELS recognition SOURCES
    ${tests}/recognition/medical_vocabulary_test.cpp ${tests}/recognition/medical_decode_test.cpp
    ${tests}/recognition/medical_beam_search_test.cpp ${tests}/recognition/queue_test.cpp
    LIBS qh_win_engines)
  qh_add_gtest(recognition_engine_tests LABELS recognition SOURCES ${tests}/recognition/parakeet_model_test.cpp
    LIBS qh_recognition_test_assets ENV ${wine_path} TIMEOUT 300)
  qh_add_gtest(recognition_whisper_tests LABELS recognition SOURCES ${tests}/recognition/whisper_engine_test.cpp
    LIBS qh_recognition_test_assets TIMEOUT 600)
  set(programs engines_smoke_tests recognition_decode_tests recognition_engine_tests recognition_whisper_tests)
  qh_win_beside_onnxruntime(${programs})
  foreach(program ${programs})
    add_dependencies(${program} qh_wine_dxcore)
  endforeach()
endfunction()
if(QH_BUILD_TESTS)
  cmake_language(DEFER CALL qh_win_add_engine_tests)
endif()
