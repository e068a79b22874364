# Shared helpers for the fetch steps in scripts/deps/*.sh (sourced, never run on its own).
# Every fetch is pinned to a version and checked against a hard-coded sha256; results are
# installed atomically into $QH_DEPS_DIR and marked with a stamp so that a second run does nothing.

: "${QH_DEPS_DIR:?QH_DEPS_DIR must be set (run scripts/bootstrap)}"

fetch_log() { echo "bootstrap: $*"; }
fetch_fail() { echo "bootstrap: error: $*" >&2; exit 1; }

# check_sha256 FILE EXPECTED
check_sha256() {
  local actual
  actual="$(sha256sum "$1" | cut -d' ' -f1)"
  [ "$actual" = "$2" ] || fetch_fail "checksum mismatch for $(basename "$1"): expected $2, got $actual"
}

# stamp_matches DIR TEXT: true when DIR was completed by a run with the same pins.
stamp_matches() { [ -f "$1/.qh-stamp" ] && [ "$(cat "$1/.qh-stamp")" = "$2" ]; }

# make_work_dir: a scratch directory inside the cache (same file system, so `mv` is atomic).
# The caller removes it with a trap.
make_work_dir() { mkdir -p "$QH_DEPS_DIR" && mktemp -d "$QH_DEPS_DIR/.work.XXXXXX"; }

# replace_dir NEW FINAL STAMP: writes the stamp into NEW and moves it over FINAL.
replace_dir() {
  printf '%s' "$3" > "$1/.qh-stamp"
  rm -rf "$2"
  mv "$1" "$2"
}

# npm_fetch PKG SHA256 DESTDIR: downloads the registry tarball of PKG (name@version) with npm,
# which checks it against the registry's integrity record, then checks our pinned sha256.
# Prints the path of the tarball.
npm_fetch() {
  local pkg="$1" sha="$2" dest="$3" file
  command -v npm >/dev/null || fetch_fail "npm is missing (install Debian's nodejs and npm)"
  file="$(cd "$dest" && npm pack --silent --ignore-scripts "$pkg" --pack-destination "$dest" | tail -n1)"
  [ -n "$file" ] && [ -f "$dest/$file" ] || fetch_fail "npm pack $pkg produced no tarball"
  check_sha256 "$dest/$file" "$sha"
  echo "$dest/$file"
}

# debian_mirror: the Debian archive URI the machine's own apt sources use for its release.
debian_mirror() {
  local codename
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v rel="$codename" '
        BEGIN { RS = ""; FS = "\n" }
        {
          types = ""; uris = ""; suites = ""
          for (i = 1; i <= NF; i++) {
            line = $i
            if (line ~ /^[ \t]*#/) continue
            if (line ~ /^Types:/)  { sub(/^Types:[ \t]*/, "", line); types = line }
            if (line ~ /^URIs:/)   { sub(/^URIs:[ \t]*/, "", line); uris = line }
            if (line ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", line); suites = " " line " " }
          }
          if ((" " types " ") ~ / deb / && suites ~ (" " rel " ")) { split(uris, u, /[ \t]+/); print u[1] }
        }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -E 's/\[[^]]*\]//' "$f" | awk -v rel="$codename" '$1 == "deb" && $3 == rel { print $2 }'
    done
  } | head -n1
}
