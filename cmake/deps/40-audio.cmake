# Audio capture: PulseAudio (devices, capture, playback, monitor sources), WAV decoding, the
# resampler and the FFT of the level meter.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QH_AUDIO REQUIRED IMPORTED_TARGET libpulse libpulse-simple sndfile soxr kissfft-float)
target_link_libraries(qh_core PUBLIC PkgConfig::QH_AUDIO)

# The feedback cues are our own: a small tool writes resources/rec_start.wav and rec_stop.wav.
add_executable(qh_make_cues ${CMAKE_SOURCE_DIR}/tools/audio/make_cues.cpp)
target_compile_options(qh_make_cues PRIVATE ${QH_WARNINGS})
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/resources/rec_start.wav ${CMAKE_BINARY_DIR}/resources/rec_stop.wav
  COMMAND qh_make_cues ${CMAKE_BINARY_DIR}/resources
  DEPENDS qh_make_cues
  COMMENT "Writing the feedback cues")
add_custom_target(qh_feedback_cues DEPENDS ${CMAKE_BINARY_DIR}/resources/rec_start.wav ${CMAKE_BINARY_DIR}/resources/rec_stop.wav)
add_dependencies(qh_core qh_feedback_cues)
