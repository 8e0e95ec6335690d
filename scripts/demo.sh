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
# shellcheck source=loopback-helpers.sh
. "$(dirname "$0")/loopback-helpers.sh"
out=$(mktemp)
trap 'kill "${echo_pid:-}" 2>/dev/null || true; rm -f "$out"' EXIT
start_echo_server "$echo_server" "$out" ||
  { echo "the echo server did not start" >&2; exit 1; }
body='{"greeting":"hello","from":"tarvo"}'
echo "\$ tarvo-post -i -H 'Content-Type: application/json'" \
  "-H 'X-Request-Id: demo-1' -d '$body' $echo_url/echo/demo"
"$tarvo_post" -i -H 'Content-Type: application/json' -H 'X-Request-Id: demo-1' \
  -d "$body" "$echo_url/echo/demo"
kill "$echo_pid"
wait "$echo_pid" || { echo "the echo server did not stop cleanly" >&2; exit 1; }
