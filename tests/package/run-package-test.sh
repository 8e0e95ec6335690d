#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the host project (tests/package/host.cpp) against Tarvo the way a
# user gets it, and runs it against servers that are not ours: Python's
# http.server (which answers a POST with 501) and nginx requiring a client
# certificate.
#
#   run-package-test.sh install SOURCE_DIR BUILD_DIR
#       BUILD_DIR installed with cmake --install into a fresh prefix
#   run-package-test.sh debs SOURCE_DIR DEB_DIR
#       the .deb files in DEB_DIR unpacked with dpkg-deb -x into a fresh root
#   run-package-test.sh system SOURCE_DIR
#       what the packages installed on this machine, found where hosts look
#   run-package-test.sh subdirectory SOURCE_DIR
#       Tarvo's source tree added to the host with add_subdirectory
#
# Against an install the host is built once through find_package and once
# through pkg-config, and the installed tarvo-post runs without
# LD_LIBRARY_PATH. Outside the system, pkg-config sees no .pc file but
# Tarvo's, so nothing of libcurl's development files can be needed.
set -euo pipefail
# shellcheck source=../../scripts/usage.sh
. "$(dirname "$0")/../../scripts/usage.sh"
mode=${1:-}
source_dir=${2:-}
case $mode in
  install | debs | system | subdirectory) [ -n "$source_dir" ] ;;
  *) false ;;
esac || {
  print_usage "$0"
  exit 2
}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

# shellcheck source=../../scripts/loopback-helpers.sh
. "$source_dir/scripts/loopback-helpers.sh"

start_file_server "$work" "$work/http-server.log" ||
  fail "http.server did not start"
pids+=("$file_server_pid")
port=$file_server_port
url="http://127.0.0.1:$port/api"

check_plain() {
  local how=$1 out=$2
  grep -qx "status 501" <<<"$out" || fail "$how: $out"
  grep -qx "precondition post error, url is empty!" <<<"$out" ||
    fail "$how: $out"
  grep -qxE 'built with Tarvo ([0-9]+\.[0-9]+\.[0-9]+) \1' <<<"$out" ||
    fail "$how: Tarvo/Version.h: $out"
  local built
  built=$(sed -n 's/^built with Tarvo \([0-9.]*\) .*/\1/p' <<<"$out")
  grep -qxF "runs on Tarvo $built" <<<"$out" ||
    fail "$how: Tarvo::Request::Version(): $out"
  echo "$how: ok"
}

