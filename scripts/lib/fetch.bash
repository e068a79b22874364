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
  mkdir -p "$(dirname "$2")"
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

# debian_mirror [SUITE]: the Debian archive URI the machine's own apt sources use for SUITE
# (default: the machine's release, e.g. bookworm; or bookworm-security, bookworm-updates).
debian_mirror() {
  local suite="${1:-}"
  [ -n "$suite" ] || suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v rel="$suite" '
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
          if ((" " types " ") ~ / deb / && index(suites, " " rel " ")) { split(uris, u, /[ \t]+/); print u[1] }
        }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -E 's/\[[^]]*\]//' "$f" | awk -v rel="$suite" '$1 == "deb" && $3 == rel { print $2 }'
    done
  } | head -n1
}

# private_apt ROOT TYPE URI SUITE [URI SUITE]...: a private apt state in ROOT (the machine's apt
# configuration and lists stay untouched) whose sources are TYPE (deb or deb-src) entries for the
# main component of each mirror URI and suite, signed by Debian's archive key. Sets the array
# apt_opts, for apt-get and apt-cache; the caller reads the lists (`apt-get "${apt_opts[@]}" update`).
private_apt() {
  local root="$1" type="$2"
  shift 2
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || fetch_fail "missing $keyring (install debian-archive-keyring)"
  mkdir -p "$root/sources.list.d" "$root/preferences.d" "$root/lists/partial" "$root/cache/archives/partial"
  : > "$root/sources.list.d/qh.sources"
  while [ "$#" -ge 2 ]; do
    printf 'Types: %s\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n\n' \
      "$type" "$1" "$2" "$keyring" >> "$root/sources.list.d/qh.sources"
    shift 2
  done
  apt_opts=(
    -o "Dir::Etc::sourcelist=/dev/null"
    -o "Dir::Etc::sourceparts=$root/sources.list.d"
    -o "Dir::Etc::preferencesparts=$root/preferences.d"
    -o "Dir::State::Lists=$root/lists"
    -o "Dir::State::status=/dev/null"
    -o "Dir::Cache=$root/cache"
    -o "APT::Sandbox::User=root"
    -o "Debug::NoLocking=1"
  )
}

# debian_sources WORK OUT SUITES ENTRY...: downloads Debian source packages, checks every file of
# each against its pinned sha256 and unpacks it with Debian's patches applied into OUT/NAME.
# The files come from the mirrors the machine's own apt sources use for SUITES (space-separated,
# e.g. "bookworm bookworm-security"; a suite the machine does not list is skipped), read through a
# private apt state in WORK.
# ENTRY: "NAME=VERSION FILE SHA256 FILE SHA256 ..." naming every file of the source package.
debian_sources() {
  local work="$1" out="$2" suites="$3" suite mirror entry package name dl dsc i f words pins unpacked
  shift 3
  command -v dpkg-source >/dev/null || fetch_fail "dpkg-source is missing (install Debian's dpkg-dev)"
  local mirrors=()
  for suite in $suites; do
    mirror="$(debian_mirror "$suite")"
    [ -z "$mirror" ] || mirrors+=("$mirror" "$suite")
  done
  [ "${#mirrors[@]}" -gt 0 ] || fetch_fail "no Debian mirror for $suites in /etc/apt/sources.list(.d)"
  private_apt "$work/apt" deb-src "${mirrors[@]}"
  mkdir -p "$out"
  apt-get -qq "${apt_opts[@]}" update >/dev/null || fetch_fail "cannot read the source indexes of $suites"

  for entry in "$@"; do
    # The entry spans several lines: every word of it counts.
    read -r -d '' -a words <<<"$entry" || true
    package="${words[0]}"
    pins=("${words[@]:1}")
    [ "${#pins[@]}" -gt 0 ] && [ $((${#pins[@]} % 2)) -eq 0 ] || fetch_fail "$package: give each file with its sha256"
    name="${package%%=*}"
    dl="$work/dl/$name"
    mkdir -p "$dl"
    chmod 0755 "$work" "$work/dl" "$dl"
    if ! (cd "$dl" && apt-get -qq "${apt_opts[@]}" source --download-only "$package" >/dev/null 2>&1); then
      fetch_fail "cannot download the source package $package; the mirror has: $(apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | tr '\n' ' ')"
    fi
    for ((i = 0; i + 1 < ${#pins[@]}; i += 2)); do
      [ -f "$dl/${pins[i]}" ] || fetch_fail "${pins[i]} missing from the source package $package"
      check_sha256 "$dl/${pins[i]}" "${pins[i + 1]}"
    done
    # Nothing unpinned is unpacked: every file of the package but its description and the upstream
    # signatures (which dpkg-source reads only to check, and does not here) is checked above.
    for f in "$dl"/*; do
      f="$(basename "$f")"
      case "$f" in *.dsc | *.asc) continue ;; esac
      case " ${pins[*]} " in *" $f "*) ;; *) fetch_fail "$f of $package has no pinned sha256" ;; esac
    done
    # The files were checked above; dpkg-source unpacks them and applies Debian's patches (without
    # leaving copies of the upstream tarballs beside the result). Its notes on the patches are
    # shown only when it fails.
    dsc="$(ls "$dl"/*.dsc)"
    unpacked="$(cd "$dl" && dpkg-source --no-check --no-copy -x "$(basename "$dsc")" "$out/$name" 2>&1)" ||
      fetch_fail "cannot unpack $package: $unpacked"
    rm -rf "$dl"
  done
}
