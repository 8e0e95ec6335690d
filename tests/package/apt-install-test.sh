#!/usr/bin/env bash
# Installs the .deb files in DEB_DIR on this machine with apt-get, builds and
# runs the host project against what they installed (run-package-test.sh
# system), removes them again and checks that the machine has the packages it
# had before, and only those: what apt pulled in for them goes too.
#
#   TARVO_APT_TEST=1 apt-install-test.sh SOURCE_DIR DEB_DIR
#
# It changes the machine, so it runs only when asked to, as root, and refuses
# where a package of Tarvo's is installed already (it would remove it).
# Skipped (exit 77) unless TARVO_APT_TEST=1.
set -euo pipefail
[ $# -eq 2 ] || { sed -n '7s/^# \{0,1\}//p' "$0"; exit 2; }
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
