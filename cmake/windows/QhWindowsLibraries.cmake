# The C libraries of the Windows build, cross-compiled at bootstrap from Debian's source packages
# into $QH_DEPS_DIR/windows/prefix (scripts/deps/windows/30-library-sources.sh and
# 31-libraries.sh): one imported static library each, qh_win::NAME, carrying the definitions its
# headers need for a static link and the Windows libraries it calls; qh_win_libraries links them
# all.
set(QH_WIN_PREFIX "${QH_WIN_DEPS}/prefix")
if(NOT EXISTS "${QH_WIN_PREFIX}/.qh-stamp")
  message(FATAL_ERROR
    "The Windows build's C libraries are missing from the dependency cache (${QH_WIN_PREFIX}).\n"
    "Run scripts/bootstrap --windows first (with the same QH_DEPS_DIR), then configure again.")
endif()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QH_WIN_PREFIX}/.qh-stamp")

# qh_win_library(NAME FILE [DEFINES d...] [INCLUDES dir...] [LINK lib...]): qh_win::NAME for
# lib/FILE, with headers in include/ (and INCLUDES below it).
function(qh_win_library name file)
  cmake_parse_arguments(ARG "" "" "DEFINES;INCLUDES;LINK" ${ARGN})
  set(includes "${QH_WIN_PREFIX}/include")
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND includes "${QH_WIN_PREFIX}/include/${dir}")
  endforeach()
  add_library(qh_win::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(qh_win::${name} PROPERTIES
    IMPORTED_LOCATION "${QH_WIN_PREFIX}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

# OpenSSL 3.0: random bytes from BCrypt, the system's certificate stores through CryptoAPI, Winsock
# for its sockets, a message box for fatal errors.
qh_win_library(crypto libcrypto.a LINK ws2_32 crypt32 bcrypt advapi32 user32)
qh_win_library(ssl libssl.a LINK qh_win::crypto)
# libcurl over OpenSSL (HTTP and HTTPS); IP Helper for IPv6 interface names.
qh_win_library(curl libcurl.a DEFINES CURL_STATICLIB LINK qh_win::ssl qh_win::crypto ws2_32 crypt32 iphlpapi advapi32)
qh_win_library(sqlite3 libsqlite3.a)
qh_win_library(argon2 libargon2.a)
# libsodium: random bytes from RtlGenRandom (advapi32).
qh_win_library(sodium libsodium.a DEFINES SODIUM_STATIC LINK advapi32)
qh_win_library(zlib libz.a)
qh_win_library(archive libarchive.a DEFINES LIBARCHIVE_STATIC LINK qh_win::zlib bcrypt advapi32)
qh_win_library(brotlicommon libbrotlicommon.a)
qh_win_library(brotlidec libbrotlidec.a LINK qh_win::brotlicommon)
qh_win_library(brotlienc libbrotlienc.a LINK qh_win::brotlicommon)
qh_win_library(soxr libsoxr.a)
qh_win_library(sndfile libsndfile.a)
# KISS FFT with float samples, included as <kiss_fft.h> as with Debian's kissfft-float.
qh_win_library(kissfft libkissfft-float.a DEFINES kiss_fft_scalar=float INCLUDES kissfft)

add_library(qh_win_libraries INTERFACE)
target_link_libraries(qh_win_libraries INTERFACE
  qh_win::curl qh_win::ssl qh_win::crypto qh_win::sqlite3 qh_win::argon2 qh_win::sodium qh_win::archive
  qh_win::zlib qh_win::brotlienc qh_win::brotlidec qh_win::brotlicommon qh_win::soxr qh_win::sndfile
  qh_win::kissfft)
