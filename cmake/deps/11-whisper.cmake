# whisper.cpp (cmake/QhWhisperCpp.cmake). Its examples are configured but built only on request
# (`whisper-cli` for benchmarks).
#
# The CPU backend is built once per instruction-set level (plain x86-64 up to AVX-512 and AMX) as
# loadable modules, and the engine loads the best one this processor runs (engines/whisper/
# cpu_backend.cpp): one program is then portable and still uses AVX2 and FMA where they exist (a
# build for plain x86-64 alone recognises several times slower). The modules need the libraries
# shared: libwhisper, libggml and libggml-base sit beside them in bin/ of the build.
# The sanitizer presets build the plain x86-64 module alone (QH_GGML_CPU_VARIANTS=OFF, a module
# that the engine loads all the same): their tests check our code, and the other levels would be
# whisper.cpp's own code instrumented seven more times (a fifth of the sanitizer build).
option(QH_GGML_CPU_VARIANTS "Build the CPU backend once per instruction-set level" ON)
include(${CMAKE_SOURCE_DIR}/cmake/QhWhisperCpp.cmake)
qh_add_whisper_cpp(EXAMPLES SET BUILD_SHARED_LIBS ON GGML_BACKEND_DL ON GGML_CPU_ALL_VARIANTS ${QH_GGML_CPU_VARIANTS})

target_link_libraries(qh_deps INTERFACE whisper)
# Where this build's CPU backend modules are (the program looks beside itself first).
set(QH_GGML_BACKEND_DIR "${CMAKE_BINARY_DIR}/bin")
if(QH_GGML_CPU_VARIANTS)
  set(QH_GGML_CPU_VARIANTS_VALUE true)
else()
  set(QH_GGML_CPU_VARIANTS_VALUE false)
endif()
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
