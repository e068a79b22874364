# Speech model management: tar.gz reading for directory models, and the address of the model store.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(qh_deps INTERFACE PkgConfig::LIBARCHIVE)

# HTTPS base address of the file store that serves the speech models by file name (set it for a
# real build). Tests give the model manager their own address at run time.
set(QH_MODEL_STORE_URL "https://models.quillharbor.invalid" CACHE STRING "Base address of the speech model file store")
configure_file(${CMAKE_SOURCE_DIR}/cmake/model_store_config.hpp.in
  ${CMAKE_BINARY_DIR}/generated/model_store_config.hpp @ONLY)
