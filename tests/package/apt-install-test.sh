#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the .deb files in DEB_DIR on this machine with apt-get, builds and
# runs the host project against what they installed (run-package-test.sh
# system) and a host's package against libtarvo's symbols file, removes them
# again (remove, which must leave no rc entry) and checks that exactly what
# that install added is gone: the packages dpkg reported as newly selected
# for it ("Selecting previously unselected package ..."), what apt pulled in
# for them included, and that nothing else was removed. What another apt
# user installs meanwhile stays: the test plays one, installing a package of
# its own between its install and its removal, which must still be there
# afterwards (and is then purged).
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
bystander=tarvo-apt-test-bystander
status=$(dpkg-query -W -f='${db:Status-Status}' "$bystander" 2>/dev/null) ||
  true
[ -z "$status" ] || [ "$status" = not-installed ] ||
  fail "REFUSED: $bystander is on this machine already ($status)"
for path in /usr/bin/tarvo-post /usr/include/Tarvo \
  "/usr/lib/$multiarch/libTarvo.so"; do
  [ ! -e "$path" ] || fail "REFUSED: $path is on this machine already"
done

# Another apt user's wait for the lock is bounded; so is this one's.
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}
# What dpkg newly selected in an apt-get log: the packages that command
# installed, with the architecture where dpkg names it (its lines end in a
# carriage return there).
newly_installed() {
  tr -d '\r' <"$1" |
    sed -n 's/^Selecting previously unselected package \(.*\)\.$/\1/p'
}
# What dpkg removed in an apt-get log.
removed_in() { tr -d '\r' <"$1" | sed -n 's/^Removing \([^ ]*\) (.*$/\1/p'; }
is_gone() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || true
  [ -z "$status" ] || [ "$status" = not-installed ]
}
work=$(mktemp -d)
touch "$work/ours" "$work/bystander-installed"
# Whatever happens below, what this test installed is purged again, and only
# that: the packages its install added, and its bystander.
restore() {
  local listed=() what=() package
  mapfile -t listed < <(cat "$work/ours" "$work/bystander-installed")
  for package in "${listed[@]}"; do
    is_gone "$package" || what+=("$package")
  done
  [ ${#what[@]} -gt 0 ] || return 0
  # Only if apt would remove nothing else (a package that another apt user
  # installed meanwhile and that depends on one of these).
  others=$(apt-get -s purge "${what[@]}" 2>&1 |
    sed -nE 's/^(Purg|Remv) ([^ ]+).*/\2/p' |
    grep -vxF -f <(printf '%s\n' "${what[@]}" "${what[@]%:*}") || true)
  if [ -n "$others" ]; then
    echo "not purged: ${what[*]}; apt would also remove $others"
    return 1
  fi
  apt purge "${what[@]}" >>"$work/purge.log" 2>&1 ||
    { echo "apt-get purge failed: $(cat "$work/purge.log")"; return 1; }
}
trap 'restore; rm -rf "$work"' EXIT

# --no-remove: an install that would take a package off the machine stops.
apt install --no-install-recommends --no-remove "${debs[@]}" \
  >"$work/install.log" 2>&1 ||
  { newly_installed "$work/install.log" >"$work/ours"
    fail "apt-get install: $(cat "$work/install.log")"; }
newly_installed "$work/install.log" >"$work/ours"
for package in "${packages[@]}"; do
  grep -qxE "$package(:$(dpkg --print-architecture)|:all)?" "$work/ours" ||
    fail "dpkg did not report $package as newly installed: $(cat "$work/install.log")"
done
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$package")" = installed ] ||
    fail "$package is not installed"
done
echo "apt-get installed ${packages[*]}: ok"
grep -q 'libTarvo\.so ' <<<"$(ldconfig -p)" ||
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

# Another apt user installs a package while Tarvo's are on the machine.
mkdir -p "$work/bystander/DEBIAN"
printf '%s\n' "Package: $bystander" "Version: 1.0" "Architecture: all" \
  "Maintainer: Tarvo Authors <tarvo@example.org>" \
  "Description: stands for a package another apt user installs" \
  " It is installed during Tarvo's apt test, which must leave it there." \
  >"$work/bystander/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/bystander" "$work/bystander.deb" \
  >/dev/null
echo "$bystander" >"$work/bystander-installed"
apt install --no-remove "$work/bystander.deb" >"$work/bystander.log" 2>&1 ||
  fail "apt-get install $bystander: $(cat "$work/bystander.log")"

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

# What the install added goes, the bystander does not.
: >"$work/bystander-installed"
restore || fail "the packages the install added could not be purged"
mapfile -t ours <"$work/ours"
for package in "${ours[@]}"; do
  is_gone "$package" || fail "$package, which the install added, is still there"
done
unexpected=$(cat "$work/remove.log" "$work"/purge.log 2>/dev/null |
  removed_in /dev/stdin | grep -vxF -f "$work/ours" || true)
[ -z "$unexpected" ] || fail "removed what the install did not add: $unexpected"
[ "$(dpkg-query -W -f='${db:Status-Status}' "$bystander")" = installed ] ||
  fail "$bystander, installed by another apt user meanwhile, was removed"
echo "$bystander" >"$work/bystander-installed"
restore || fail "$bystander could not be purged"
trap 'rm -rf "$work"' EXIT
is_gone "$bystander" || fail "$bystander is left behind"
! grep -q 'libTarvo\.so ' <<<"$(ldconfig -p)" ||
  fail "the dynamic linker's cache still knows libTarvo.so"
for path in /usr/bin/tarvo-post /usr/include/Tarvo \
  "/usr/lib/$multiarch/libTarvo.so"; do
  [ ! -e "$path" ] || fail "$path is left behind"
done
echo "removed again: exactly what the install added (${ours[*]}), not another apt user's package: ok"
