#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs BUILD_DIR into a fresh prefix as ./run install does
# (scripts/install.sh), twice, and uninstalls it (install.sh --uninstall):
# the prefix must hold exactly what it held before, directories included.
# The prefix has, before, empty directories the install puts files in and
# files of others beside Tarvo's; during, a file of the user's in a
# directory the install made, which keeps that directory. The installed
# binaries are stripped.
#
#   uninstall-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=../../scripts/usage.sh
. "$(dirname "$0")/../../scripts/usage.sh"
[ $# -eq 2 ] || { print_usage "$0"; exit 2; }
source_dir=$1
build_dir=$2
fail() {
  echo "FAILED: $*"
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$prefix/bin" "$prefix/include" "$prefix/lib/pkgconfig" \
  "$prefix/share/man/man1"
touch "$prefix/lib/libother.so" "$prefix/share/man/man1/other.1.gz"
listing() { (cd "$prefix" && find . -printf '%y %p\n' | sort); }
listing >"$work/before"

install=$source_dir/scripts/install.sh
"$install" "$build_dir" "$prefix" >"$work/install.log" ||
  fail "install: $(cat "$work/install.log")"
"$install" "$build_dir" "$prefix" >"$work/install.log" ||
  fail "install again: $(cat "$work/install.log")"
for file in "$prefix/lib/libTarvo.so" "$prefix/bin/tarvo-post"; do
  [ -f "$file" ] || fail "$file was not installed"
  ! readelf -S "$file" | grep -qE '\.debug_info|\.symtab' ||
    fail "$file is not stripped"
done
echo "installed twice, stripped: ok"

touch "$prefix/include/Tarvo/local.h"
"$install" --uninstall "$build_dir" >"$work/uninstall.log" ||
  fail "uninstall: $(cat "$work/uninstall.log")"
{ cat "$work/before"; echo "d ./include/Tarvo"; echo "f ./include/Tarvo/local.h"; } |
  sort | diff - <(listing) >"$work/diff" ||
  fail "after uninstall the prefix is not as it was (< expected, > found):
$(cat "$work/diff")"
grep -qx "kept $prefix/include/Tarvo: it holds files that are not Tarvo's" \
  "$work/uninstall.log" || fail "uninstall: $(cat "$work/uninstall.log")"
echo "uninstalled: the prefix as it was, the user's file and its directory kept: ok"
