#!/usr/bin/env bash
# ONNX Runtime 1.22.0 for the Windows cross build: the 64-bit runtime DLL from the same npm package
# (onnxruntime-node) as the Linux build's library. The C API headers are the Linux build's
# ($QH_DEPS_DIR/onnxruntime/include, scripts/deps/10-onnxruntime.sh); the build makes the import
# library from the DLL's export table (cmake/windows/QhWindowsEngines.cmake).
# Result: $QH_DEPS_DIR/windows/onnxruntime/bin/onnxruntime.dll
set -euo pipefail
source "$(dirname "$0")/../../lib/fetch.bash"

ORT_NPM_PKG="onnxruntime-node@1.22.0"
ORT_NPM_SHA256="8007ce525b5b185b77d2b4103d3ec147ecef6d861eb14726d0bdda5e2947dbd7"
ORT_DLL_MEMBER="package/bin/napi-v6/win32/x64/onnxruntime.dll"
ORT_DLL_SHA256="ba2a8a791133d97d6a80da393815565709dd6936f457bc00d8ce4c707873e3a6"

final="$QH_DEPS_DIR/windows/onnxruntime"
stamp="$ORT_NPM_PKG $ORT_DLL_SHA256"
if stamp_matches "$final" "$stamp"; then exit 0; fi

fetch_log "fetching ONNX Runtime for Windows ($ORT_NPM_PKG)"
work="$(make_work_dir)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/npm" "$work/out/bin"

tarball="$(npm_fetch "$ORT_NPM_PKG" "$ORT_NPM_SHA256" "$work/npm")"
tar -xzf "$tarball" -C "$work/npm" "$ORT_DLL_MEMBER"
check_sha256 "$work/npm/$ORT_DLL_MEMBER" "$ORT_DLL_SHA256"
install -m 0644 "$work/npm/$ORT_DLL_MEMBER" "$work/out/bin/onnxruntime.dll"

replace_dir "$work/out" "$final" "$stamp"
fetch_log "ONNX Runtime for Windows ready in $final"
