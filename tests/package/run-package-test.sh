#!/usr/bin/env bash
# Installs the built library and tarvo-post into a fresh prefix, builds a host
# project against it once through find_package and once through pkg-config,
# and runs them against servers that are not ours: Python's http.server (which
# answers a POST with 501) and nginx requiring a client certificate.
#
#   run-package-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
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

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name libTarvo.so | head -n 1)")

port=$(free_port)
python3 -m http.server --bind 127.0.0.1 "$port" --directory "$work" \
  >"$work/http-server.log" 2>&1 &
pids+=($!)
wait_for_port "$port" || fail "http.server did not start"
url="http://127.0.0.1:$port/api"

check_plain() {
  local how=$1 out=$2
  grep -qx "status 501" <<<"$out" || fail "$how: $out"
  grep -qx "precondition post error, url is empty!" <<<"$out" ||
    fail "$how: $out"
  echo "$how: ok"
}

cmake -S "$source_dir/tests/package" -B "$work/cmake-host" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
check_plain find_package "$("$work/cmake-host/package-host" "$url")"

# shellcheck disable=SC2046
PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -std=c++17 -o "$work/pc-host" \
  "$source_dir/tests/package/host.cpp" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs tarvo) \
  -Wl,-rpath,"$libdir"
check_plain pkg-config "$("$work/pc-host" "$url")"

# The installed command-line client finds the installed library by itself.
out=$(env -u LD_LIBRARY_PATH "$work/prefix/bin/tarvo-post" -i "$url")
grep -qx "HTTP 501" <<<"$out" || fail "installed tarvo-post: $out"
echo "installed tarvo-post: ok"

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
make_pki "$pki" package-host
mkdir -p "$work/nginx/logs"

tls_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_client_certificate $pki/ca.pem;
    ssl_verify_client on;
    location / { return 200 "verified \$ssl_client_s_dn"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_for_port "$tls_port" || fail "nginx did not start"

# The host trusts the CA the way a host machine does, through the system
# trust store, here in a private mount namespace that shows a bundle with the
# test CA in it; the library itself sets no CA option.
bundle_with_ca "$pki/ca.pem" "$work/bundle.pem"
in_trusting_namespace() { trusting "$work/bundle.pem" "$@"; }
tls_url="https://127.0.0.1:$tls_port/"
out=$(in_trusting_namespace "$work/cmake-host/package-host" "$tls_url" \
  "$pki/client.pem" "$pki/client.key")
grep -qx "status 200" <<<"$out" || fail "mutual TLS: $out"
grep -qx "body verified CN=package-host" <<<"$out" || fail "mutual TLS: $out"
echo "mutual TLS with nginx: ok"

out=$(in_trusting_namespace "$work/cmake-host/package-host" "$tls_url")
grep -qx "status 400" <<<"$out" || fail "mutual TLS without a certificate: $out"
echo "nginx refuses the host without a certificate: ok"

if "$work/cmake-host/package-host" "$tls_url" "$pki/client.pem" \
  "$pki/client.key" 2>"$work/untrusted.err"; then
  fail "the system store alone trusted the test CA"
fi
grep -q "SSL peer certificate or SSH remote key was not OK" "$work/untrusted.err" ||
  fail "untrusted: $(cat "$work/untrusted.err")"
echo "outside the namespace the server is not trusted: ok"
