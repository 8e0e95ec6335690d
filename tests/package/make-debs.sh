#!/usr/bin/env bash
# Makes Tarvo's Debian packages as ./run package does (the package preset, in
# a build folder of its own) into OUT_DIR, and checks what dpkg-deb says of
# them: name, version, architecture and section; dependencies that name the
# package of every library the binaries link, and no development package; the
# minimum libcurl; and the exact files each holds, stripped.
#
#   make-debs.sh SOURCE_DIR OUT_DIR VERSION CURL_MINIMUM_VERSION
set -euo pipefail
[ $# -eq 4 ] || { sed -n '8s/^# \{0,1\}//p' "$0"; exit 2; }
source_dir=$1
out=$2
version=$3
curl_minimum=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

rm -rf "$out"
mkdir -p "$out"
cmake -S "$source_dir" --preset package -B "$work/build" >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
cpack --config "$work/build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
rm -rf "$out/_CPack_Packages"

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=./usr/lib/$multiarch
declare -A section=([libtarvo]=libs [libtarvo-dev]=libdevel [tarvo-post]=web)
declare -A files=(
  [libtarvo]="$lib/libTarvo.so"
  [libtarvo-dev]="./usr/include/Tarvo/Export.h
./usr/include/Tarvo/Request.h
./usr/include/Tarvo/Response.h
$lib/cmake/Tarvo/TarvoConfig.cmake
$lib/cmake/Tarvo/TarvoConfigVersion.cmake
$lib/cmake/Tarvo/TarvoTargets-relwithdebinfo.cmake
$lib/cmake/Tarvo/TarvoTargets.cmake
$lib/pkgconfig/tarvo.pc"
  [tarvo-post]="./usr/bin/tarvo-post
./usr/share/man/man1/tarvo-post.1.gz")

made=$(cd "$out" && ls)
expected=$(for p in "${!section[@]}"; do echo "${p}_${version}_$arch.deb"; done |
  sort)
[ "$made" = "$expected" ] || fail "made $made, not $expected"

# The package names in a Depends field, one a line.
depends_names() { tr ',' '\n' <<<"$1" | sed -E 's/^ +//; s/[ (].*//'; }
# The packages that hold a library of that name (libcurl.so.4 and so on).
owners_of() { dpkg-query -S "*/$1" | cut -d: -f1 | sort -u; }

for package in libtarvo libtarvo-dev tarvo-post; do
  deb=$out/${package}_${version}_$arch.deb
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "$deb: Package $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$package: Version $(field Version)"
  [ "$(field Architecture)" = "$arch" ] ||
    fail "$package: Architecture $(field Architecture)"
  [ "$(field Section)" = "${section[$package]}" ] ||
    fail "$package: Section $(field Section)"
  [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] ||
    fail "$package: no Maintainer or Description"
  contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
  [ "$contents" = "$(sort <<<"${files[$package]}")" ] ||
    fail "$package holds
$contents
and not
${files[$package]}"

  depends=$(field Depends)
  echo "$package: Depends: $depends"
  ! depends_names "$depends" | grep -q -- '-dev$' ||
    fail "$package depends on a development package"
  dpkg-deb -x "$deb" "$work/root"
  for file in ${files[$package]}; do
    readelf -h "$work/root/$file" >/dev/null 2>&1 || continue
    ! readelf -S "$work/root/$file" | grep -q '\.debug_info' ||
      fail "$file is not stripped"
    for needed in $(readelf -d "$work/root/$file" |
      sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ "$needed" = libTarvo.so ] && continue
      owners=$(owners_of "$needed") || fail "no package holds $needed"
      depends_names "$depends" | grep -qxF -f <(echo "$owners") ||
        fail "$package links $needed ($owners) but does not depend on it"
    done
  done
done

libtarvo_depends=$(dpkg-deb --field "$out/libtarvo_${version}_$arch.deb" Depends)
dev_depends=$(dpkg-deb --field "$out/libtarvo-dev_${version}_$arch.deb" Depends)
post_depends=$(dpkg-deb --field "$out/tarvo-post_${version}_$arch.deb" Depends)
[ "$dev_depends" = "libtarvo (= $version)" ] ||
  fail "libtarvo-dev depends on $dev_depends, not on libtarvo (= $version) alone"
grep -qF "libtarvo (= $version)" <<<"$post_depends" ||
  fail "tarvo-post does not depend on libtarvo (= $version)"
curl_package=$(owners_of libcurl.so.4)
floor=$(tr ',' '\n' <<<"$libtarvo_depends" |
  sed -nE "s/^ *$curl_package \\(>= ([^)]+)\\)$/\\1/p" | sort -V | tail -n 1)
[ -n "$floor" ] && dpkg --compare-versions "$floor" ge "$curl_minimum" ||
  fail "libtarvo lets $curl_package '${floor:-any}' do, not $curl_minimum"
dpkg-deb --info "$out/libtarvo_${version}_$arch.deb" postinst |
  grep -qx $'\tldconfig' || fail "libtarvo's postinst does not run ldconfig"
echo "three packages, their dependencies and files: ok"
