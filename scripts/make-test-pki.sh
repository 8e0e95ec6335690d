#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test PKI: certificates and keys made for this run with openssl, valid
# for two days, never committed. Every key is an unencrypted P-256 key in PEM
# except client-alice-locked.key.
#
#   make-test-pki.sh FOLDER
#       writes into FOLDER (made when missing):
#       ca.pem ca.key                      the CA the tests trust
#       rogue-ca.pem rogue-ca.key          a CA that nobody trusts
#       rekeyed-ca.pem rekeyed-ca.key      the trusted CA's name, another key
#       intermediate-ca.pem .key           a CA signed by the trusted one
#       server.pem server.key              localhost and 127.0.0.1, by ca
#       other-host.pem other-host.key      other.example only, by ca
#       rogue-server.pem rogue-server.key  localhost and 127.0.0.1, by rogue-ca
#       intermediate-server.pem .key       localhost and 127.0.0.1, by the
#                                          intermediate CA (that one alone)
#       rekeyed-server.pem .key            localhost and 127.0.0.1, by
#                                          rekeyed-ca
#       client-NAME.pem client-NAME.key    clientAuth, common name NAME: alice
#                                          and bob by ca, mallory by rogue-ca,
#                                          carol by the intermediate CA
#       client-alice-locked.key            alice's key under the pass phrase
#                                          "secret"
#       Quiet on success; on a failure, what openssl said, and exit 1.
set -euo pipefail
# shellcheck source=usage.sh
. "$(dirname "$0")/usage.sh"
[ $# -eq 1 ] || { print_usage "$0" >&2; exit 2; }
mkdir -p "$1"
cd "$1"

# Runs one openssl step, its chatter kept back unless it fails.
step() {
  local said
  said=$(openssl "$@" 2>&1) ||
    { printf 'make-test-pki.sh: openssl %s failed:\n%s\n' "$*" "$said" >&2; exit 1; }
}
new_key=(req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
ca_extensions=("basicConstraints=critical,CA:TRUE"
  "keyUsage=critical,keyCertSign,cRLSign")

# rekeyed-ca is the test CA as after a re-key: the same name, a new key.
for ca in ca:ca rogue-ca:rogue-ca rekeyed-ca:ca; do
  step "${new_key[@]}" -x509 -days 2 -keyout "${ca%%:*}.key" \
    -out "${ca%%:*}.pem" -subj "/CN=Tarvo ${ca#*:}" \
    -addext "${ca_extensions[0]}" -addext "${ca_extensions[1]}"
done
printf '%s\n' "${ca_extensions[@]}" >intermediate-ca.ext
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' \
  >server.ext
printf 'subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n' \
  >other-host.ext
printf 'extendedKeyUsage=clientAuth\n' >client.ext

# signed NAME COMMON_NAME CA EXTENSIONS: NAME.key and NAME.pem, signed by CA.
signed() {
  step "${new_key[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
  step x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial \
    -days 2 -extfile "$4" -out "$1.pem"
}
# The intermediate CA first: it signs two of the others.
signed intermediate-ca "Tarvo intermediate-ca" ca intermediate-ca.ext
signed server localhost ca server.ext
signed other-host other.example ca other-host.ext
signed rogue-server localhost rogue-ca server.ext
signed intermediate-server localhost intermediate-ca server.ext
signed rekeyed-server localhost rekeyed-ca server.ext
signed client-alice alice ca client.ext
signed client-bob bob ca client.ext
signed client-mallory mallory rogue-ca client.ext
signed client-carol carol intermediate-ca client.ext
step pkey -in client-alice.key -aes256 -passout pass:secret \
  -out client-alice-locked.key
