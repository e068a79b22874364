# Cloud dictation: the live dictation service's origin (its clip endpoint is used when a ticket
# names none). The web application's origin is the sign-in subsystem's build setting.
set(QH_LIVE_DICTATION_ORIGIN "https://live.quillharbor.invalid" CACHE STRING
  "Origin of the live dictation service (set it for a real build)")
configure_file(${CMAKE_SOURCE_DIR}/cmake/cloud_config.hpp.in ${CMAKE_BINARY_DIR}/generated/cloud_config.hpp @ONLY)
target_link_libraries(qh_deps INTERFACE OpenSSL::SSL)
