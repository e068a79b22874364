# Speech model management: tar.gz reading for directory models, and the address of the model store.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(qh_deps INTERFACE PkgConfig::LIBARCHIVE)

# The model store's address is a build setting of cmake/QhProductSettings.cmake.
