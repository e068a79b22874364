#!/usr/bin/env bash
# Sources of the C libraries the rest of the program needs on Windows: OpenSSL, curl, SQLite,
# Argon2, libsodium, zlib, libarchive, Brotli, soxr, libsndfile and KISS FFT, from Debian's source
# packages of the versions the Linux build installs (or, where the mirror no longer carries that
# one, the nearest bookworm version of the same upstream release). The files are downloaded from the
# machine's own Debian mirrors, checked against pinned sha256 sums and unpacked with Debian's
# patches applied (debian_sources in scripts/lib/fetch.bash). 31-libraries.sh compiles them.
#
# Argon2 is the reference implementation as Debian's cryptsetup source package carries it
# (lib/crypto_backend/argon2: the same code and API as the argon2 package, whose upstream tarball
# the mirror does not serve); only that folder is kept.
#
# To move to newer versions: `apt-cache showsrc NAME` lists what the mirror has; pin the new
# version and the sha256 of each of its files (a download without pins prints them as mismatches).
# Result: $QH_DEPS_DIR/windows/library-sources/{openssl,curl,sqlite3,argon2,libsodium,zlib,
#   libarchive,brotli,libsoxr,libsndfile,kissfft}
set -euo pipefail
source "$(dirname "$0")/../../lib/fetch.bash"

SUITES="bookworm bookworm-security"
# package=version, then the sha256 of each file of the source package.
SOURCES=(
  "openssl=3.0.20-1~deb12u2
    openssl_3.0.20.orig.tar.gz c80a01dfc70ece4dc21168932c37739042d404d46ccc81a5986dd75314ecda6f
    openssl_3.0.20-1~deb12u2.debian.tar.xz 7279efe85c359500c95aa88347e3395dd303d7566e2bb818d80d96e0c3bb9629"
  "curl=7.88.1-10+deb12u15
    curl_7.88.1.orig.tar.gz cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7
    curl_7.88.1-10+deb12u15.debian.tar.xz 961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b"
  "sqlite3=3.40.1-2+deb12u2
    sqlite3_3.40.1.orig.tar.xz aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655
    sqlite3_3.40.1.orig-www.tar.xz a5e95a18d1b59729278860559ded78751b9163ffb5bb906c5cd24c015f71d5fd
    sqlite3_3.40.1-2+deb12u2.debian.tar.xz 0843bc12e4364076477935ce313a6d0796fd899a989ff18ebb6545540e10e4ca"
  "cryptsetup=2:2.6.1-4~deb12u2
    cryptsetup_2.6.1.orig.tar.gz b8adeb071bb396a1a8515f1d54b4cc8901a536d0da3f5970971beb2ec8427c17
    cryptsetup_2.6.1-4~deb12u2.debian.tar.xz 67da0f0002ab9799fb25d4455d581123b159b4bf3482719240a88891bdfa1856"
  "libsodium=1.0.18-1+deb12u1
    libsodium_1.0.18.orig.tar.gz d59323c6b712a1519a5daf710b68f5e7fde57040845ffec53850911f10a5d4f4
    libsodium_1.0.18-1+deb12u1.debian.tar.xz f410474e46346b06b162defa05b1be26906aeed6cf309e3d4ebe30b4d1350733"
  "zlib=1:1.2.13.dfsg-1
    zlib_1.2.13.dfsg.orig.tar.bz2 71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
    zlib_1.2.13.dfsg-1.debian.tar.xz f66cf3d4f2d7defcd4d1fd1fb0a11ee39f1e01b42ec7d059c9dc5c1695133c44"
  "libarchive=3.6.2-1+deb12u5
    libarchive_3.6.2.orig.tar.xz 9e2c1b80d5fbe59b61308fdfab6c79b5021d7ff4ff2489fb12daf0a96a83551d
    libarchive_3.6.2-1+deb12u5.debian.tar.xz 5b32794076e9b0d8cd74fd2c453340b72c6362188f40fa1aac96304cb5683315"
  "brotli=1.0.9-2
    brotli_1.0.9.orig.tar.gz f9e8d81d0405ba66d181529af42a3354f838c939095ff99930da6aa9cdf6fe46
    brotli_1.0.9-2.debian.tar.xz ab81b1db852c8d01e0fa5b0b650bb486f32a232b35336828423af50af6fecca0"
  "libsoxr=0.1.3-4
    libsoxr_0.1.3.orig.tar.xz b111c15fdc8c029989330ff559184198c161100a59312f5dc19ddeb9b5a15889
    libsoxr_0.1.3-4.debian.tar.xz ae691692ccee841407c2fc7ebb2f25908ccd0adb256cf55944c71325cef14e71"
  "libsndfile=1.2.0-1+deb12u1
    libsndfile_1.2.0.orig.tar.gz 62dc4e2bcd45f6f0e89cbc3522cc90eb174dca0eef0a0d19ead289833b390cd7
    libsndfile_1.2.0-1+deb12u1.debian.tar.xz 77b8c1c5fc6d110f08535ccb76f65c284a441e544a0698e3dee65c5bda882eee"
  "kissfft=131.1.0-4.1~deb12u1
    kissfft_131.1.0.orig.tar.gz 76c1aac87ddb7258f34b08a13f0eebf9e53afa299857568346aa5c82bcafaf1a
    kissfft_131.1.0-4.1~deb12u1.debian.tar.xz bf7fe2596084b0a8b7e0486d9947cfd3216c4dac37924f266524ffae1de107e9"
)

final="$QH_DEPS_DIR/windows/library-sources"
stamp="${SOURCES[*]}"
if stamp_matches "$final" "$stamp"; then exit 0; fi

fetch_log "fetching the C libraries' sources for the Windows build"
work="$(make_work_dir)"
trap 'rm -rf "$work"' EXIT

debian_sources "$work" "$work/out" "$SUITES" "${SOURCES[@]}"
mv "$work/out/cryptsetup/lib/crypto_backend/argon2" "$work/out/argon2"
rm -rf "$work/out/cryptsetup"
for f in openssl/Configure curl/lib/easy.c sqlite3/src/sqliteInt.h argon2/argon2.c libsodium/src/libsodium/sodium/core.c \
  zlib/inflate.c libarchive/libarchive/archive_read.c brotli/c/dec/decode.c libsoxr/src/soxr.c \
  libsndfile/src/sndfile.c kissfft/kiss_fft.c; do
  [ -f "$work/out/$f" ] || fetch_fail "$f missing from the unpacked sources"
done

replace_dir "$work/out" "$final" "$stamp"
fetch_log "Windows library sources ready in $final"
