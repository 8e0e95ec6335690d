#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build of Tarvo into PREFIX (cmake --install --strip) and, where
# the library lands in a directory the dynamic linker searches
# (/usr/local/lib, /usr/lib, ...), runs ldconfig, so that hosts find the new
# libTarvo.so by the linker's cache: without it a host finds no library in
# /usr/local, or an older copy elsewhere. It keeps in BUILD_DIR a record of
# what it installed: every file, and every directory it had to make.
# --uninstall removes what that record lists: the files, then those
# directories where they are empty; a directory that was there before the
# install stays. Then ldconfig again, where it ran.
#
#   install.sh BUILD_DIR PREFIX
#   install.sh --uninstall BUILD_DIR
set -euo pipefail
# shellcheck source=usage.sh
. "$(dirname "$0")/usage.sh"
uninstall=0
if [ "${1:-}" = --uninstall ]; then
  uninstall=1
  shift
  [ $# -eq 1 ] || { print_usage "$0"; exit 2; }
else
  [ $# -eq 2 ] || { print_usage "$0"; exit 2; }
fi
build_dir=$1
record=$build_dir/install_record.txt

# Runs ldconfig where LIBDIR is one of the directories the linker's
# configuration names, or its trusted ones; succeeds only then.
refresh_linker_cache() {
  local libdir searched sudo=
  libdir=$(readlink -f "$1")
  searched=$(ldconfig -v -N 2>/dev/null | sed -n 's/^\(\/[^:]*\):.*/\1/p' |
    while read -r dir; do readlink -f "$dir"; done)
  grep -qxF "$libdir" <<<"$searched" || return 1
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo ldconfig
}

if [ "$uninstall" = 1 ]; then
  [ -f "$record" ] || { echo "nothing installed from $build_dir (no $record)" >&2; exit 1; }
  library=$(sed -n 's/^file \(.*\/libTarvo\.so\)$/\1/p' "$record")
  sed -n 's/^file //p' "$record" | while read -r file; do
    rm -f "$file"
  done
  # Deepest first, so that a directory's own made directories go before it.
  sed -n 's/^dir //p' "$record" | sort -r | while read -r dir; do
    [ ! -d "$dir" ] || rmdir "$dir" 2>/dev/null ||
      echo "kept $dir: it holds files that are not Tarvo's"
  done
  rm -f "$record"
  if [ -n "$library" ] && [ -d "$(dirname "$library")" ] &&
    refresh_linker_cache "$(dirname "$library")"; then
    echo "ldconfig: the dynamic linker no longer finds $library"
  fi
  echo "uninstalled what $build_dir installed"
  exit 0
fi

prefix=$(realpath -m "$2")
# A staged install first shows which directories the install makes; then
# the install itself, and its record.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build_dir" --prefix "$prefix" >/dev/null
made=()
while read -r dir; do
  [ -d "$prefix/$dir" ] || made+=("$prefix/$dir")
done < <(cd "$stage$prefix" && find . -mindepth 1 -type d | sed 's|^\./||')
# Reinstalled into the same prefix, the directories the first install made
# are still its own.
previous=()
if [ -f "$record" ] && [ "$(sed -n 1p "$record")" = "prefix $prefix" ]; then
  mapfile -t previous < <(sed -n 's/^dir //p' "$record")
fi
cmake --install "$build_dir" --prefix "$prefix" --strip
{
  echo "prefix $prefix"
  # (cmake ends the manifest without a line feed)
  { cat "$build_dir/install_manifest.txt"; echo; } | sed -n 's/^\(.\)/file \1/p'
  printf '%s\n' "${previous[@]}" "${made[@]}" | sort -u | sed -n 's/^\(.\)/dir \1/p'
} >"$record"

library=$(sed -n 's/^file \(.*\/libTarvo\.so\)$/\1/p' "$record")
[ -n "$library" ] || { echo "no libTarvo.so installed under $prefix" >&2; exit 1; }
libdir=$(dirname "$(readlink -f "$library")")
if refresh_linker_cache "$libdir"; then
  echo "ldconfig: the dynamic linker finds $libdir/libTarvo.so"
else
  echo "$libdir is not searched by the dynamic linker: link hosts with" \
    "-Wl,-rpath,$libdir or run them with LD_LIBRARY_PATH=$libdir"
fi
