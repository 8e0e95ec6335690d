#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/nginx-conf.sh writes a configuration on which nginx runs as an
# unprivileged user from its prefix alone: it starts (its pid file and error
# log in the prefix), takes a PUT of 256 KiB (a body larger than its memory
# buffer, so written through the body's temporary folder) and stores it, and
# the usage is refused with exit 2.
#
#   check-nginx-conf.sh SOURCE_DIR
# Skipped (exit 77) without nginx, setpriv or python3, or not as root (to
# become the user "nobody").
set -euo pipefail
# shellcheck source=../scripts/usage.sh
. "$(dirname "$0")/../scripts/usage.sh"
[ $# -eq 1 ] || { print_usage "$0"; exit 2; }
source_dir=$1
if ! command -v nginx >/dev/null || ! command -v setpriv >/dev/null ||
  ! command -v python3 >/dev/null || [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: needs nginx, setpriv, python3 and root"
  exit 77
fi
# shellcheck source=../scripts/loopback-helpers.sh
. "$source_dir/scripts/loopback-helpers.sh"
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

rc=0
"$source_dir/scripts/nginx-conf.sh" </dev/null >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "no prefix: exit $rc"
rc=0
"$source_dir/scripts/nginx-conf.sh" "$work/x" many </dev/null >/dev/null 2>&1 ||
  rc=$?
[ "$rc" -eq 2 ] || fail "workers 'many': exit $rc"

chmod 755 "$work"
prefix=$work/nginx
mkdir -p "$prefix/html"
port=$(free_port)
"$source_dir/scripts/nginx-conf.sh" "$prefix" <<CONF
server {
  listen 127.0.0.1:$port;
  location / { root $prefix/html; dav_methods PUT; }
}
CONF
chown -R nobody "$prefix"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  nginx -p "$prefix" -c "$prefix/nginx.conf" -g 'daemon off;' \
  2>"$work/nginx.err" &
pid=$!
wait_for_port "$port" ||
  fail "nginx did not start: $(cat "$work/nginx.err" "$prefix/error.log" 2>&1)"
[ -s "$prefix/nginx.pid" ] || fail "no pid file in the prefix"
[ -f "$prefix/error.log" ] || fail "no error log in the prefix"

status=$(python3 - "$port" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("PUT", "/stored.bin", body=b"x" * (256 << 10))
print(c.getresponse().status)
PY
)
[ "$status" = 201 ] ||
  fail "PUT answered $status: $(cat "$prefix/error.log")"
[ "$(stat -c %s "$prefix/html/stored.bin")" -eq $((256 << 10)) ] ||
  fail "the stored body is not the one sent"
echo "nginx as nobody from its prefix: ok"
