# Text insertion and the EMR bridge: the desktop's accessibility interface through AT-SPI.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QH_ATSPI REQUIRED IMPORTED_TARGET atspi-2)
target_link_libraries(qh_deps INTERFACE PkgConfig::QH_ATSPI)
