# SPDX-License-Identifier: MIT
# Sourced by the scripts that start servers of other makers (nginx, Python's
# http.server) on loopback ports: ports, readiness, a PKI made for the run and
# a trust store that knows its CA.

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

# make_pki DIR [CLIENT_NAME]: in DIR a CA (ca.pem) made for this run, a
# server certificate for localhost and 127.0.0.1 (server.pem, server.key)
# and, when a name is given, a client certificate with that common name
# (client.pem, client.key). Valid for two days; nothing of it is kept.
make_pki() {
  local dir=$1 client=${2:-}
  local new_key="openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  mkdir -p "$dir"
  (
    cd "$dir"
    $new_key -x509 -days 2 -keyout ca.key -out ca.pem -subj "/CN=Tarvo run CA" \
      -addext basicConstraints=critical,CA:TRUE
    $new_key -keyout server.key -out server.csr -subj /CN=localhost
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -days 2 -extfile server.ext -out server.pem
    if [ -n "$client" ]; then
      $new_key -keyout client.key -out client.csr -subj "/CN=$client"
      printf 'extendedKeyUsage=clientAuth\n' >client.ext
      openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -days 2 -extfile client.ext -out client.pem
    fi
  ) >/dev/null 2>&1
}

# trusting BUNDLE COMMAND...: runs the command in a private mount namespace
# whose system trust store bundle is BUNDLE, the way a host machine that has
# installed a CA trusts it. Tarvo itself sets no CA option.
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
