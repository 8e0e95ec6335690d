#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Tarvo as a distribution or a package manager does, with a plain
#  cmake -S SOURCE_DIR -B BUILD -DBUILD_TESTING=OFF
# on a machine that has libcurl's and OpenSSL's development files but none
# of the packages that only the tests, the echo server and the benchmarks
# need: those are hidden in a private mount namespace, under an overlay of
# /usr from which their files are removed. The build must be a Release
# build, use every variable it was given, and make libTarvo.so and
# tarvo-post; the same configure without BUILD_TESTING=OFF must fail there,
# which shows the packages really are hidden.
#
#   plain-build-test.sh SOURCE_DIR
# Skipped (exit 77) where no private mount namespace can be made (not root).
set -euo pipefail
# shellcheck source=../../scripts/usage.sh
. "$(dirname "$0")/../../scripts/usage.sh"
[ $# -eq 1 ] || [ "${TARVO_IN_PLAIN_NAMESPACE:-}" = 1 ] ||
  { print_usage "$0"; exit 2; }
source_dir=$(cd "$1" && pwd)
fail() {
  echo "FAILED: $*"
  exit 1
}

if [ "${TARVO_IN_PLAIN_NAMESPACE:-}" != 1 ]; then
  if ! unshare -m true 2>/dev/null; then
    echo "SKIPPED: no private mount namespace here"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # shellcheck source=../../scripts/ensure-packages.sh
  . "$source_dir/scripts/ensure-packages.sh"
  # What the tests, the echo server and the benchmarks add to the build.
  hidden=()
  for package in "${echo_server_packages[@]}" "${test_packages[@]}"; do
    case " ${build_packages[*]} ${package_packages[*]} util-linux ${hidden[*]} " in
      *" $package "*) continue ;;
    esac
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q "install ok installed" && hidden+=("$package")
  done
  [ ${#hidden[@]} -gt 0 ] || fail "none of the test packages is installed"
  echo "hidden: ${hidden[*]}"
  TARVO_IN_PLAIN_NAMESPACE=1 TARVO_WORK=$work \
    unshare -m "$0" "$source_dir" "${hidden[@]}"
  exit
fi

# In the namespace: /usr without the hidden packages' files.
shift
work=$TARVO_WORK
mount --make-rprivate /
mkdir -p "$work/upper" "$work/overlay-work"
mount -t overlay overlay \
  -o "lowerdir=/usr,upperdir=$work/upper,workdir=$work/overlay-work" /usr
[ "$(findmnt -n -o FSTYPE /usr)" = overlay ] || fail "/usr is not the overlay"
# Only what lies under /usr, where the overlay takes the removal: a file
# elsewhere (a conffile in /etc) would be removed from the machine itself.
for package in "$@"; do
  dpkg-query -L "$package" | while read -r path; do
    [ -f "$path" ] || [ -L "$path" ] || continue
    real=$(readlink -f "$(dirname "$path")")/$(basename "$path")
    case $real in
      /usr/*) rm -f "$real" ;;
    esac
  done
done
! pkg-config --exists cpp-httplib || fail "cpp-httplib is still there"
[ ! -e /usr/include/gtest/gtest.h ] || fail "GoogleTest is still there"
[ -e /usr/include/openssl/ssl.h ] || fail "OpenSSL's headers are gone"

build=$work/build
cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF >"$work/configure.log" 2>&1 ||
  fail "configure: $(cat "$work/configure.log")"
! grep -q "Manually-specified variables were not used" "$work/configure.log" ||
  fail "a variable was not used: $(cat "$work/configure.log")"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" ||
  fail "not a Release build: $(grep CMAKE_BUILD_TYPE: "$build/CMakeCache.txt")"
cmake --build "$build" -j 2 >"$work/build.log" 2>&1 ||
  fail "build: $(tail -n 30 "$work/build.log")"
[ -f "$build/libTarvo.so" ] || fail "no libTarvo.so"
"$build/tools/tarvo-post" --version | grep -q '^tarvo-post ' ||
  fail "tarvo-post --version"
echo "cmake -S . -B build -DBUILD_TESTING=OFF: a Release build of libTarvo.so and tarvo-post without the test packages: ok"

if cmake -S "$source_dir" -B "$work/with-tests" >"$work/with-tests.log" 2>&1; then
  fail "with the tests on, configure found their packages: they were not hidden"
fi
echo "with the tests on the same configure fails there: ok"
