# Updater: Ed25519 signatures (minisign) over downloaded installers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(qh_deps INTERFACE PkgConfig::LIBSODIUM)
