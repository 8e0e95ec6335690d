#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ./run matrix: the dev suite on every libcurl of the supported range, each
# built once from its source archive into build/libcurl/, one line per entry.
#   ./run matrix [VERSION-TLS...]   every entry, or those named (8.5.0-openssl)
#   scripts/matrix.sh --prefixes [VERSION-TLS...]
#                                   only builds their libcurls, and prints
#                                   one "VERSION-TLS PREFIX" line for each
#
# Exit status: 0 when every entry passed, 1 when one did not, 2 when a source
# archive is missing (it says where they go).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

# One entry per line: libcurl version and TLS library. An entry's source is
# ../shared/libcurl/curl-VERSION.tar.xz; its TLS library is one that
# tls_options knows. The machine's own libcurl (Debian 12's 7.88.1) is what
# ./run test runs on.
entries=(
  "7.76.1 openssl"
  "7.81.0 openssl"
  "8.5.0 openssl"
  "8.14.1 openssl"
  "8.21.0 openssl"
  # The TLS libraries of devices and desktops, as Debian 12 packages them
  # (GnuTLS 3.7.9, mbedTLS 2.28.3, wolfSSL 5.5.4); libcurl 8.21 needs
  # mbedTLS 3.2 or later, so mbedTLS only with 8.5.0.
  "8.5.0 gnutls"
  "8.5.0 mbedtls"
  "8.5.0 wolfssl"
  "8.21.0 gnutls"
  "8.21.0 wolfssl"
)

prefixes_only=
if [ "${1:-}" = --prefixes ]; then
  prefixes_only=1
  shift
fi
if [ $# -gt 0 ]; then
  chosen=()
  for entry in "${entries[@]}"; do
    for name in "$@"; do
      [ "${entry/ /-}" = "$name" ] && chosen+=("$entry")
    done
  done
  [ ${#chosen[@]} -eq $# ] ||
    { echo "not in the matrix: $* (entries: ${entries[*]/ /-})" >&2; exit 2; }
  entries=("${chosen[@]}")
fi

archives=$(cd "$root/.." && pwd)/shared/libcurl

# shellcheck source=scripts/ensure-packages.sh
. scripts/ensure-packages.sh

# The switches that make libcurl use one TLS library, as USE_* names: the
# trees before 7.81 call them CMAKE_USE_*, later ones CURL_USE_* (and refuse
# the old names).
tls_options() {
  local off=(USE_OPENSSL=OFF)
  case $1 in
    openssl) echo USE_OPENSSL=ON ;;
    gnutls) echo "${off[@]}" USE_GNUTLS=ON ;;
    mbedtls) echo "${off[@]}" USE_MBEDTLS=ON ;;
    wolfssl) echo "${off[@]}" USE_WOLFSSL=ON ;;
    *) return 1 ;;
  esac
}
use_prefix() { # SOURCE_TREE
  if grep -q 'CURL_USE_OPENSSL' "$1/CMakeLists.txt"; then echo CURL_
  else echo CMAKE_; fi
}
# The Debian package with its development files (ensure-packages.sh).
tls_package() {
  local pair
  for pair in "${matrix_tls_packages[@]}"; do
    if [ "${pair%%:*}" = "$1" ]; then echo "${pair#*:}"; fi
  done
}
# What configure prints for that library in "Enabled SSL backends".
tls_banner() {
  case $1 in
    openssl) echo OpenSSL ;;
    gnutls) echo GnuTLS ;;
    mbedtls) echo mbedTLS ;;
    wolfssl) echo wolfSSL ;;
  esac
}

# libcurl as a distribution builds it where Tarvo meets it (the system CA
# bundle and directory, threaded resolver, libcurl.so.4), without what Tarvo
# never uses, which makes the build several times shorter: no curl tool, no
# static library, no compression, HTTP/2, IDN, PSL or SSH, and of the other
# protocols only FILE and FTP, which the http/https restriction is tested
# against. Switches that a version does not know are ignored.
common_options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_LIBCURL_DOCS=OFF
  -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF -DENABLE_MANUAL=OFF
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_ZSTD=OFF
  -DCURL_BROTLI=OFF -DUSE_NGHTTP2=OFF
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_DICT=ON
  -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_MQTT=ON
  -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_SMB=ON
  -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON
  -DCURL_DISABLE_IPFS=ON -DCURL_DISABLE_WEBSOCKETS=ON
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
  -DCURL_CA_PATH=/etc/ssl/certs -DCMAKE_C_FLAGS=-Wno-deprecated-declarations
  # The trees before 8.0 give the library no SONAME version; distributions'
  # builds (and Tarvo's users) have libcurl.so.4.
  "-DCMAKE_PROJECT_INCLUDE=$root/scripts/libcurl-soname.cmake"
)

