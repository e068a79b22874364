# The formatting libraries of the Windows build, compiled from Debian's source packages (the same
# versions the Linux build links; scripts/deps/windows/20-formatting-sources.sh):
# - cmark-gfm and its extensions as static libraries, through the project's own CMake files;
# - ICU's common library ("icuuc") as a static library with the empty data library ("stubdata"):
#   what the code uses of ICU (character properties, case mapping and folding for the root locale)
#   is compiled into the common library, so no ICU data file and none of ICU's tools (which a
#   cross build of the whole of ICU would first have to build for the host) are needed.
# Result: the target qh_win_formatting, which qh_core links.
set(QH_WIN_SOURCES "${QH_WIN_DEPS}/sources")
if(NOT EXISTS "${QH_WIN_SOURCES}/cmark-gfm/CMakeLists.txt" OR NOT EXISTS "${QH_WIN_SOURCES}/icu/source/common/uchar.cpp")
  message(FATAL_ERROR
    "The Windows build's formatting sources are missing from the dependency cache (${QH_WIN_SOURCES}).\n"
    "Run scripts/bootstrap --windows first (with the same QH_DEPS_DIR), then configure again.")
endif()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QH_WIN_SOURCES}/.qh-stamp")

# cmark-gfm: static libraries only, without its tests and tools.
set(CMARK_TESTS OFF CACHE BOOL "" FORCE)
set(CMARK_SHARED OFF CACHE BOOL "" FORCE)
set(CMARK_STATIC ON CACHE BOOL "" FORCE)
set(CMARK_LIB_FUZZER OFF CACHE BOOL "" FORCE)
add_subdirectory(${QH_WIN_SOURCES}/cmark-gfm ${CMAKE_BINARY_DIR}/cmark-gfm EXCLUDE_FROM_ALL SYSTEM)
foreach(target libcmark-gfm_static libcmark-gfm-extensions_static)
  target_compile_options(${target} PRIVATE -w)
endforeach()

# ICU's common library with the stub data library.
set(QH_WIN_ICU "${QH_WIN_SOURCES}/icu/source")
file(GLOB QH_WIN_ICU_COMMON_SOURCES ${QH_WIN_ICU}/common/*.cpp)
add_library(qh_win_icu_uc STATIC ${QH_WIN_ICU_COMMON_SOURCES} ${QH_WIN_ICU}/stubdata/stubdata.cpp)
target_include_directories(qh_win_icu_uc SYSTEM PUBLIC ${QH_WIN_ICU}/common)
target_compile_definitions(qh_win_icu_uc PRIVATE U_COMMON_IMPLEMENTATION PUBLIC U_STATIC_IMPLEMENTATION)
target_compile_options(qh_win_icu_uc PRIVATE -w)
# ICU's own language level, with GNU extensions: for MinGW it lifts __STRICT_ANSI__ (putil.cpp),
# which later standard headers do not take in strict C++20 and later.
set_target_properties(qh_win_icu_uc PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS ON)
target_link_libraries(qh_win_icu_uc PUBLIC advapi32)

add_library(qh_win_formatting INTERFACE)
target_link_libraries(qh_win_formatting INTERFACE libcmark-gfm-extensions_static libcmark-gfm_static qh_win_icu_uc)
target_include_directories(qh_win_formatting SYSTEM INTERFACE
  ${QH_WIN_SOURCES}/cmark-gfm/src ${CMAKE_BINARY_DIR}/cmark-gfm/src
  ${QH_WIN_SOURCES}/cmark-gfm/extensions ${CMAKE_BINARY_DIR}/cmark-gfm/extensions)
target_compile_definitions(qh_win_formatting INTERFACE CMARK_GFM_STATIC_DEFINE CMARK_GFM_EXTENSIONS_STATIC_DEFINE)
