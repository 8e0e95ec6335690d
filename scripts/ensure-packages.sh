# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by ./run and bench/run: installs those of the named Debian packages
# that are missing; a machine that has them all is not touched. Where
# another apt holds its lock, it waits up to apt_lock_timeout seconds.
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
  apt_update_waiting $sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get \
    -o DPkg::Lock::Timeout="$apt_lock_timeout" install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# Seconds apt waits for a lock another apt holds; TARVO_APT_LOCK_TIMEOUT
# overrides.
apt_lock_timeout=${TARVO_APT_LOCK_TIMEOUT:-600}

# apt-get update, waiting for the package lists' lock too: apt 2.6 waits
# DPkg::Lock::Timeout for dpkg's lock but gives up on the lists' at once
# (exit 100, "Could not get lock"), so that is tried again each second
# until the time is up. Any other failure ends it at once.
apt_update_waiting() {
  local deadline=$((SECONDS + apt_lock_timeout)) errors status
  errors=$(mktemp)
  while true; do
    status=0
    LC_ALL=C "$@" apt-get -o DPkg::Lock::Timeout="$apt_lock_timeout" \
      update -qq 2>"$errors" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$errors" ||
      [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    sleep 1
  done
}

# What building the library and tarvo-post needs; what the echo server (the
# demo's) adds; what the release build adds (dpkg-buildflags); what making
# the Debian packages adds to that (dpkg-shlibdeps is dpkg-dev's, file); and
# what the tests and benchmarks add to all of these (abigail-tools: the
# ABI check's abidw and abidiff; shellcheck and clang-tidy: the lint step).
# The lists are read by the scripts that source this.
# shellcheck disable=SC2034
build_packages=(cmake make g++ pkg-config libcurl4-openssl-dev libssl-dev)
echo_server_packages=(libcpp-httplib-dev libssl-dev)
release_packages=(dpkg-dev)
package_packages=("${release_packages[@]}" file)
# shellcheck disable=SC2034
test_packages=("${echo_server_packages[@]}" "${package_packages[@]}"
  libgtest-dev openssl python3 nginx-light util-linux valgrind libpoco-dev
  libboost-dev python3-requests groff-base clang-14 libclang-rt-14-dev
  python3-matplotlib lintian abigail-tools shellcheck clang-tidy-14)
# What ./run matrix adds to the tests' (a C compiler and xz for libcurl's
# sources), and, by TLS library, what an entry on it adds.
# shellcheck disable=SC2034
matrix_packages=(gcc xz-utils)
# shellcheck disable=SC2034
matrix_tls_packages=(openssl:libssl-dev gnutls:libgnutls28-dev
  mbedtls:libmbedtls-dev wolfssl:libwolfssl-dev)
