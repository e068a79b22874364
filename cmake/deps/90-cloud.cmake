# Cloud dictation: its build settings are in cmake/QhProductSettings.cmake.
target_link_libraries(qh_deps INTERFACE OpenSSL::SSL)
