#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# libTarvo.so's ABI against the one of 1.0.0 (tests/abi/): the public classes'
# sizes and members, the exported functions and the types they take and
# return. Any change fails; an exported function may be added only when the
# symbols file dates it after 1.0.0.
#   check-abi.sh LIBRARY COMPILER_ID SYMBOLS_FILE PUBLIC_HEADER...
#   check-abi.sh --write LIBRARY COMPILER_ID SYMBOLS_FILE PUBLIC_HEADER...
# --write makes the baseline from LIBRARY instead, built from 1.0.0's sources
# with their headers (docs/ABI.md).
# Exits 77 (skipped) where abigail-tools is missing, the library carries no
# debug information (a Release build) or the compiler has no baseline.
set -euo pipefail
write=false
if [ "${1:-}" = --write ]; then
  write=true
  shift
fi
[ $# -ge 4 ] || { echo "usage: $0 [--write] LIBRARY COMPILER_ID SYMBOLS_FILE PUBLIC_HEADER..." >&2; exit 2; }
library=$1 compiler_id=$2 symbols=$3
shift 3
root=$(cd "$(dirname "$0")/.." && pwd)
baseline_version=1.0.0

skip() {
  echo "skipped: $*"
  exit 77
}
for tool in abidw abidiff; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (Debian: abigail-tools)"
done
readelf -S "$library" | grep -qF .debug_info ||
  skip "$library carries no debug information to read its types from"
# Each compiler describes the same types in its own way (GCC gives a
# destructor its in-charge parameter, clang does not), so each has its own
# baseline, made from the same 1.0.0 sources.
case $compiler_id in
  GNU) compiler=gcc ;;
  Clang) compiler=clang ;;
  *) skip "no baseline for the compiler $compiler_id" ;;
esac
baseline=$root/tests/abi/libTarvo-$baseline_version-$compiler.abi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Only what the public headers declare and reach counts: the library's
# internal types are left out.
headers=()
for header in "$@"; do
  headers+=(--header-file "$(realpath "$header")")
done
abidw "${headers[@]}" --drop-private-types --no-show-locs --no-corpus-path \
  --no-comp-dir-path --type-id-style hash --out-file "$tmp/current.abi" \
  "$library"

if $write; then
  # The place of the tree it was built from is no part of it.
  tree=$(cd "$(dirname "$(realpath "$1")")/.." && pwd)
  sed "s|path='$tree/|path='|" "$tmp/current.abi" >"$baseline"
  echo "wrote $baseline"
  exit 0
fi
[ -f "$baseline" ] || { echo "no baseline: $baseline"; exit 1; }

# The functions added since 1.0.0, as the symbols file dates them, are the
# only additions allowed.
: >"$tmp/added.supp"
awk -v base="$baseline_version" '/^ _Z/ && $2 != base { sub(/@Base$/, "", $1); print $1 }' \
  "$symbols" | while read -r symbol; do
  printf '[suppress_function]\n  symbol_name = %s\n  change_kind = added-function\n' \
    "$symbol" >>"$tmp/added.supp"
done

status=0
abidiff --suppressions "$tmp/added.supp" "$baseline" "$tmp/current.abi" \
  >"$tmp/report" || status=$?
cat "$tmp/report"
if [ "$status" -ne 0 ]; then
  echo "FAILED: libTarvo.so's ABI is not that of $baseline_version (abidiff exit $status)"
  echo "The classes' layout is frozen; new state goes into Tarvo/internal/, and a"
  echo "new exported function is dated in $symbols."
  exit 1
fi
echo "libTarvo.so: the ABI of $baseline_version ($compiler's baseline): ok"
