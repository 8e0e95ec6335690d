# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts that start servers outside the test executable
# (nginx, openssl s_server, Python's http.server, tools' echo server) on
# loopback ports: free ports, readiness, the echo and file servers' start, a
# trust store that knows the CA of the run's PKI (made by make-test-pki.sh
# beside this file), and libcurl's own texts for what the checks expect.

# A TCP port on 127.0.0.1 that is free now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits, with a bound, until something accepts connections on the port.
wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_echo_server ECHO_SERVER OUT: starts tools' echo server, its output in
# the file OUT, and waits, with a bound, for the first line it prints: its
# URL on a free loopback port. Sets echo_pid and echo_url; a server that
# prints none is stopped, and the function fails.
start_echo_server() {
  "$1" >"$2" &
  echo_pid=$!
  echo_url=
  for _ in $(seq 100); do
    echo_url=$(head -n 1 "$2")
    [ -n "$echo_url" ] && return 0
    sleep 0.1
  done
  kill "$echo_pid" 2>/dev/null || true
  return 1
}

# start_file_server FOLDER LOG: Python's http.server serving FOLDER on a free
# loopback port, its log in the file LOG, and waits, with a bound, until it
# accepts connections. Sets file_server_pid and file_server_port; a server
# that never accepts is stopped, and the function fails.
start_file_server() {
  file_server_port=$(free_port)
  python3 -m http.server --bind 127.0.0.1 "$file_server_port" \
    --directory "$1" >"$2" 2>&1 &
  file_server_pid=$!
  wait_for_port "$file_server_port" && return 0
  kill "$file_server_pid" 2>/dev/null || true
  return 1
}

# trusting BUNDLE COMMAND...: runs the command in a private mount namespace
# whose system trust store bundle is BUNDLE, the way a host machine that has
# installed a CA trusts it. Tarvo itself names no CA file or directory.
trusting() {
  local bundle=$1
  shift
  unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt &&
    exec "$@"' "$bundle" "$@"
}

# The system bundle with a CA added, written to the given file.
bundle_with_ca() { # CA_PEM OUT
  cat /etc/ssl/certs/ca-certificates.crt "$1" >"$2"
}

# What the libcurl that PROGRAM loads says of itself: its TLS library
# ("tls": "OpenSSL/3.0.11", "GnuTLS/3.7.9", ...) or the text of a CURLcode
# ("text CODE"), from curl_version_info and curl_easy_strerror, so that a
# check expects libcurl's own words of whichever version runs.
libcurl_says() { # PROGRAM tls | PROGRAM text CODE
  local library
  library=$(ldd "$1" | awk '$1 == "libcurl.so.4" {print $3}')
  shift
  python3 - "$library" "$@" <<'PY'
import ctypes, sys
class Info(ctypes.Structure):
    _fields_ = [("age", ctypes.c_int), ("version", ctypes.c_char_p),
                ("version_num", ctypes.c_uint), ("host", ctypes.c_char_p),
                ("features", ctypes.c_int), ("ssl_version", ctypes.c_char_p)]
curl = ctypes.CDLL(sys.argv[1])
curl.curl_version_info.restype = ctypes.POINTER(Info)
curl.curl_easy_strerror.restype = ctypes.c_char_p
if sys.argv[2] == "tls":
    print(curl.curl_version_info(0).contents.ssl_version.decode())
else:
    print(curl.curl_easy_strerror(int(sys.argv[3])).decode())
PY
}
