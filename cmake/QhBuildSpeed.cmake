# Build speed: what keeps a clean build on a two-core machine short. None of it changes what is
# built; QH_PCH=OFF and QH_FAST_LINKER=OFF give the plain build.

# Precompiled headers: the outside headers that nearly every file of ours includes (the
# asynchronous runtime alone is some 900 headers). The lowest layer library precompiles them once,
# the other layer libraries reuse its copy, and every test program reuses the test support
# library's copy, which adds GoogleTest and GoogleMock.
option(QH_PCH "Precompile the outside headers most files include" ON)
set(QH_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <span> <string> <string_view> <thread> <utility> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/async_result.hpp> <boost/asio/detached.hpp> <boost/asio/dispatch.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>
  <fmt/format.h> <spdlog/sinks/base_sink.h> <spdlog/spdlog.h> <nlohmann/json.hpp>)

# The compiler cache can store objects built against a precompiled header only when the compiler
# reads the header through the preprocessed text.
set(QH_PCH_OPTIONS "")
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(QH_PCH_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

# qh_use_pch(<target> [EXTRA <header>...]): gives a target its own precompiled header.
function(qh_use_pch target)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  if(QH_PCH)
    target_precompile_headers(${target} PRIVATE ${QH_PCH_HEADERS} ${ARG_EXTRA})
    target_compile_options(${target} PRIVATE ${QH_PCH_OPTIONS})
  endif()
endfunction()

# qh_reuse_pch(<target> <from>): compiles a target against another target's precompiled header
# (both must be compiled with the same options).
function(qh_reuse_pch target from)
  if(QH_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
    target_compile_options(${target} PRIVATE ${QH_PCH_OPTIONS})
  endif()
endfunction()

# A faster linker where the machine has one: some forty test programs each link the whole core.
option(QH_FAST_LINKER "Link with mold when it is installed" ON)
if(QH_FAST_LINKER)
  find_program(QH_MOLD mold)
  if(QH_MOLD)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=mold" QH_HAS_MOLD)
    if(QH_HAS_MOLD)
      add_link_options(-fuse-ld=mold)
    endif()
  endif()
endif()

# Unity builds: the sources of a target compiled a few at a time as one unit, so the templates
# they all use (JSON, formatting, the asynchronous runtime, GoogleTest) are instantiated and
# optimised once a unit instead of once a file; it roughly halves the compile time of the sources
# it takes in. A source is compiled on its own when it includes the X11 headers (their macros clash
# with our names) or is generated (the embedded web UI: data, nothing to share); in the Windows
# build also when it names its own log target.
# In the Windows build the sources that include the Windows API headers themselves (or a header
# of src/platform/windows, which wrap them) come last in the target's units, after every source
# written without them: the macros those headers define (ERROR, DELETE, IN, OUT, interface, small,
# CreateWindow for CreateWindowW and the like) reach only sources that expect them. Boost.Asio
# brings <windows.h> itself into most sources, so what this keeps apart is mostly the COM and
# shell headers, which WIN32_LEAN_AND_MEAN (set for the whole Windows build, with NOMINMAX) leaves
# out of <windows.h>.
# Inside a unit every source reads like a header, so GCC's warning about a class that uses a type
# of an anonymous namespace (meant for real headers) does not apply there.
option(QH_UNITY "Compile each target's sources a few at a time as one unit" ON)
# The includes that bring the Windows API headers into a source.
set(QH_WINDOWS_API_INCLUDES
  "^#include (\"platform/windows/|<(windows|windowsx|winsock2|ws2tcpip|mswsock|iphlpapi|objbase|ole2|oleauto|oaidl|unknwn|shellapi|shlobj|shobjidl|knownfolders|propsys|uiautomation|mmdeviceapi|audioclient|mmreg|wincred|wincrypt|dpapi|bcrypt|aclapi|sddl|wincodec)\\.h>)")

# qh_unity(<target> [BATCH <n>] [ONLY <source>...]): compiles <target> as unity units of <n>
# sources (default 8); with ONLY, just those of its sources (absolute paths), the rest one at a time.
function(qh_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "ONLY" ${ARGN})
  if(NOT QH_UNITY)
    return()
  endif()
  if(NOT ARG_BATCH)
    set(ARG_BATCH 8)
  endif()
  # Every logging source names its own kLogTarget: inside a unit the name stands for a constant of
  # that source alone (kLogTarget_<the source's unit id>), so those sources share units too.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH}
    UNITY_BUILD_UNIQUE_ID QH_UNITY_SOURCE_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#ifndef QH_UNITY_JOIN\n#define QH_UNITY_JOIN_(a, b) a##b\n#define QH_UNITY_JOIN(a, b) QH_UNITY_JOIN_(a, b)\n#endif\n#undef kLogTarget\n#define kLogTarget QH_UNITY_JOIN(kLogTarget_, QH_UNITY_SOURCE_ID)")
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  # The Windows build keeps a source that names its own log target on its own, as before.
  set(clash_pattern "^#include <X11/|^constexpr .* k(Target|Module|Log) [={]")
  if(WIN32)
    set(clash_pattern "^#include <X11/|^constexpr .* k(LogTarget|Target|Module|Log) [={]")
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(windows_sources "")
  foreach(source ${sources})
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
    if(ARG_ONLY AND NOT path IN_LIST ARG_ONLY)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    # A layer compiles its sources through links in the build folder: judge the file itself.
    set(compiled "${path}")
    if(EXISTS "${path}")
      file(REAL_PATH "${path}" path)
    endif()
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" generated)
    set(clashes "")
    if(NOT generated)
      file(STRINGS "${path}" clashes REGEX "${clash_pattern}")
    endif()
    if(clashes OR generated)
      set_source_files_properties("${compiled}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    elseif(WIN32)
      file(STRINGS "${path}" windows_api REGEX "${QH_WINDOWS_API_INCLUDES}")
      if(windows_api)
        list(APPEND windows_sources "${source}")
      endif()
    endif()
  endforeach()
  # Units take the sources in the target's order: the Windows API sources go to the end.
  if(windows_sources)
    list(REMOVE_ITEM sources ${windows_sources})
    set_property(TARGET ${target} PROPERTY SOURCES ${sources} ${windows_sources})
  endif()
endfunction()
