# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by ./run and bench/run: installs those of the named Debian packages
# that are missing; a machine that has them all is not touched.
ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# What building the library and tarvo-post needs; what the echo server (the
# demo's) adds; what making the Debian packages adds (dpkg-shlibdeps, file);
# and what the tests and benchmarks add to all of these (abigail-tools: the
# ABI check's abidw and abidiff; shellcheck and clang-tidy: the lint step).
# The lists are read by the scripts that source this.
# shellcheck disable=SC2034
build_packages=(cmake make g++ pkg-config libcurl4-openssl-dev libssl-dev)
echo_server_packages=(libcpp-httplib-dev libssl-dev)
package_packages=(dpkg-dev file)
# shellcheck disable=SC2034
test_packages=("${echo_server_packages[@]}" "${package_packages[@]}"
  libgtest-dev openssl python3 nginx-light util-linux valgrind libpoco-dev
  python3-requests groff-base clang-14 libclang-rt-14-dev python3-matplotlib
  lintian abigail-tools shellcheck clang-tidy-14)
# What ./run matrix adds to the tests' (a C compiler and xz for libcurl's
# sources), and, by TLS library, what an entry on it adds.
# shellcheck disable=SC2034
matrix_packages=(gcc xz-utils)
# shellcheck disable=SC2034
matrix_tls_packages=(openssl:libssl-dev gnutls:libgnutls28-dev
  mbedtls:libmbedtls-dev wolfssl:libwolfssl-dev)
