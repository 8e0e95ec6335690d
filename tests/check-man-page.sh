#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tarvo-post's manual page against the program itself.
#
#   check-man-page.sh options PAGE TARVO_POST
#       the page lists the options, with their values, the differences from
#       curl and the exit statuses that --help lists, no more and no fewer;
#       groff renders it without a warning
#   check-man-page.sh environment PAGE TARVO_POST ECHO_SERVER
#       the page lists the variables checked here, and each does what the
#       page says, against the echo server and openssl s_server on loopback
#       ports
set -euo pipefail
# shellcheck source=../scripts/usage.sh
. "$(dirname "$0")/../scripts/usage.sh"
mode=${1:-}
page=${2:-}
tarvo_post=${3:-}
fail() {
  echo "FAILED: $*"
  exit 1
}
usage() {
  print_usage "$0"
  exit 2
}

# The lines that follow .TP in one section of the page, font changes and
# escapes removed: "-d, --data TEXT", "0", "https_proxy, HTTPS_PROXY".
tagged_lines() { # SECTION
  sed -n "/^\\.SH $1\$/,/^\\.SH /p" "$page" |
    awk 'previous == ".TP" { print } { previous = $0 }' |
    sed -E 's/\\f[BIRP]//g; s/\\-/-/g; s/^\.B[IR]? //; s/"//g; s/ ,/,/g'
}

check_options() {
  local help page_options help_options page_codes help_codes
  local help_differences page_differences
  help=$("$tarvo_post" --help)
  # Option lines start within the first six columns; the descriptions'
  # continuation lines start at column 31. The options come before the
  # differences from curl, which name some of them again.
  help_options=$(sed '/^Where it differs from curl:$/,$d' <<<"$help" |
    grep -E '^ {2,6}-' | sed -E 's/^ +//; s/  .*//' | tr -d '"' | sort)
  page_options=$(tagged_lines OPTIONS | sort)
  [ -n "$help_options" ] || fail "no options in --help"
  [ "$page_options" = "$help_options" ] ||
    fail "options differ (< page, > --help):
$(diff <(echo "$page_options") <(echo "$help_options"))"
  echo "the page lists the $(wc -l <<<"$help_options") options of --help: ok"

  # What differs from curl: one tag a line in --help's list (its
  # continuation lines start further in), one .TP tag in the page's section.
  help_differences=$(sed -n '/^Where it differs from curl:$/,/^$/p' <<<"$help" |
    grep -E '^  [^ ]' | sed -E 's/^  //; s/  .*//' | sort)
  page_differences=$(tagged_lines 'DIFFERENCES FROM CURL' | sort)
  [ -n "$help_differences" ] || fail "no differences from curl in --help"
  [ "$page_differences" = "$help_differences" ] ||
    fail "differences from curl differ (< page, > --help):
$(diff <(echo "$page_differences") <(echo "$help_differences"))"
  echo "the page lists the $(wc -l <<<"$help_differences") differences from curl of --help: ok"

  help_codes=$(sed -n '/^Exit status:/,$p' <<<"$help" | tr '\n' ' ' |
    grep -oE '(:|,) [0-9]+' | grep -oE '[0-9]+' | sort -n)
  page_codes=$(tagged_lines 'EXIT STATUS' | sort -n)
  [ -n "$help_codes" ] || fail "no exit statuses in --help"
  [ "$page_codes" = "$help_codes" ] ||
    fail "exit statuses differ: page ${page_codes//$'\n'/ }, --help ${help_codes//$'\n'/ }"
  echo "the page lists the exit statuses of --help (${help_codes//$'\n'/ }): ok"

  local warnings
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
  echo "groff renders the page without a warning: ok"
}

