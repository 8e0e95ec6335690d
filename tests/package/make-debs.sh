#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes Tarvo's Debian packages as ./run package does (the package preset, in
# a build folder of its own) into OUT_DIR, and checks what dpkg-deb says of
# them: name, version (VERSION and a Debian revision), architecture and
# section; dependencies that name the package of every library the binaries
# link, each package once, and no development package; the minimum libcurl;
# Multi-Arch; the exact files each holds, stripped, without a RUNPATH, with
# Debian's documents; the debug-symbol packages; tarvo.pc as pkg-config reads
# it under /usr; libtarvo's control files (the symbols that give a host
# package "libtarvo (>= VERSION)", the ldconfig trigger, no maintainer
# scripts); lintian --pedantic finding no error and no warning that is not
# overridden with its reason; and the same build packed again giving the
# same bytes, every time stamp in them the one of source-date-epoch.sh.
#
#   make-debs.sh SOURCE_DIR OUT_DIR VERSION CURL_MINIMUM_VERSION
set -euo pipefail
# A tool's output is searched from a here-string, never through a pipe into
# grep -q: grep stops at the first match, and a tool still writing is then
# killed by SIGPIPE, which pipefail reports as a failed check.
# shellcheck source=../../scripts/usage.sh
. "$(dirname "$0")/../../scripts/usage.sh"
[ $# -eq 4 ] || { print_usage "$0"; exit 2; }
source_dir=$1
out=$2
version=$3
curl_minimum=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/host/debian"
fail() {
  echo "FAILED: $*"
  exit 1
}

"$source_dir/scripts/package-build.sh" "$source_dir" "$work/build" "$out" 2 \
  2>"$work/build.log" || fail "package build: $(cat "$work/build.log")"

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=./usr/lib/$multiarch
declare -A section=([libtarvo]=libs [libtarvo-dev]=libdevel [tarvo-post]=web)
declare -A multi_arch=([libtarvo]=same [libtarvo-dev]=same [tarvo-post]=no)
# Debian's documents and the lintian overrides, which each package holds.
docs() {
  echo "./usr/share/doc/$1/changelog.Debian.gz
./usr/share/doc/$1/changelog.gz
./usr/share/doc/$1/copyright
./usr/share/lintian/overrides/$1"
}
declare -A files=(
  [libtarvo]="$lib/libTarvo.so
$(docs libtarvo)"
  [libtarvo-dev]="$(docs libtarvo-dev)
./usr/include/Tarvo/Export.h
./usr/include/Tarvo/Request.h
./usr/include/Tarvo/Response.h
./usr/include/Tarvo/Version.h
$lib/cmake/Tarvo/TarvoConfig.cmake
$lib/cmake/Tarvo/TarvoConfigVersion.cmake
$lib/cmake/Tarvo/TarvoTargets-relwithdebinfo.cmake
$lib/cmake/Tarvo/TarvoTargets.cmake
$lib/pkgconfig/tarvo.pc"
  [tarvo-post]="$(docs tarvo-post)
./usr/bin/tarvo-post
./usr/share/man/man1/tarvo-post.1.gz")

# The packages' version: the upstream one and a Debian revision.
deb_version=$(dpkg-deb --field "$(ls "$out"/libtarvo_*.deb | head -n 1)" Version)
[[ $deb_version =~ ^${version//./\.}-[0-9]+$ ]] ||
  fail "libtarvo's version $deb_version is not $version-REVISION"
made=$(cd "$out" && ls)
expected=$(for p in "${!section[@]}"; do echo "${p}_${deb_version}_$arch.deb"; done
  for p in libtarvo tarvo-post; do echo "$p-dbgsym_${deb_version}_$arch.ddeb"; done)
expected=$(sort <<<"$expected")
[ "$made" = "$expected" ] || fail "made $made, not $expected"

# The package names in a Depends field, one a line.
depends_names() { tr ',' '\n' <<<"$1" | sed -E 's/^ +//; s/[ (].*//'; }
# The packages that hold a library of that name (libcurl.so.4 and so on).
owners_of() { dpkg-query -S "*/$1" | cut -d: -f1 | sort -u; }

for package in libtarvo libtarvo-dev tarvo-post; do
  deb=$out/${package}_${deb_version}_$arch.deb
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "$deb: Package $(field Package)"
  [ "$(field Version)" = "$deb_version" ] ||
    fail "$package: Version $(field Version)"
  [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "$package: Maintainer '$(field Maintainer)' has no address"
  [ "$(field Architecture)" = "$arch" ] ||
    fail "$package: Architecture $(field Architecture)"
  [ "$(field Section)" = "${section[$package]}" ] ||
    fail "$package: Section $(field Section)"
  [ "$(field Multi-Arch)" = "${multi_arch[$package]}" ] ||
    fail "$package: Multi-Arch '$(field Multi-Arch)', not '${multi_arch[$package]}'"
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
  twice=$(depends_names "$depends" | sort | uniq -d)
  [ -z "$twice" ] || fail "$package names $twice more than once: $depends"
  dpkg-deb -x "$deb" "$work/root"
  for file in ${files[$package]}; do
    readelf -h "$work/root/$file" >/dev/null 2>&1 || continue
    ! grep -q '\.debug_info' <<<"$(readelf -S "$work/root/$file")" ||
      fail "$file is not stripped"
    ! readelf -d "$work/root/$file" | grep -E '\((RUNPATH|RPATH)\)' ||
      fail "$file carries a RUNPATH"
    # Built with dpkg-buildflags' hardening: bound at load time, read-only
    # relocations, the stack protector.
    grep -qE '\(FLAGS\).*BIND_NOW|\(BIND_NOW\)' <<<"$(readelf -d "$work/root/$file")" ||
      fail "$file is not linked with -z now"
    grep -q GNU_RELRO <<<"$(readelf -lW "$work/root/$file")" ||
      fail "$file is not linked with -z relro"
    grep -qw __stack_chk_fail <<<"$(nm -D --undefined-only "$work/root/$file")" ||
      fail "$file is not built with the stack protector"
    for needed in $(readelf -d "$work/root/$file" |
      sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ "$needed" = libTarvo.so ] && continue
      owners=$(owners_of "$needed") || fail "no package holds $needed"
      depends_names "$depends" | grep -qxF -f <(echo "$owners") ||
        fail "$package links $needed ($owners) but does not depend on it"
    done
  done
done

libtarvo_deb=$out/libtarvo_${deb_version}_$arch.deb
libtarvo_depends=$(dpkg-deb --field "$libtarvo_deb" Depends)
dev_depends=$(dpkg-deb --field "$out/libtarvo-dev_${deb_version}_$arch.deb" Depends)
post_depends=$(dpkg-deb --field "$out/tarvo-post_${deb_version}_$arch.deb" Depends)
[ "$dev_depends" = "libtarvo (= $deb_version)" ] ||
  fail "libtarvo-dev depends on $dev_depends, not on libtarvo (= $deb_version) alone"
grep -qF "libtarvo (= $deb_version)" <<<"$post_depends" ||
  fail "tarvo-post does not depend on libtarvo (= $deb_version)"
curl_package=$(owners_of libcurl.so.4)
floor=$(tr ',' '\n' <<<"$libtarvo_depends" |
  sed -nE "s/^ *$curl_package \\(>= ([^)]+)\\)$/\\1/p" | sort -V | tail -n 1)
[ -n "$floor" ] && dpkg --compare-versions "$floor" ge "$curl_minimum" ||
  fail "libtarvo lets $curl_package '${floor:-any}' do, not $curl_minimum"
echo "three packages, their dependencies and files: ok"

# Each binary's debug information, in the debug-symbol package of its
# package, under its build ID; the documents are its package's.
for package in libtarvo tarvo-post; do
  ddeb=$out/$package-dbgsym_${deb_version}_$arch.ddeb
  binary=$(dpkg-deb --contents "$out/${package}_${deb_version}_$arch.deb" |
    awk '{ print $6 }' | grep -E '/(libTarvo\.so|bin/tarvo-post)$')
  id=$(readelf -n "$work/root/$binary" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ] || fail "$binary has no build ID"
  contents=$(dpkg-deb --contents "$ddeb" | awk '$1 !~ /^d/ { print $6 }')
  [ "$contents" = "$(printf '%s\n' "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" \
    "./usr/share/doc/$package-dbgsym")" ] ||
    fail "$package-dbgsym holds $contents, not the debug file of build ID $id"
  [ "$(dpkg-deb --field "$ddeb" Depends)" = "$package (= $deb_version)" ] ||
    fail "$package-dbgsym depends on $(dpkg-deb --field "$ddeb" Depends)"
  dpkg-deb -x "$ddeb" "$work/dbgsym"
  [ "$(readlink "$work/dbgsym/usr/share/doc/$package-dbgsym")" = "$package" ] ||
    fail "$package-dbgsym's documents are not $package's"
  # (readelf says the split file's interpreter is missing: it is.)
  grep -q '\.debug_info' <<<"$(readelf -S \
    "$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null)" ||
    fail "$package-dbgsym holds no debug information"
done
echo "libtarvo-dbgsym and tarvo-post-dbgsym: the debug information by build ID: ok"

# Under /usr, pkg-config filters the system's directories out, as for
# Debian's own .pc files: the packaged tarvo.pc names /usr plainly.
pc_flags=$(PKG_CONFIG_LIBDIR=$work/root/$lib/pkgconfig pkg-config --cflags --libs tarvo)
read -r -a pc_words <<<"$pc_flags"
[ "${pc_words[*]}" = -lTarvo ] ||
  fail "pkg-config --cflags --libs tarvo under /usr: $pc_flags"
echo "tarvo.pc under /usr: pkg-config tarvo gives -lTarvo alone: ok"

# libtarvo's control files: the trigger rebuilds the linker's cache, so no
# maintainer script is left to run (or to leave an rc entry on remove).
control=$(dpkg-deb --info "$libtarvo_deb" | awk '/^ +[0-9]+ bytes/ { print $NF }' |
  sort | tr '\n' ' ')
[ "$control" = "control md5sums symbols triggers " ] ||
  fail "libtarvo's control files: $control"
dpkg-deb --info "$libtarvo_deb" triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "libtarvo has no ldconfig trigger"
# The symbols file lists exactly what the library exports.
dpkg-deb --raw-extract "$libtarvo_deb" "$work/host/debian/libtarvo"
listed=$(sed -n 's/^ \(.*\)@Base .*/\1/p' "$work/host/debian/libtarvo/DEBIAN/symbols")
exported=$(nm -D --defined-only "$work/host/debian/libtarvo/$lib/libTarvo.so" |
  awk '{ print $3 }' | sort)
[ "$listed" = "$exported" ] || fail "symbols file and exports differ:
$(diff <(echo "$listed") <(echo "$exported"))"
echo "libtarvo: the ldconfig trigger, no maintainer scripts, symbols of every export: ok"

# A host's package, built as Debian builds one, depends on libtarvo through
# the symbols file.
dpkg-deb -x "$out/libtarvo-dev_${deb_version}_$arch.deb" "$work/dev"
mkdir -p "$work/host/debian/host/DEBIAN" "$work/host/debian/host/usr/bin"
printf 'Source: host\n\nPackage: host\nArchitecture: any\n' \
  >"$work/host/debian/control"
c++ -std=c++17 -o "$work/host/debian/host/usr/bin/package-host" \
  "$source_dir/tests/package/host.cpp" -I"$work/dev/usr/include" \
  -L"$work/host/debian/libtarvo/$lib" -lTarvo
host_depends=$(cd "$work/host" &&
  dpkg-shlibdeps -O debian/host/usr/bin/package-host 2>"$work/shlibdeps.err")
grep -qF "libtarvo (>= $version)" <<<"$host_depends" ||
  fail "the host's package: $host_depends $(cat "$work/shlibdeps.err")"
[ ! -s "$work/shlibdeps.err" ] ||
  fail "dpkg-shlibdeps warns: $(cat "$work/shlibdeps.err")"
echo "a host package built against libTarvo.so depends on libtarvo (>= $version): ok"

# lintian --pedantic: no error, and no warning but those overridden, each
# override with the comment that gives its reason.
command -v lintian >/dev/null || fail "lintian is not installed"
findings=$(lintian --pedantic --tag-display-limit 0 "$out"/*.deb 2>&1 |
  grep -v 'running with root privileges' || true)
! grep -E '^[EW]: ' <<<"$findings" || fail "lintian: $findings"
for package in libtarvo libtarvo-dev tarvo-post; do
  overrides=$source_dir/cmake/debian/$package.lintian-overrides
  awk '/^[^#]/ && previous !~ /^#/ { bad = 1 } { previous = $0 } END { exit bad }' \
    "$overrides" || fail "$overrides: an override without its reason"
done
echo "lintian --pedantic: no error, no warning but those overridden with reasons: ok"

# Reproducible: with the clock past the first packing's second, a second
# build in a folder of another name (SOURCE_DATE_EPOCH unset, as for a user)
# and the first build packed again by cpack alone (the repack step derives
# the time itself) give the same bytes, every entry of every archive at the
# commit's time; packed with a SOURCE_DATE_EPOCH that is still to come (the
# environment's, or a commit of a clock ahead of this one), every entry has
# that time, not the time it was staged at.
pack_again() {
  (cd "$work/build" && cpack --config CPackConfig.cmake -B "$1") \
    >"$work/again.log" 2>&1 || fail "cpack again: $(cat "$work/again.log")"
}
all_at() {
  local dir=$1 stamp ar_stamp deb name part others
  stamp=$(TZ=UTC date -d "@$2" '+%F %T')
  ar_stamp=$(TZ=UTC date -d "@$2" '+%b %e %H:%M %Y')
  for deb in "$dir"/*.deb "$dir"/*.ddeb; do
    name=$(basename "$deb")
    for part in --fsys-tarfile --ctrl-tarfile; do
      others=$(dpkg-deb "$part" "$deb" | TZ=UTC tar -tv --full-time |
        awk -v stamp="$stamp" '$4 " " $5 != stamp')
      [ -z "$others" ] || fail "$name ($part) has entries not at $stamp: $others"
    done
    others=$(TZ=UTC ar tv "$deb" | grep -vF "$ar_stamp" || true)
    [ -z "$others" ] || fail "$name's members are not at $ar_stamp: $others"
  done
}
epoch=$(env -u SOURCE_DATE_EPOCH "$source_dir/scripts/source-date-epoch.sh" \
  "$source_dir")
packed=$(stat -c %Y "$libtarvo_deb")
for _ in $(seq 20); do
  [ "$(date +%s)" -gt "$packed" ] && break
  sleep 0.1
done
[ "$(date +%s)" -gt "$packed" ] || fail "the clock did not pass $packed"
(unset SOURCE_DATE_EPOCH &&
  "$source_dir/scripts/package-build.sh" "$source_dir" \
    "$work/another-build-folder" "$work/rebuilt" 2 2>"$work/rebuild.log") ||
  fail "package build again: $(cat "$work/rebuild.log")"
(unset SOURCE_DATE_EPOCH && pack_again "$work/again")
for deb in "$out"/*; do
  cmp "$deb" "$work/rebuilt/$(basename "$deb")" ||
    fail "$(basename "$deb") built again in another folder differs"
  cmp "$deb" "$work/again/$(basename "$deb")" ||
    fail "$(basename "$deb") packed again differs"
done
all_at "$out" "$epoch"
ahead=$(($(date +%s) + 86400))
(export SOURCE_DATE_EPOCH=$ahead && pack_again "$work/ahead")
all_at "$work/ahead" "$ahead"
echo "packed again: the same bytes, every entry at the commit's time or the one given: ok"
