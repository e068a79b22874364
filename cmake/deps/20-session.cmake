# Sign-in and user session: libcurl (HTTPS client) and OpenSSL (RS256, SHA-256, random bytes).
find_package(CURL REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
target_link_libraries(qh_deps INTERFACE CURL::libcurl OpenSSL::Crypto)

# Build settings of the identity provider and the web application. Tests replace them at run time.
set(QH_FIREBASE_PROJECT_ID "quillharbor" CACHE STRING "Identity project id (token audience)")
set(QH_FIREBASE_ISSUER_PREFIX "https://securetoken.google.com/" CACHE STRING
  "Token issuer prefix, ending in a slash; the project id follows it")
set(QH_FIREBASE_PUBLIC_KEYS_URL "https://www.googleapis.com/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com" CACHE STRING
  "Endpoint that serves the identity provider's signing certificates")
# The web application's origin, one setting for everything that reaches it: browser sign-in and
# the code exchange, the cloud dictation API, the pages' content security policy and the pages'
# own requests. (QH_HOST_WEB_APP_ORIGIN, its former name for the pages, is still read when given.)
if(DEFINED QH_HOST_WEB_APP_ORIGIN AND NOT DEFINED CACHE{QH_WEB_APP_ORIGIN})
  set(QH_WEB_APP_ORIGIN "${QH_HOST_WEB_APP_ORIGIN}" CACHE STRING "Origin of the web application")
endif()
set(QH_WEB_APP_ORIGIN "https://app.quillharbor.example" CACHE STRING
  "Origin of the web application (https://host[:port], no trailing slash; set it for a real build)")
configure_file(${CMAKE_SOURCE_DIR}/cmake/session_config.hpp.in
  ${CMAKE_BINARY_DIR}/generated/session_config.hpp @ONLY)
target_include_directories(qh_deps INTERFACE ${CMAKE_BINARY_DIR}/generated)
