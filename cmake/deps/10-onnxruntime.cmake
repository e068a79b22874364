# ONNX Runtime (CPU): the prebuilt runtime library and its C API headers, both fetched into the
# dependency cache by scripts/bootstrap. Programs built here find the library through their RPATH.
set(QH_ORT_DIR "${QH_DEPS_DIR}/onnxruntime")
if(NOT EXISTS "${QH_ORT_DIR}/lib/libonnxruntime.so.1" OR NOT EXISTS "${QH_ORT_DIR}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR
    "ONNX Runtime is missing from the dependency cache (${QH_ORT_DIR}).\n"
    "Run scripts/bootstrap first (with the same QH_DEPS_DIR), then configure again.")
endif()

add_library(qh::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(qh::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QH_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${QH_ORT_DIR}/include")
# Re-run the configuration when bootstrap installs a different build.
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QH_ORT_DIR}/.qh-stamp")

target_link_libraries(qh_deps INTERFACE qh::onnxruntime)
