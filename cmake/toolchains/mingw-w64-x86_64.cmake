# Cross build for 64-bit Windows 10 and later with Debian's MinGW-w64 (GCC, posix threads).
# The programs are linked statically against the C++ and GCC runtimes and winpthread, so they
# need no DLL of the compiler beside them; tests run under wine64 (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QH_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level, wide-character Windows API.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
                        WIN32_LEAN_AND_MEAN NOMINMAX)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(QH_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QH_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QH_WINE64})
endif()
