#!/usr/bin/env bash
# Sources of the formatting libraries for the Windows cross build, from the same Debian source
# packages (and versions) whose binaries the Linux build installs: cmark-gfm (CommonMark with the
# GFM extensions) and ICU (only its common library is compiled, see cmake/windows/). The source
# package files are downloaded from the machine's own Debian mirror, checked against pinned sha256
# sums and unpacked with Debian's patches applied (debian_sources in scripts/lib/fetch.bash).
# Nothing is compiled here.
# Result: $QH_DEPS_DIR/windows/sources/{cmark-gfm,icu}
set -euo pipefail
source "$(dirname "$0")/../../lib/fetch.bash"

SUITE=bookworm
# package=version, then the sha256 of each file of the source package.
SOURCES=(
  "cmark-gfm=0.29.0.gfm.6-6
    cmark-gfm_0.29.0.gfm.6.orig.tar.gz b17d86164c0822b5db3818780b44cb130ff30e9c6ec6a64f199b6d142684dba0
    cmark-gfm_0.29.0.gfm.6-6.debian.tar.xz 10abc66a62a3529d8fa97b4554c1b1c0136352f548c00491923f2c9a80690b88"
  "icu=72.1-3+deb12u1
    icu_72.1.orig.tar.gz a2d2d38217092a7ed56635e34467f92f976b370e20182ad325edea6681a71d68
    icu_72.1-3+deb12u1.debian.tar.xz bd6b27fc0a18f6044a47cd96c7d687720b95e4f592718bf8e34c6391b7753a1d"
)

final="$QH_DEPS_DIR/windows/sources"
stamp="${SOURCES[*]}"
if stamp_matches "$final" "$stamp"; then exit 0; fi

fetch_log "fetching the formatting libraries' sources for the Windows build"
work="$(make_work_dir)"
trap 'rm -rf "$work"' EXIT

debian_sources "$work" "$work/out" "$SUITE" "${SOURCES[@]}"
[ -f "$work/out/cmark-gfm/src/blocks.c" ] || fetch_fail "cmark-gfm sources missing"
[ -f "$work/out/icu/source/common/uchar.cpp" ] || fetch_fail "ICU sources missing"

replace_dir "$work/out" "$final" "$stamp"
fetch_log "Windows formatting sources ready in $final"
