# SPDX-License-Identifier: MIT
# Sourced by the scripts that start servers outside the test executable
# (nginx, openssl s_server, Python's http.server, tools' echo server) on
# loopback ports: free ports, readiness, the echo server's start, and a trust
# store that knows the CA of the run's PKI (made by make-test-pki.sh beside
# this file).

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
