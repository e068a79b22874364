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

include(${CMAKE_SOURCE_DIR}/cmake/QhWebUi.cmake)
qh_embed_web_ui(qh_layer_platform qh_embed_assets)

target_link_libraries(qh_deps INTERFACE PkgConfig::QH_BROTLI PkgConfig::QH_DESKTOP OpenSSL::Crypto OpenSSL::SSL)
