# Desktop shell: the web UI embedded in the executable, the page bridges, GTK 3 + WebKitGTK 4.1
# windows, the tray and the X11 desktop facilities.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(QH_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(QH_DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 xtst xi)

# Hosts of the pages' content security policy and of the update endpoints, and the update key
# (the web application's origin is QH_WEB_APP_ORIGIN, 20-session.cmake).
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
qh_compiled_source(QH_APP_CONTEXT_SOURCE ${CMAKE_SOURCE_DIR}/src/app_context.cpp)
set_source_files_properties(${QH_APP_CONTEXT_SOURCE} PROPERTIES COMPILE_DEFINITIONS "${QH_SHELL_DEFS}")

# The web UI build, compressed into a generated source of the core.
add_executable(qh_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_link_libraries(qh_embed_assets PRIVATE PkgConfig::QH_BROTLI OpenSSL::Crypto)
target_compile_options(qh_embed_assets PRIVATE ${QH_WARNINGS})

set(QH_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QH_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
file(GLOB_RECURSE QH_UI_INPUTS CONFIGURE_DEPENDS ${QH_UI_DIR}/src/* ${QH_UI_DIR}/public/*)
list(APPEND QH_UI_INPUTS ${QH_UI_DIR}/index.html ${QH_UI_DIR}/vite.config.ts ${QH_UI_DIR}/package.json
  ${QH_UI_DIR}/package-lock.json ${QH_UI_DIR}/tsconfig.json)
# The pages' cloud configuration (identity provider and cloud database of the project whose ID
# tokens the core verifies) and the web application's origin, compiled into the page scripts.
set(QH_CLOUD_API_KEY "AIzaSyQuillharborPlaceholderKey000000000" CACHE STRING "Identity provider web API key of the project")
set(QH_CLOUD_AUTH_DOMAIN "quillharbor.firebaseapp.com" CACHE STRING "Authentication host of the project")
set(QH_CLOUD_DATABASE_URL "https://quillharbor.firebaseio.com" CACHE STRING "Realtime database address of the project")
set(QH_CLOUD_STORAGE_BUCKET "quillharbor.appspot.com" CACHE STRING "Storage host of the project")
set(QH_CLOUD_MESSAGING_SENDER_ID "000000000000" CACHE STRING "Project number")
set(QH_CLOUD_APP_ID "1:000000000000:web:0000000000000000000000" CACHE STRING "Web application id of the project")
set(QH_CLOUD_MEASUREMENT_ID "G-0000000000" CACHE STRING "Analytics id of the project")
# The environment of every build of the pages (the shipped one here, the page tests' in tests/ui).
set(QH_UI_BUILD_ENV
    QH_UI_IDENTITY_API_KEY=${QH_CLOUD_API_KEY} QH_UI_IDENTITY_AUTH_DOMAIN=${QH_CLOUD_AUTH_DOMAIN}
    QH_UI_DATABASE_URL=${QH_CLOUD_DATABASE_URL} QH_UI_PROJECT_ID=${QH_FIREBASE_PROJECT_ID}
    QH_UI_STORAGE_BUCKET=${QH_CLOUD_STORAGE_BUCKET} QH_UI_MESSAGING_SENDER_ID=${QH_CLOUD_MESSAGING_SENDER_ID}
    QH_UI_APP_ID=${QH_CLOUD_APP_ID} QH_UI_MEASUREMENT_ID=${QH_CLOUD_MEASUREMENT_ID}
    QH_UI_WEB_APP_ORIGIN=${QH_WEB_APP_ORIGIN} QH_UI_APP_VERSION=${PROJECT_VERSION})
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/ui-dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env ${QH_UI_BUILD_ENV}
    ${CMAKE_SOURCE_DIR}/scripts/ui-build ${QH_UI_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-dist.stamp
  DEPENDS ${QH_UI_INPUTS} ${CMAKE_SOURCE_DIR}/scripts/ui-build ${CMAKE_SOURCE_DIR}/scripts/ui-deps
  COMMENT "Building the web UI" VERBATIM)
set(QH_EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)
add_custom_command(OUTPUT ${QH_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND qh_embed_assets ${QH_UI_DIST} ${QH_EMBEDDED_SOURCE}
  DEPENDS ${CMAKE_BINARY_DIR}/ui-dist.stamp qh_embed_assets
  COMMENT "Embedding the web UI" VERBATIM)
target_sources(qh_layer_platform PRIVATE ${QH_EMBEDDED_SOURCE})

target_link_libraries(qh_deps INTERFACE PkgConfig::QH_BROTLI PkgConfig::QH_DESKTOP OpenSSL::Crypto OpenSSL::SSL)
