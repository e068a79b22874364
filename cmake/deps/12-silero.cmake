# The Silero voice-activity model (v4), placed where the program's resource resolver looks for it:
# resources/models/ beside the executables of this build.
set(QH_SILERO_MODEL "${QH_DEPS_DIR}/models/silero_vad_v4.onnx")
if(NOT EXISTS "${QH_SILERO_MODEL}")
  message(FATAL_ERROR
    "The Silero model is missing from the dependency cache (${QH_SILERO_MODEL}).\n"
    "Run scripts/bootstrap first (with the same QH_DEPS_DIR), then configure again.")
endif()
configure_file("${QH_SILERO_MODEL}" "${CMAKE_BINARY_DIR}/resources/models/silero_vad_v4.onnx" COPYONLY)
