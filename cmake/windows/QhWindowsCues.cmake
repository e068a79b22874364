# The feedback cues beside the program (resources/rec_start.wav and rec_stop.wav, which the start
# and stop sounds play), written as in the Linux build by the cue tool (tools/audio/make_cues.cpp),
# here compiled for the build machine with its C++ compiler (QH_HOST_CXX, QhWindowsProgram.cmake).
set(QH_HOST_MAKE_CUES ${CMAKE_BINARY_DIR}/host/qh_make_cues)
add_custom_command(OUTPUT ${QH_HOST_MAKE_CUES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${QH_HOST_CXX} -std=c++23 -O2 -Wall -Wextra ${CMAKE_SOURCE_DIR}/tools/audio/make_cues.cpp
    -o ${QH_HOST_MAKE_CUES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/audio/make_cues.cpp
  COMMENT "Building the feedback cues' tool for the build machine" VERBATIM)
set(QH_WIN_FEEDBACK_CUES ${CMAKE_BINARY_DIR}/resources/rec_start.wav ${CMAKE_BINARY_DIR}/resources/rec_stop.wav)
add_custom_command(OUTPUT ${QH_WIN_FEEDBACK_CUES}
  COMMAND ${QH_HOST_MAKE_CUES} ${CMAKE_BINARY_DIR}/resources
  DEPENDS ${QH_HOST_MAKE_CUES}
  COMMENT "Writing the feedback cues" VERBATIM)
add_custom_target(qh_win_feedback_cues DEPENDS ${QH_WIN_FEEDBACK_CUES})
add_dependencies(quillharbor qh_win_feedback_cues)
