#!/usr/bin/env bash
# Cross-compiles the C libraries whose sources 30-library-sources.sh unpacked into static libraries
# for 64-bit Windows (scripts/deps/windows/libraries/Makefile says what is built and how), with
# QH_BUILD_JOBS parallel jobs (default: the processors this process may use). The build runs in a
# scratch folder and its prefix replaces the old one only once every library is in it.
# Result: $QH_DEPS_DIR/windows/prefix/{include,lib}, used by cmake/windows/QhWindowsLibraries.cmake.
set -euo pipefail
source "$(dirname "$0")/../../lib/fetch.bash"
here="$(cd "$(dirname "$0")" && pwd)"

sources="$QH_DEPS_DIR/windows/library-sources"
final="$QH_DEPS_DIR/windows/prefix"
[ -f "$sources/.qh-stamp" ] || fetch_fail "the library sources are missing ($sources): run 30-library-sources.sh first"
# A new build when the sources or the way they are built change.
recipe="$(cat "$here/31-libraries.sh" "$here/libraries/Makefile" "$here/libraries/toolchain.cmake" | sha256sum | cut -d' ' -f1)"
stamp="$(cat "$sources/.qh-stamp") build $recipe"
if stamp_matches "$final" "$stamp"; then exit 0; fi

for tool in x86_64-w64-mingw32-gcc-posix cmake make perl tclsh cc; do
  command -v "$tool" >/dev/null || fetch_fail "$tool is missing (scripts/bootstrap --windows installs it)"
done
jobs="${QH_BUILD_JOBS:-$(nproc)}"
fetch_log "building the C libraries for the Windows build ($jobs jobs)"
work="$(make_work_dir)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build" "$work/prefix"
started=$SECONDS
QH_LIB_SRC="$sources" QH_LIB_WORK="$work/build" QH_LIB_STAGE="$work/prefix" \
  make -s -f "$here/libraries/Makefile" -j "$jobs" --no-print-directory ||
  fetch_fail "building the Windows libraries failed"

# Only headers and static libraries: the installers' package-config files, programs and
# documentation go.
rm -rf "$work/prefix/bin" "$work/prefix/share" "$work/prefix/lib/pkgconfig" "$work/prefix/lib/cmake"
for lib in crypto ssl curl sqlite3 argon2 sodium z archive brotlicommon brotlidec brotlienc soxr sndfile kissfft-float; do
  [ -f "$work/prefix/lib/lib$lib.a" ] || fetch_fail "lib$lib.a is missing from the built prefix"
done
# Static libraries share one name space: a function defined in two of them would be taken from
# whichever the linker reads first.
clashes="$(for a in "$work/prefix/lib"/*.a; do
    x86_64-w64-mingw32-nm -g --defined-only "$a" | awk -v lib="$(basename "$a")" \
      'NF == 3 && $2 ~ /^[TDBRC]$/ && $3 !~ /^\.refptr\./ { print $3, lib }'
  done | sort -u | awk '{ n[$1]++; libs[$1] = libs[$1] " " $2 } END { for (s in n) if (n[s] > 1) print s ":" libs[s] }')"
[ -z "$clashes" ] || fetch_fail "symbols defined by more than one library: $(echo "$clashes" | head -n 20)"
replace_dir "$work/prefix" "$final" "$stamp"
fetch_log "Windows libraries ready in $final ($((SECONDS - started)) s)"
