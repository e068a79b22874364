# Sign-in and user session: libcurl (HTTPS client) and OpenSSL (RS256, SHA-256, random bytes).
find_package(CURL REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
target_link_libraries(qh_deps INTERFACE CURL::libcurl OpenSSL::Crypto)

# The generated headers of the build settings (cmake/QhProductSettings.cmake).
target_include_directories(qh_deps INTERFACE ${CMAKE_BINARY_DIR}/generated)
