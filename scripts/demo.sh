#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo's POST: starts the echo server on a free loopback port, POSTs a
# JSON body with two header fields through tarvo-post, prints the command and
# what came back, and stops the server, which must then exit cleanly.
#
#   scripts/demo.sh TARVO_POST ECHO_SERVER
set -euo pipefail
tarvo_post=$1
echo_server=$2
out=$(mktemp)
"$echo_server" >"$out" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$out"' EXIT
url=
for _ in $(seq 100); do
  url=$(head -n 1 "$out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the echo server did not start" >&2; exit 1; }
body='{"greeting":"hello","from":"tarvo"}'
echo "\$ tarvo-post -i -H 'Content-Type: application/json'" \
  "-H 'X-Request-Id: demo-1' -d '$body' $url/echo/demo"
"$tarvo_post" -i -H 'Content-Type: application/json' -H 'X-Request-Id: demo-1' \
  -d "$body" "$url/echo/demo"
kill "$server"
wait "$server" || { echo "the echo server did not stop cleanly" >&2; exit 1; }
