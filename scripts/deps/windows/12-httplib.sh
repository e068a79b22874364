#!/usr/bin/env bash
# cpp-httplib for the Windows build of the tests' local doubles of outside services, from the
# Debian source package of the version the Linux build installs (libcpp-httplib-dev). Debian's
# binary package carries the header split from a compiled library; the source package carries the
# whole single header, which the Windows build uses header-only (with CPPHTTPLIB_OPENSSL_SUPPORT,
# over the OpenSSL of the Windows prefix). The files come from the machine's own Debian mirror,
# checked against pinned sha256 sums, unpacked with Debian's patches applied (debian_sources in
# scripts/lib/fetch.bash); only the header is kept.
# Result: $QH_DEPS_DIR/windows-httplib-0.11.4/include/httplib.h
set -euo pipefail
source "$(dirname "$0")/../../lib/fetch.bash"

SUITES="bookworm bookworm-security"
# package=version, then the sha256 of each file of the source package.
SOURCES=(
  "cpp-httplib=0.11.4+ds-1+deb12u1
    cpp-httplib_0.11.4+ds.orig.tar.xz 8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb
    cpp-httplib_0.11.4+ds-1+deb12u1.debian.tar.xz a0adf8a38610806f6d94ba69839438635e5e6580775e28ff31d6a081e34f1484"
)

final="$QH_DEPS_DIR/windows-httplib-0.11.4"
stamp="${SOURCES[*]}"
if stamp_matches "$final" "$stamp"; then exit 0; fi

fetch_log "fetching cpp-httplib's header for the Windows build"
work="$(make_work_dir)"
trap 'rm -rf "$work"' EXIT

debian_sources "$work" "$work/src" "$SUITES" "${SOURCES[@]}"
header="$work/src/cpp-httplib/httplib.h"
[ -f "$header" ] || fetch_fail "httplib.h missing from the unpacked sources"
grep -q '^#define CPPHTTPLIB_VERSION "0.11.4"' "$header" || fetch_fail "httplib.h is not version 0.11.4"
mkdir -p "$work/out/include"
cp "$header" "$work/out/include/httplib.h"

replace_dir "$work/out" "$final" "$stamp"
fetch_log "Windows cpp-httplib header ready in $final"
