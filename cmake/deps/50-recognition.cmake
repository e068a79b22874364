# Local speech recognition: Unicode case mapping and character classes for the medical decoder.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QH_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(qh_core PUBLIC PkgConfig::QH_ICU)