# build_libcurl VERSION TLS: builds and installs it into
# build/libcurl/VERSION-TLS/prefix, unless that prefix was made already with
# the same options; the log is build/libcurl/VERSION-TLS/build.log.
build_libcurl() {
  local version=$1 tls=$2 dir=$root/build/libcurl/$1-$2
  local source=$root/build/libcurl/src/curl-$version
  local options=() use
  if [ ! -d "$source" ]; then
    mkdir -p "$root/build/libcurl/src"
    rm -rf "$source.tmp" && mkdir "$source.tmp"
    tar -xJf "$archives/curl-$version.tar.xz" -C "$source.tmp"
    mv "$source.tmp"/* "$source" && rmdir "$source.tmp"
  fi
  use=$(use_prefix "$source")
  for option in $(tls_options "$tls") USE_LIBSSH2=OFF USE_LIBSSH=OFF \
    USE_GSSAPI=OFF; do
    options+=("-D$use$option")
  done
  options+=("${common_options[@]}")
  local stamp="${options[*]}"
  if [ -f "$dir/prefix/built" ] && [ "$(cat "$dir/prefix/built")" = "$stamp" ]
  then
    return 0
  fi
  rm -rf "$dir" && mkdir -p "$dir"
  {
    cmake -S "$source" -B "$dir/build" -DCMAKE_INSTALL_PREFIX="$dir/prefix" \
      "${options[@]}" &&
      cmake --build "$dir/build" -j "$jobs" &&
      cmake --install "$dir/build"
  } >"$dir/build.log" 2>&1 || return 1
  # Never a silent fallback to another TLS library.
  grep -q "Enabled SSL backends: $(tls_banner "$tls")" "$dir/build.log" ||
    { echo "libcurl $version did not take $tls" >>"$dir/build.log"; return 1; }
  echo "$stamp" >"$dir/prefix/built"
}

# The dev preset against one libcurl, in build/matrix/VERSION-TLS. The
# tests that install or package Tarvo need the system's libcurl and stay out.
build_tarvo() {
  local entry=$1 prefix=$2 dir=$root/build/matrix/$1
  cmake --preset dev -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
    -DTARVO_PACKAGE_TEST=OFF -DTARVO_INSTALL=OFF &&
    cmake --build "$dir" -j "$jobs"
}

# The library and the tests load the entry's libcurl, not the system's.
loads_entry_libcurl() {
  local dir=$1 prefix=$2 binary found
  for binary in "$dir/libTarvo.so" "$dir/tests/TarvoTests"; do
    found=$(ldd "$binary" | awk '$1 == "libcurl.so.4" {print $3}')
    [ "$(realpath "$found")" = "$(realpath "$prefix/lib/libcurl.so.4")" ] ||
      { echo "$binary loads libcurl from '$found'"; return 1; }
  done
}

# The valgrind runs are left out: memcheck of Tarvo's code is ./run test's,
# and on two cores they would take most of the matrix's time.
run_suite() {
  ctest --test-dir "$1" -j "$jobs" --output-on-failure -E '^Valgrind\.'
}

missing=()
for entry in "${entries[@]}"; do
  read -r version tls <<<"$entry"
  [ -f "$archives/curl-$version.tar.xz" ] || missing+=("curl-$version.tar.xz")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "./run matrix builds libcurl from its source archives, which go in" >&2
  echo "$archives/ (each the release tag's tree as git archive makes it)." >&2
  echo "Missing: ${missing[*]}" >&2
  exit 2
fi

packages=("${matrix_packages[@]}")
for entry in "${entries[@]}"; do
  read -r version tls <<<"$entry"
  tls_options "$tls" >/dev/null ||
    { echo "unknown TLS library in the matrix: $entry" >&2; exit 2; }
  packages+=("$(tls_package "$tls")")
done
ensure_packages "${build_packages[@]}" "${test_packages[@]}" "${packages[@]}"

if [ -n "$prefixes_only" ]; then
  for entry in "${entries[@]}"; do
    read -r version tls <<<"$entry"
    echo "== libcurl $version, $tls" >&2
    build_libcurl "$version" "$tls" || {
      echo "libcurl build failed: build/libcurl/$version-$tls/build.log" >&2
      exit 1
    }
    echo "$version-$tls $root/build/libcurl/$version-$tls/prefix"
  done
  exit 0
fi

# Built against the system's headers and loaded with each entry's libcurl: a
# choice made from the headers alone must not lose the http/https
# restriction on an older libcurl.
build_tests_on_system_headers() {
  cmake --preset dev >/dev/null && cmake --build build/dev -j "$jobs" \
    --target TarvoTests
}
mkdir -p build/matrix
build_tests_on_system_headers >build/matrix/system-headers.log 2>&1 ||
  { cat build/matrix/system-headers.log >&2; exit 1; }

# One line per entry, the failed tests' names under it.
summary=()
failed=0
for entry in "${entries[@]}"; do
  read -r version tls <<<"$entry"
  name=$version-$tls
  prefix=$root/build/libcurl/$name/prefix
  log=$root/build/matrix/$name.log
  echo "== libcurl $version, $tls" >&2
  line=$(printf 'libcurl %-7s %-8s' "$version" "$tls")
  began=$SECONDS
  if ! build_libcurl "$version" "$tls"; then
    summary+=("$line libcurl build failed: build/libcurl/$name/build.log")
    failed=1
    continue
  fi
  built=$SECONDS
  if ! build_tarvo "$name" "$prefix" >"$log" 2>&1 ||
    ! loads_entry_libcurl "build/matrix/$name" "$prefix" >>"$log" 2>&1; then
    summary+=("$line Tarvo build failed: $log")
    failed=1
    continue
  fi
  run_suite "build/matrix/$name" >>"$log" 2>&1 || true
  counts=$(sed -n 's/.* tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log")
  read -r failures total <<<"${counts:-0 0}"
  # The restriction with the system's headers on this libcurl.
  restriction=ok
  LD_LIBRARY_PATH=$prefix/lib build/dev/tests/TarvoTests \
    --gtest_filter=PostSafety.OnlyHttpAndHttpsReachTheTransport \
    >>"$log" 2>&1 || restriction=FAILED
  line+=$(printf ' passed %3d  failed %2d  system headers: http/https only %s  (%d s, libcurl %d s)' \
    $((total - failures)) "$failures" "$restriction" $((SECONDS - began)) \
    $((built - began)))
  if [ "$total" -eq 0 ] || [ "$failures" -ne 0 ] || [ "$restriction" != ok ]; then
    failed=1
    summary+=("$line: $log")
    while read -r test; do summary+=("    $test"); done < <(
      sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - //p' "$log")
  else
    summary+=("$line")
  fi
done

printf '%s\n' "${summary[@]}"
exit "$failed"
