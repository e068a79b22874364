# Text formatting: ICU for Unicode classes and case mapping, cmark-gfm (CommonMark with the
# table and strikethrough extensions) for Markdown notes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QH_ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(QH_CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
find_library(QH_CMARK_GFM_EXTENSIONS_LIBRARY NAMES cmark-gfm-extensions REQUIRED)
target_link_libraries(qh_deps INTERFACE PkgConfig::QH_ICU_UC PkgConfig::QH_CMARK_GFM ${QH_CMARK_GFM_EXTENSIONS_LIBRARY})
