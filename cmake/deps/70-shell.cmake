# Desktop shell: the web UI embedded in the executable, the page bridges, GTK 3 + WebKitGTK 4.1
# windows, the tray and the X11 desktop facilities.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(QH_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(QH_DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 xtst xi)

# The hosts and the update key (QH_SHELL_DEFS) are build settings of cmake/QhProductSettings.cmake.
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
