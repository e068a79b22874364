# The Wine prefix of the installer's tests (install-test, update-test): made fresh, removed with
# its server at the end. Sourced; sets WINEPREFIX, `here` (cmake/windows), `work` (a folder of the
# test's own), the installed program's paths, and the functions below.
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/qh-install.XXXXXX")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64)"
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
finish() {
  status=$?
  trap - EXIT TERM INT HUP
  WINEPREFIX="$work/prefix" "$wineserver" -k 2>/dev/null || true
  WINEPREFIX="$work/prefix" "$wineserver" -w 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a Windows program in the prefix and waits for every program of the prefix to end (the
# server and the prefix's services inherit its output, so that goes to a file).
run() {
  local out="$work/out.txt"
  "$wine" "$@" >"$out" 2>&1 || { cat "$out" >&2; return 1; }
  "$wineserver" -w
  cat "$out"
}
# Runs a Windows program in the prefix and waits for it alone (other programs of the prefix may go
# on running), its output through a file as above.
run_one() {
  local out="$work/out-one.txt"
  "$wine" "$@" >"$out" 2>&1 || { cat "$out" >&2; return 1; }
  cat "$out"
}

# install_silently <installer>: installs into the prefix and checks what was put where.
install_silently() {
  echo "installing $(basename "$1") silently"
  run "$1" /S >/dev/null || fail "the installer failed"
  [ -f "$folder/quillharbor.exe" ] || fail "no program in $folder"
  [ -f "$folder/onnxruntime.dll" ] || fail "no speech runtime in $folder"
  [ -f "$folder/resources/models/silero_vad_v4.onnx" ] || fail "no voice-activity model in $folder"
  [ -f "$folder/Uninstall Quillharbor.exe" ] || fail "no uninstaller in $folder"
  [ -f "$shortcut" ] || fail "no Start-menu entry"
  [ "$(installed_version)" = "$2" ] || fail "the uninstall entry under HKCU does not name version $2"
}

# The version the uninstall entry under HKCU names (empty without the entry).
installed_version() {
  { run_one reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.quillharbor.desktop' \
    /v DisplayVersion 2>/dev/null || true; } | tr -d '\r' | sed -n 's/^ *DisplayVersion *REG_SZ *//p'
}

# The build identity the installed program prints.
installed_identity() { run_one "$exe_win" --build-info; }

run wineboot --init >/dev/null
# Wine presents Windows 7 unless told otherwise.
run winecfg -v win10 >/dev/null
user="$(ls "$WINEPREFIX/drive_c/users" | grep -v -x Public | head -n 1)"
profile="$WINEPREFIX/drive_c/users/$user"
folder="$profile/AppData/Local/Programs/Quillharbor"
shortcut="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillharbor.lnk"
data="$profile/AppData/Roaming/com.quillharbor.desktop"
exe_win="C:\\users\\$user\\AppData\\Local\\Programs\\Quillharbor\\quillharbor.exe"

uninstaller_win="C:\\users\\$user\\AppData\\Local\\Programs\\Quillharbor\\Uninstall Quillharbor.exe"
