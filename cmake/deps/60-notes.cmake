# Local notes and data protection: OpenSSL (HKDF, AES-256-GCM), SQLite, Argon2id, ICU (Unicode
# properties of password characters) and libsecret (the Secret Service credential store).
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QH_NOTES_DEPS REQUIRED IMPORTED_TARGET sqlite3 libargon2 icu-uc libsecret-1)
target_link_libraries(qh_deps INTERFACE OpenSSL::Crypto PkgConfig::QH_NOTES_DEPS)
