# whisper.cpp, compiled from the source tree in the dependency cache as part of this build: CPU
# only, its warnings silenced. Its examples are configured but built only on request (`whisper-cli`
# for benchmarks).
#
# The CPU backend is built once per instruction-set level (plain x86-64 up to AVX-512 and AMX) as
# loadable modules, and the engine loads the best one this processor runs (engines/whisper/
# cpu_backend.cpp): one program is then portable and still uses AVX2 and FMA where they exist (a
# build for plain x86-64 alone recognises several times slower). The modules need the libraries
# shared: libwhisper, libggml and libggml-base sit beside them in bin/ of the build.
set(QH_WHISPER_DIR "${QH_DEPS_DIR}/whisper-1.7.5")
if(NOT EXISTS "${QH_WHISPER_DIR}/CMakeLists.txt" OR NOT EXISTS "${QH_WHISPER_DIR}/include/whisper.h")
  message(FATAL_ERROR
    "The whisper.cpp source is missing from the dependency cache (${QH_WHISPER_DIR}).\n"
    "Run scripts/bootstrap first (with the same QH_DEPS_DIR), then configure again.")
endif()

block(SCOPE_FOR VARIABLES)
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)  # let the plain variables below set its options
  set(BUILD_SHARED_LIBS ON)
  set(GGML_BACKEND_DL ON)
  set(GGML_CPU_ALL_VARIANTS ON)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES ON)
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
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -w")
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -w")
  add_subdirectory("${QH_WHISPER_DIR}" "${CMAKE_BINARY_DIR}/_deps/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
endblock()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QH_WHISPER_DIR}/.qh-stamp")

target_link_libraries(qh_deps INTERFACE whisper)
# Where this build's CPU backend modules are (the program looks beside itself first).
set(QH_GGML_BACKEND_DIR "${CMAKE_BINARY_DIR}/bin")
configure_file(${CMAKE_SOURCE_DIR}/cmake/whisper_backends_config.hpp.in
  ${CMAKE_BINARY_DIR}/generated/whisper_backends_config.hpp @ONLY)

# whisper-cli, the benchmarks' reference program, reads its audio through one source file that
# compiles the whole of an audio-decoding library (some 100 s at -O3, 13 s at -O1). Its speech
# recognition is in the whisper and ggml libraries above, built as they always are; only the file
# reading is optimised less, which changes no figure that the benchmarks compare.
if(TARGET common)
  set_source_files_properties("${QH_WHISPER_DIR}/examples/common-whisper.cpp"
    DIRECTORY "${QH_WHISPER_DIR}/examples" PROPERTIES COMPILE_OPTIONS "-O1")
endif()
