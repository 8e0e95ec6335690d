#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the .deb files in DEB_DIR on this machine with apt-get, builds and
# runs the host project against what they installed (run-package-test.sh
# system) and a host's package against libtarvo's symbols file, removes them
# again (remove, which must leave no rc entry) and checks that the machine has
# the packages it had before, and only those: what apt pulled in for them goes
# too.
#
#   TARVO_APT_TEST=1 apt-install-test.sh SOURCE_DIR DEB_DIR
#
# It changes the machine, so it runs only when asked to, as root, and refuses
# where a package of Tarvo's is installed already (it would remove it).
# Skipped (exit 77) unless TARVO_APT_TEST=1.
set -euo pipefail
# shellcheck source=../../scripts/usage.sh
. "$(dirname "$0")/../../scripts/usage.sh"
[ $# -eq 2 ] || { print_usage "$0"; exit 2; }
source_dir=$1
deb_dir=$2
if [ "${TARVO_APT_TEST:-}" != 1 ]; then
  echo "SKIPPED: installs on this machine; TARVO_APT_TEST=1 asks for it"
  exit 77
fi
fail() {
  echo "FAILED: $*"
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "apt-get install needs root"

debs=("$(cd "$deb_dir" && pwd)"/*.deb)
[ -f "${debs[0]}" ] || fail "no .deb files in $deb_dir"
packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb --field "$deb" Package)")
done
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) ||
    true
  if [ -n "$status" ] && [ "$status" != not-installed ]; then
    fail "REFUSED: $package is on this machine already ($status)"
  fi
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for path in /usr/bin/tarvo-post /usr/include/Tarvo \
  "/usr/lib/$multiarch/libTarvo.so"; do
  [ ! -e "$path" ] || fail "REFUSED: $path is on this machine already"
done

installed() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package} ${Version}\n' |
    awk '$1 != "not-installed" { print $2, $3 }' | sort
}
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}
work=$(mktemp -d)
installed >"$work/before"
# Whatever happens below, the machine gets its packages back: Tarvo's and
# whatever came with them are purged.
restore() {
  installed >"$work/now"
  mapfile -t added < <(comm -13 <(cut -d' ' -f1 "$work/before") \
    <(cut -d' ' -f1 "$work/now"))
  if [ ${#added[@]} -gt 0 ]; then
    apt purge "${added[@]}" >"$work/purge.log" 2>&1 ||
      echo "apt-get purge failed: $(cat "$work/purge.log")"
  fi
}
trap 'restore; rm -rf "$work"' EXIT

apt install --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
  fail "apt-get install: $(cat "$work/install.log")"
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$package")" = installed ] ||
    fail "$package is not installed"
done
echo "apt-get installed ${packages[*]}: ok"
ldconfig -p | grep -q 'libTarvo\.so ' ||
  fail "the dynamic linker's cache does not know libTarvo.so"

"$source_dir/tests/package/run-package-test.sh" system "$source_dir"

# A host's package built on this machine depends on libtarvo through the
# symbols file that dpkg keeps for the installed package.
mkdir -p "$work/host/debian/host/DEBIAN" "$work/host/debian/host/usr/bin"
printf 'Source: host\n\nPackage: host\nArchitecture: any\n' \
  >"$work/host/debian/control"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/host/debian/host/usr/bin/package-host" \
  "$source_dir/tests/package/host.cpp" $(pkg-config --cflags --libs tarvo)
host_depends=$(cd "$work/host" && dpkg-shlibdeps -O debian/host/usr/bin/package-host)
version=$(dpkg-query -W -f='${Version}' libtarvo)
grep -qF "libtarvo (>= ${version%-*})" <<<"$host_depends" ||
  fail "the host's package: $host_depends"
echo "a host package depends on the installed libtarvo (>= ${version%-*}): ok"

# remove, not purge: with the trigger in place of maintainer scripts no rc
# entry is left behind.
apt remove "${packages[@]}" >"$work/remove.log" 2>&1 ||
  fail "apt-get remove: $(cat "$work/remove.log")"
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) ||
    true
  [ -z "$status" ] || [ "$status" = not-installed ] ||
    fail "after apt-get remove $package is $status"
done
echo "apt-get remove leaves no rc entry: ok"

restore
trap 'rm -rf "$work"' EXIT
installed >"$work/after"
diff "$work/before" "$work/after" >"$work/diff" ||
  fail "the machine's packages changed:
$(cat "$work/diff")"
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != \
    installed ] || fail "$package is still installed"
done
! ldconfig -p | grep -q 'libTarvo\.so ' ||
  fail "the dynamic linker's cache still knows libTarvo.so"
for path in /usr/bin/tarvo-post /usr/include/Tarvo \
  "/usr/lib/$multiarch/libTarvo.so"; do
  [ ! -e "$path" ] || fail "$path is left behind"
done
echo "removed again, the machine has the packages it had: ok"
