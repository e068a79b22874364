#!/usr/bin/env bash
# Header-only libraries and the GoogleTest sources for the Windows cross build, from the same
# Debian packages (and versions) the Linux build installs. The .deb files are downloaded, never
# installed, and unpacked into the cache; the cross compiler builds fmt and spdlog header-only and
# GoogleTest from source.
# Result: $QH_DEPS_DIR/windows/{include/{nlohmann,fmt,spdlog,boost},src/googletest}
set -euo pipefail
source "$(dirname "$0")/../../lib/fetch.bash"

DEBS=(
  "nlohmann-json3-dev=3.11.2-2 ec57940def6b6186c30be0e0ee81d1e58f86d11a54a145b28686a1e3e4aae801"
  "libfmt-dev=9.1.0+ds1-2 c8fa00dd0269e6eda9fd06668df3d720de4b5a1f647dcd3c6e0ba63f0cbf2150"
  "libspdlog-dev=1:1.10.0+ds-0.4 4e19d647fe9bc9ec6a1fae81be00a69b1796b41660e8a7a4cf567264b463dcfb"
  "libboost1.74-dev=1.74.0+ds1-21 ba14fe04d7f138f874bd3ab3a20c4fd1e9f654e271449b8f3e48d20f942dbb93"
  "googletest=1.12.1-0.2 927be72067517da503b6538026d451455c9e860f5dbfe237f792543db7d5a928"
)

final="$QH_DEPS_DIR/windows"
stamp="${DEBS[*]}"
if stamp_matches "$final" "$stamp"; then exit 0; fi

fetch_log "fetching headers and sources for the Windows build"
work="$(make_work_dir)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/deb" "$work/root" "$work/out/include" "$work/out/src"
chmod 0755 "$work" "$work/deb"   # apt's download user writes here

for entry in "${DEBS[@]}"; do
  spec="${entry%% *}" sha="${entry##* }"
  rm -f "$work/deb"/*.deb
  (cd "$work/deb" && apt-get -qq download "$spec" >/dev/null 2>&1) || fetch_fail "cannot download $spec"
  deb="$(ls "$work/deb"/*.deb)"
  check_sha256 "$deb" "$sha"
  dpkg-deb -x "$deb" "$work/root"
done

for dir in nlohmann fmt spdlog boost; do
  cp -a "$work/root/usr/include/$dir" "$work/out/include/"
done
cp -a "$work/root/usr/src/googletest" "$work/out/src/"
[ -f "$work/out/src/googletest/CMakeLists.txt" ] || fetch_fail "GoogleTest sources missing"

replace_dir "$work/out" "$final" "$stamp"
fetch_log "Windows headers ready in $final"