host=$work/cmake-host/package-host
case $mode in
  install | debs | system)
    prefix_path=()
    pkg_config=(pkg-config)
    if [ "$mode" = install ]; then
      prefix=$work/prefix
      cmake --install "$3" --prefix "$prefix" >/dev/null
    elif [ "$mode" = debs ]; then
      prefix=$work/root/usr
      for deb in "$3"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
    else
      prefix=/usr
    fi
    if [ "$mode" = system ]; then
      libdir=$(readlink -f "$(pkg-config --variable=libdir tarvo)")
      [ "$(command -v tarvo-post)" = /usr/bin/tarvo-post ] ||
        fail "tarvo-post is not /usr/bin/tarvo-post"
    else
      libdir=$(dirname "$(find "$prefix" -name libTarvo.so | head -n 1)")
      prefix_path=(-DCMAKE_PREFIX_PATH="$prefix")
      pkg_config=(env PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config)
      # The packages' tarvo.pc names /usr: pkg-config puts the root they are
      # unpacked in before it.
      [ "$mode" = install ] ||
        pkg_config=(env PKG_CONFIG_SYSROOT_DIR="$work/root" "${pkg_config[@]:1}")
    fi
    [ -f "$libdir/libTarvo.so" ] || fail "no libTarvo.so under $prefix"
    ! grep -rqs '#include <curl' "$prefix/include/Tarvo" ||
      fail "an installed header includes libcurl's"
    ! grep -rqsE 'CURL::|find_dependency' "$libdir/cmake/Tarvo" ||
      fail "the CMake package names libcurl"
    ! grep -qiE '^Requires.*curl' "$libdir/pkgconfig/tarvo.pc" ||
      fail "tarvo.pc names libcurl: $(cat "$libdir/pkgconfig/tarvo.pc")"

    cmake -S "$source_dir/tests/package" -B "$work/cmake-host" \
      "${prefix_path[@]}" >/dev/null
    cmake --build "$work/cmake-host" >/dev/null
    found=$(readlink -f "$(sed -n 's/^Tarvo_DIR:PATH=//p' \
      "$work/cmake-host/CMakeCache.txt")")
    [ "$found" = "$libdir/cmake/Tarvo" ] ||
      fail "find_package found Tarvo in $found, not in $libdir/cmake/Tarvo"
    check_plain find_package "$("$host" "$url")"

    rpath=()
    # One linker option: its commas are the linker's, not array separators.
    # shellcheck disable=SC2054
    [ "$mode" = system ] || rpath=(-Wl,-rpath,"$libdir")
    flags=$("${pkg_config[@]}" --cflags --libs tarvo) ||
      fail "pkg-config --cflags --libs tarvo"
    # shellcheck disable=SC2086
    c++ -std=c++17 -o "$work/pc-host" "$source_dir/tests/package/host.cpp" \
      $flags "${rpath[@]}"
    check_plain pkg-config "$("$work/pc-host" "$url")"

    # The README's host example, compiled as it stands there; it posts to the
    # URL it is given, and catches both kinds of failure.
    awk '/^## A host in/ { found = 1 } found && /^```$/ { exit }
      found && started { print } found && /^```cpp$/ { started = 1 }' \
      "$source_dir/README.md" >"$work/readme-host.cpp"
    grep -q 'catch (const char\*' "$work/readme-host.cpp" ||
      fail "no README example: $(cat "$work/readme-host.cpp")"
    # shellcheck disable=SC2086
    c++ -std=c++17 -o "$work/readme-host" "$work/readme-host.cpp" $flags \
      "${rpath[@]}"
    closed_url="http://127.0.0.1:$(free_port)/"
    for target in "$url" "$closed_url" ""; do
      status=0
      "$work/readme-host" "$target" >"$work/readme.out" 2>"$work/readme.err" ||
        status=$?
      case $target in
        "$url") expected_status=0 expected_err="" ;;
        "") expected_status=1 expected_err="post error, url is empty!" ;;
        *) expected_status=1
          # CURLE_COULDNT_CONNECT, as the libcurl the host loads words it
          expected_err="post failed because do curl_easy_perform() failed:$(
            libcurl_says "$work/readme-host" text 7) " ;;
      esac
      [ "$status" = "$expected_status" ] && [ "$(cat "$work/readme.err")" = "$expected_err" ] ||
        fail "README example posting to '$target': exit $status, $(cat "$work/readme.err")"
      if [ "$target" = "$url" ]; then
        grep -q '^501 ' "$work/readme.out" ||
          fail "README example: $(cat "$work/readme.out")"
      fi
    done
    echo "the README's example: an answer, a failed transfer, a precondition: ok"

    # The installed command-line client finds the installed library by
    # itself: through its RUNPATH from a prefix, through the system's
    # library directory from the packages, which carry no RUNPATH (so
    # unpacked elsewhere it is shown the way).
    run_env=(env -u LD_LIBRARY_PATH)
    [ "$mode" != debs ] || run_env=(env LD_LIBRARY_PATH="$libdir")
    out=$("${run_env[@]}" "$prefix/bin/tarvo-post" -i "$url")
    grep -qx $'HTTP/1.1 501\r' <<<"$out" || fail "installed tarvo-post: $out"
    echo "installed tarvo-post: ok"
    page=$prefix/share/man/man1/tarvo-post.1.gz
    if [ "$mode" = system ] && command -v man >/dev/null; then
      [ "$(man -w tarvo-post)" = "$page" ] || fail "man -w: $(man -w tarvo-post)"
    fi
    zcat "$page" | grep -qx '\.SH OPTIONS' || fail "no manual page at $page"
    echo "installed manual page: ok"
    ;;
  subdirectory)
    cmake -S "$source_dir/tests/package/add-subdirectory" \
      -B "$work/cmake-host" -DTARVO_SOURCE_TREE="$source_dir" >/dev/null
    cmake --build "$work/cmake-host" >/dev/null
    for option in TARVO_INSTALL TARVO_BUILD_TESTS TARVO_BUILD_TOOLS \
      TARVO_BUILD_BENCH; do
      grep -qx "$option:BOOL=OFF" "$work/cmake-host/CMakeCache.txt" ||
        fail "$option is not OFF in a subproject"
    done
    cmake --install "$work/cmake-host" --prefix "$work/host-prefix" >/dev/null
    installed=$(cd "$work/host-prefix" && find . -type f)
    [ "$installed" = ./bin/package-host ] ||
      fail "the host's install holds more than its program: $installed"
    check_plain add_subdirectory "$("$host" "$url")"
    echo "a subproject installs nothing of Tarvo's: ok"
    ;;
esac

# Mutual TLS against nginx, which verifies the host's client certificate
# against a CA made here and answers with the certificate's subject.
if ! command -v nginx >/dev/null; then
  echo "SKIPPED mutual TLS: nginx is not installed"
  exit 0
fi
if ! unshare -m true 2>/dev/null; then
  echo "SKIPPED mutual TLS: no private mount namespace for the trust store"
  exit 0
fi
pki=$work/pki
"$source_dir/scripts/make-test-pki.sh" "$pki"
tls_port=$(free_port)
"$source_dir/scripts/nginx-conf.sh" "$work/nginx" <<CONF
server {
  listen 127.0.0.1:$tls_port ssl;
  ssl_certificate $pki/server.pem;
  ssl_certificate_key $pki/server.key;
  ssl_client_certificate $pki/ca.pem;
  ssl_verify_client on;
  location / { return 200 "verified \$ssl_client_s_dn"; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_for_port "$tls_port" || fail "nginx did not start"

# The host trusts the CA the way a host machine does, through the system
# trust store, here in a private mount namespace that shows a bundle with the
# test CA in it; the library itself names no CA file or directory.
bundle_with_ca "$pki/ca.pem" "$work/bundle.pem"
in_trusting_namespace() { trusting "$work/bundle.pem" "$@"; }
tls_url="https://127.0.0.1:$tls_port/"
out=$(in_trusting_namespace "$host" "$tls_url" \
  "$pki/client-alice.pem" "$pki/client-alice.key")
grep -qx "status 200" <<<"$out" || fail "mutual TLS: $out"
grep -qx "body verified CN=alice" <<<"$out" || fail "mutual TLS: $out"
echo "mutual TLS with nginx: ok"

out=$(in_trusting_namespace "$host" "$tls_url")
grep -qx "status 400" <<<"$out" || fail "mutual TLS without a certificate: $out"
echo "nginx refuses the host without a certificate: ok"

if "$host" "$tls_url" "$pki/client-alice.pem" \
  "$pki/client-alice.key" 2>"$work/untrusted.err"; then
  fail "the system store alone trusted the test CA"
fi
not_verified=$(libcurl_says "$host" text 60) # CURLE_PEER_FAILED_VERIFICATION
grep -qF "$not_verified" "$work/untrusted.err" ||
  fail "untrusted: $(cat "$work/untrusted.err")"
echo "outside the namespace the server is not trusted: ok"
