# whisper.cpp, compiled from the source tree in the dependency cache (with the project's patches,
# scripts/deps/11-whisper.sh) as part of the build: CPU only, its warnings silenced. The Linux
# build (cmake/deps/11-whisper.cmake) and the Windows cross build
# (cmake/windows/QhWindowsEngines.cmake) both add it through qh_add_whisper_cpp.
set(QH_WHISPER_DIR "${QH_DEPS_DIR}/whisper-1.7.5")
if(NOT EXISTS "${QH_WHISPER_DIR}/CMakeLists.txt" OR NOT EXISTS "${QH_WHISPER_DIR}/include/whisper.h")
  message(FATAL_ERROR
    "The whisper.cpp source is missing from the dependency cache (${QH_WHISPER_DIR}).\n"
    "Run scripts/bootstrap first (with the same QH_DEPS_DIR), then configure again.")
endif()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QH_WHISPER_DIR}/.qh-stamp")

# qh_add_whisper_cpp([EXAMPLES] [SET <option> <value>...] [FLAGS <flag>...])
#   EXAMPLES  configures its examples too (built only on request, e.g. `whisper-cli`)
#   SET       the build's own options, each name followed by its value (BUILD_SHARED_LIBS, the
#             CPU backend's instruction sets, ...)
#   FLAGS     more compile flags for its C and C++ sources
# Defines its targets `whisper` and `ggml`.
function(qh_add_whisper_cpp)
  cmake_parse_arguments(ARG "EXAMPLES" "" "SET;FLAGS" ${ARGN})
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)  # let the plain variables below set its options
  set(CMAKE_POLICY_DEFAULT_CMP0126 NEW)  # ... and its cache variables
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES ${ARG_EXAMPLES})
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)
  set(GGML_NATIVE OFF)
  set(GGML_STATIC OFF)
  set(GGML_OPENMP OFF)
  set(GGML_BLAS OFF)
  set(GGML_CCACHE OFF)  # the project's compiler launcher already applies
  set(GGML_ALL_WARNINGS OFF)
  while(ARG_SET)
    list(POP_FRONT ARG_SET name value)
    set(${name} ${value})
  endwhile()
  list(JOIN ARG_FLAGS " " flags)
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -w ${flags}")
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -w ${flags}")
  add_subdirectory("${QH_WHISPER_DIR}" "${CMAKE_BINARY_DIR}/_deps/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
endfunction()
