# The product's build settings that the code reads, for every build (Linux and the Windows cross
# build): the identity provider and the web application (sign-in), the hosts of the pages' content
# security policy and of the updates, the update key, the model store and the live dictation
# service. The generated headers go to ${CMAKE_BINARY_DIR}/generated (QH_GENERATED_DIR); the hosts
# and the update key are compile definitions of src/app_context.cpp (QH_SHELL_DEFS).
set(QH_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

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
  ${QH_GENERATED_DIR}/session_config.hpp @ONLY)

# Hosts of the pages' content security policy and of the update endpoints, and the update key
# (the web application's origin is QH_WEB_APP_ORIGIN, above).
set(QH_HOST_IDENTITY_ACCOUNT "identitytoolkit.googleapis.com" CACHE STRING "Identity provider account API host")
set(QH_HOST_IDENTITY_TOKEN "securetoken.googleapis.com" CACHE STRING "Identity provider token service host")
set(QH_HOST_CLOUD_DATABASE "firestore.googleapis.com" CACHE STRING "Cloud database host")
set(QH_HOST_CLOUD_PROJECT_API "firebase.googleapis.com" CACHE STRING "Cloud platform project API host")
set(QH_HOST_CLOUD_GENERAL_API "www.googleapis.com" CACHE STRING "Cloud provider general API host")
set(QH_HOST_CLOUD_STATIC_DOMAIN "gstatic.com" CACHE STRING "Cloud provider static-content domain")
set(QH_HOST_CLOUD_API_DOMAIN "googleapis.com" CACHE STRING "Cloud provider API domain")
set(QH_HOST_DOWNLOAD_CDN "downloads.quillharbor.example" CACHE STRING "Download CDN host (speech models)")
set(QH_HOST_CDN_PROVIDER_DOMAIN "cdn.example" CACHE STRING "Domain of the download CDN provider")
set(QH_HOST_UPDATE_BUCKET "updates.quillharbor.example" CACHE STRING "Object-storage host of the update manifest")
set(QH_APP_IDENTIFIER "com.quillharbor.desktop" CACHE STRING "Application identifier")
set(QH_APP_PUBLISHER "Quillharbor" CACHE STRING "Publisher name")
set(QH_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTEwNDc5NTE2QjAyRTlGMgpSV1R5NlFKclVYa0VrZE9EUlcrNmxZNHVxUUlReitBVzlGOVY3MWY3VVRXSEJqTlp2VG9PZGdBNQo="
  CACHE STRING "Update-signature public key (base64 of the minisign public-key file)")
set(QH_SHELL_DEFS)
foreach(var QH_HOST_IDENTITY_ACCOUNT QH_HOST_IDENTITY_TOKEN QH_HOST_CLOUD_DATABASE
    QH_HOST_CLOUD_PROJECT_API QH_HOST_CLOUD_GENERAL_API QH_HOST_CLOUD_STATIC_DOMAIN QH_HOST_CLOUD_API_DOMAIN
    QH_HOST_DOWNLOAD_CDN QH_HOST_CDN_PROVIDER_DOMAIN QH_HOST_UPDATE_BUCKET QH_APP_IDENTIFIER QH_APP_PUBLISHER
    QH_UPDATER_PUBKEY)
  list(APPEND QH_SHELL_DEFS "${var}=\"${${var}}\"")
endforeach()

# HTTPS base address of the file store that serves the speech models by file name (set it for a
# real build). Tests give the model manager their own address at run time.
set(QH_MODEL_STORE_URL "https://models.quillharbor.invalid" CACHE STRING "Base address of the speech model file store")
configure_file(${CMAKE_SOURCE_DIR}/cmake/model_store_config.hpp.in
  ${QH_GENERATED_DIR}/model_store_config.hpp @ONLY)

# Cloud dictation: the live dictation service's origin (its clip endpoint is used when a ticket
# names none). The web application's origin is the sign-in subsystem's setting, above.
set(QH_LIVE_DICTATION_ORIGIN "https://live.quillharbor.invalid" CACHE STRING
  "Origin of the live dictation service (set it for a real build)")
configure_file(${CMAKE_SOURCE_DIR}/cmake/cloud_config.hpp.in ${QH_GENERATED_DIR}/cloud_config.hpp @ONLY)
