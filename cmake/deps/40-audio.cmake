# Audio capture: PulseAudio (devices, capture, playback, monitor sources), WAV decoding, the
# resampler and the FFT of the level meter.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QH_AUDIO REQUIRED IMPORTED_TARGET libpulse libpulse-simple sndfile soxr kissfft-float)
target_link_libraries(qh_deps INTERFACE PkgConfig::QH_AUDIO)

# The feedback cues are our own: a small tool writes resources/rec_start.wav and rec_stop.wav.
add_executable(qh_make_cues ${CMAKE_SOURCE_DIR}/tools/audio/make_cues.cpp)
target_compile_options(qh_make_cues PRIVATE ${QH_WARNINGS})
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/resources/rec_start.wav ${CMAKE_BINARY_DIR}/resources/rec_stop.wav
  COMMAND qh_make_cues ${CMAKE_BINARY_DIR}/resources
  DEPENDS qh_make_cues
  COMMENT "Writing the feedback cues")
add_custom_target(qh_feedback_cues DEPENDS ${CMAKE_BINARY_DIR}/resources/rec_start.wav ${CMAKE_BINARY_DIR}/resources/rec_stop.wav)
add_dependencies(qh_layer_core qh_feedback_cues)

# What the simulated microphone says when the program runs without a sound server
# (QUILLHARBOR_SIM_MICROPHONE, set by scripts/run): a short phrase spoken by espeak-ng, followed by
# a second of silence so that each pass ends a speech window.
find_program(QH_ESPEAK espeak-ng)
find_program(QH_SOX sox)
if(QH_ESPEAK AND QH_SOX)
  set(QH_SIM_PHRASE_WAV ${CMAKE_BINARY_DIR}/resources/sim_microphone.wav)
  add_custom_command(
    OUTPUT ${QH_SIM_PHRASE_WAV}
    COMMAND ${QH_ESPEAK} -v en-us -s 150 -w ${CMAKE_BINARY_DIR}/resources/sim_microphone_voice.wav
      "The patient reports a mild headache since Monday."
    COMMAND ${QH_SOX} ${CMAKE_BINARY_DIR}/resources/sim_microphone_voice.wav -r 16000 -c 1 -b 16 ${QH_SIM_PHRASE_WAV}
      pad 0.3 1.0
    COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/resources/sim_microphone_voice.wav
    COMMENT "Speaking the simulated microphone's phrase")
  add_custom_target(qh_sim_microphone_phrase DEPENDS ${QH_SIM_PHRASE_WAV})
  add_dependencies(qh_layer_core qh_sim_microphone_phrase)
endif()
