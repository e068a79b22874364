#!/usr/bin/env bash
# ONNX Runtime 1.22.0: the CPU runtime library from the npm package onnxruntime-node, and the C API
# headers from Debian's libonnxruntime-dev (next release; C API 21, served by the 1.22 runtime).
# Result: $QH_DEPS_DIR/onnxruntime/{lib/libonnxruntime.so.1, lib/libonnxruntime.so, include/*.h}
set -euo pipefail
source "$(dirname "$0")/../lib/fetch.bash"

ORT_NPM_PKG="onnxruntime-node@1.22.0"
ORT_NPM_SHA256="8007ce525b5b185b77d2b4103d3ec147ecef6d861eb14726d0bdda5e2947dbd7"
ORT_LIB_MEMBER="package/bin/napi-v6/linux/x64/libonnxruntime.so.1"
ORT_LIB_SHA256="08cf3bf4218f0e816c2a534e960d85221274cb319569bdf1136b29da7065b015"
ORT_DEB_SUITE="trixie"
ORT_DEB_PACKAGE="libonnxruntime-dev"
ORT_DEB_VERSION="1.21.0+dfsg-1"
ORT_DEB_SHA256="14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08"

final="$QH_DEPS_DIR/onnxruntime"
stamp="$ORT_NPM_PKG $ORT_LIB_SHA256 $ORT_DEB_PACKAGE=$ORT_DEB_VERSION $ORT_DEB_SHA256"
if stamp_matches "$final" "$stamp"; then exit 0; fi

fetch_log "fetching ONNX Runtime ($ORT_NPM_PKG, headers from $ORT_DEB_PACKAGE $ORT_DEB_VERSION)"
work="$(make_work_dir)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out/lib" "$work/out/include" "$work/npm" "$work/deb"

# Runtime library: only the one file out of the package.
tarball="$(npm_fetch "$ORT_NPM_PKG" "$ORT_NPM_SHA256" "$work/npm")"
tar -xzf "$tarball" -C "$work/npm" "$ORT_LIB_MEMBER"
check_sha256 "$work/npm/$ORT_LIB_MEMBER" "$ORT_LIB_SHA256"
install -m 0644 "$work/npm/$ORT_LIB_MEMBER" "$work/out/lib/libonnxruntime.so.1"
ln -s libonnxruntime.so.1 "$work/out/lib/libonnxruntime.so"

# Headers: download (not install) the .deb with a private apt state that points at the machine's
# own Debian mirror; the machine's apt configuration and lists stay untouched.
mirror="$(debian_mirror)"
[ -n "$mirror" ] || fetch_fail "no Debian mirror found in /etc/apt/sources.list(.d)"
private_apt "$work/apt" deb "$mirror" "$ORT_DEB_SUITE"
apt_opts+=(-o "APT::Architecture=amd64")
apt-get -qq "${apt_opts[@]}" update >/dev/null
(cd "$work/deb" && apt-get -qq "${apt_opts[@]}" download "$ORT_DEB_PACKAGE=$ORT_DEB_VERSION" >/dev/null)
deb="$(ls "$work/deb"/*.deb)"
check_sha256 "$deb" "$ORT_DEB_SHA256"
dpkg-deb -x "$deb" "$work/deb/root"
cp -a "$work/deb/root/usr/include/onnxruntime/." "$work/out/include/"
[ -f "$work/out/include/onnxruntime_c_api.h" ] || fetch_fail "onnxruntime_c_api.h missing from $ORT_DEB_PACKAGE"

replace_dir "$work/out" "$final" "$stamp"
fetch_log "ONNX Runtime ready in $final"