check_environment() {
  local echo_server=$1
  # shellcheck source=../scripts/loopback-helpers.sh
  . "$(dirname "$0")/../scripts/loopback-helpers.sh"
  local listed
  listed=$(tagged_lines ENVIRONMENT | tr ',' '\n' | tr -d ' ' | sort)
  local checked="ALL_PROXY HTTPS_PROXY NO_PROXY SSLKEYLOGFILE all_proxy
    http_proxy https_proxy no_proxy"
  [ "$listed" = "$(tr -s ' \n' '\n' <<<"$checked" | sed '/^$/d' | sort)" ] ||
    fail "the page lists ${listed//$'\n'/ }, this test checks $checked"

  work=$(mktemp -d)
  pids=()
  trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
  start_echo_server "$echo_server" "$work/echo.out" ||
    fail "the echo server did not start"
  pids+=("$echo_pid")
  local dead
  dead="http://127.0.0.1:$(free_port)"
  # Names that no resolver knows (.invalid): only a proxy can answer for
  # them, and a post that bypasses it fails on its own. The https one by name
  # also because where Tarvo refuses TLS to an address (libcurl 8.5.0 and
  # 8.6.0 on mbedTLS), that would come before the proxy.
  local far_http=http://far.invalid:1/echo/far far_https=https://far.invalid:1/

  # tarvo-post with nothing of this machine's proxy settings, then VAR=VALUE
  # pairs and arguments; its standard error and trace go to $work/err.
  post() {
    local vars=()
    while [[ ${1:-} == *=* ]]; do vars+=("$1"); shift; done
    env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY \
      -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY -u SSLKEYLOGFILE \
      "${vars[@]}" "$tarvo_post" -v "$@" 2>"$work/err"
  }
  uses() { grep -q "Uses proxy env variable $1 " "$work/err"; }

  local name
  for name in http_proxy all_proxy ALL_PROXY; do
    post "$name=$echo_url" "$far_http" >/dev/null && uses "$name" ||
      fail "$name: $(cat "$work/err")"
    echo "$name carries an http URL to the proxy: ok"
  done
  ! post "HTTP_PROXY=$echo_url" "$far_http" >/dev/null && ! uses HTTP_PROXY ||
    fail "HTTP_PROXY was used: $(cat "$work/err")"
  echo "HTTP_PROXY is ignored: ok"
  for name in https_proxy HTTPS_PROXY; do
    post "$name=$echo_url" "$far_https" >/dev/null || true
    uses "$name" && grep -q '^> CONNECT far.invalid:1 ' "$work/err" ||
      fail "$name: $(cat "$work/err")"
    echo "$name tunnels an https URL through the proxy: ok"
  done
  post "https_proxy=$echo_url" "HTTPS_PROXY=$dead" "$far_https" >/dev/null ||
    true
  uses https_proxy || fail "https_proxy is not tried first: $(cat "$work/err")"
  post "all_proxy=$dead" "http_proxy=$echo_url" "$far_http" >/dev/null &&
    uses http_proxy || fail "all_proxy won over http_proxy: $(cat "$work/err")"
  echo "lower case first, the scheme's own before all_proxy: ok"
  for name in no_proxy NO_PROXY; do
    local value
    for value in 127.0.0.1 'example.com,127.0.0.1' '*'; do
      post "http_proxy=$dead" "$name=$value" "$echo_url/echo/direct" |
        grep -qx 'POST /echo/direct' || fail "$name=$value: $(cat "$work/err")"
    done
    echo "$name sends its hosts past the proxy: ok"
  done

  # TLS: a server whose certificate only the run's CA vouches for.
  "$(dirname "$0")/../scripts/make-test-pki.sh" "$work/pki"
  local port
  port=$(free_port)
  # -rev answers with the request's lines reversed: not HTTP, but a
  # handshake that got that far has verified the server.
  openssl s_server -accept "127.0.0.1:$port" -cert "$work/pki/server.pem" \
    -key "$work/pki/server.key" -rev -quiet </dev/null >/dev/null 2>&1 &
  pids+=($!)
  wait_for_port "$port" || fail "openssl s_server did not start"
  # By name, for the reason above; the certificate names localhost too.
  local tls_url="https://localhost:$port/"
  # An untrusted CA: CURLE_PEER_FAILED_VERIFICATION (60), on wolfSSL
  # CURLE_SSL_CACERT_BADFILE (77).
  local tls not_verified
  tls=$(libcurl_says "$tarvo_post" tls)
  if [[ $tls == wolfSSL/* ]]; then not_verified=$(libcurl_says "$tarvo_post" text 77)
  else not_verified=$(libcurl_says "$tarvo_post" text 60); fi
  echo "kept" >"$work/keys.log"
  post "SSLKEYLOGFILE=$work/keys.log" "$tls_url" >/dev/null || true
  grep -qF "$not_verified" "$work/err" || fail "TLS: $(cat "$work/err")"
  # libcurl writes the secrets itself on OpenSSL. Elsewhere it varies: none
  # on mbedTLS (libcurl logs nothing there) or under libcurl 8.21 on GnuTLS,
  # GnuTLS's own under libcurl 8.5, and on wolfSSL only when wolfSSL is
  # built with its secret callback.
  if [[ $tls == OpenSSL/* ]]; then
    head -n 1 "$work/keys.log" | grep -qx kept &&
      grep -qE '^[A-Z_]+_SECRET [0-9a-f]{64} [0-9a-f]+$' "$work/keys.log" ||
      fail "SSLKEYLOGFILE: $(cat "$work/keys.log")"
    echo "SSLKEYLOGFILE has the session's secrets appended: ok"
  else
    echo "SKIPPED SSLKEYLOGFILE: libcurl runs on $tls here"
  fi

  openssl rehash "$work/pki" 2>/dev/null || c_rehash "$work/pki" >/dev/null
  for name in "SSL_CERT_FILE=$work/pki/ca.pem" "SSL_CERT_DIR=$work/pki" \
    "CURL_CA_BUNDLE=$work/pki/ca.pem"; do
    post "$name" "$tls_url" >/dev/null || true
    grep -qF "$not_verified" "$work/err" ||
      fail "${name%%=*} changed the trust: $(cat "$work/err")"
  done
  echo "SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE are not read: ok"
  # The same CA in the system store does make the server trusted.
  if ! unshare -m true 2>/dev/null; then
    echo "SKIPPED the system store: no private mount namespace"
    return 0
  fi
  bundle_with_ca "$work/pki/ca.pem" "$work/bundle.pem"
  trusting "$work/bundle.pem" "$tarvo_post" -v "$tls_url" \
    >/dev/null 2>"$work/err" || true
  # The request goes out only over a connection whose server was verified
  # (libcurl's own words for that differ between versions).
  grep -q '^> POST / HTTP/1.1' "$work/err" ||
    fail "the system store with the CA: $(cat "$work/err")"
  echo "the system store with the CA in it is what makes the server trusted: ok"
}

case $mode in
  options)
    [ $# -eq 3 ] || usage
    check_options
    ;;
  environment)
    [ $# -eq 4 ] || usage
    check_environment "$4"
    ;;
  *) usage ;;
esac
