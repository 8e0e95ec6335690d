#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# examples/post against the demo's echo server: an answer, a refused port, an
# empty URL and a missing argument, each with its exit status and output.
#
#   check-example.sh EXAMPLE ECHO_SERVER
set -euo pipefail
# shellcheck source=../scripts/usage.sh
. "$(dirname "$0")/../scripts/usage.sh"
[ $# -eq 2 ] || { print_usage "$0"; exit 2; }
example=$1
# shellcheck source=../scripts/loopback-helpers.sh
. "$(dirname "$0")/../scripts/loopback-helpers.sh"
work=$(mktemp -d)
trap 'kill "${echo_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
start_echo_server "$2" "$work/echo.out" ||
  { echo "the echo server did not start" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
run() { # ARGS...: sets rc, out and err
  rc=0
  "$example" "$@" >"$work/out" 2>"$work/err" || rc=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}

run "$echo_url/echo/example"
[ "$rc" = 0 ] && [ -z "$err" ] || fail "answer: exit $rc, $err"
grep -qx '200 POST /echo/example' <<<"$out" || fail "status line: $out"
grep -qx 'Content-Type: application/json' <<<"$out" || fail "header: $out"
grep -qx 'X-Request-Id: example-1' <<<"$out" || fail "header: $out"
grep -qxF '{"name":"widget"}' <<<"$out" || fail "body: $out"

# CURLE_COULDNT_CONNECT, as the libcurl the example loads words it
refused="post failed because do curl_easy_perform() failed:$(
  libcurl_says "$example" text 7) "
run "http://127.0.0.1:$(free_port)/"
[ "$rc" = 1 ] && [ "$err" = "$refused" ] && [ -z "$out" ] ||
  fail "refused port: exit $rc, $err"

run ""
[ "$rc" = 1 ] && [ "$err" = "post error, url is empty!" ] && [ -z "$out" ] ||
  fail "empty URL: exit $rc, $err"

run
[ "$rc" = 2 ] && [ "$err" = "usage: $example URL" ] && [ -z "$out" ] ||
  fail "no URL: exit $rc, $err"

kill "$echo_pid"
wait "$echo_pid" || fail "the echo server did not stop cleanly"
echo "examples/post: an answer, a refused port, an empty URL, no URL: ok"
