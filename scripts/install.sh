#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build of Tarvo into PREFIX (cmake --install) and, where the
# library lands in a directory the dynamic linker searches (/usr/local/lib,
# /usr/lib, ...), runs ldconfig, so that hosts find the new libTarvo.so by
# the linker's cache: without it a host finds no library in /usr/local, or
# an older copy elsewhere.
#
#   install.sh BUILD_DIR PREFIX
set -euo pipefail
# shellcheck source=usage.sh
. "$(dirname "$0")/usage.sh"
[ $# -eq 2 ] || { print_usage "$0"; exit 2; }
build_dir=$1
prefix=$2
cmake --install "$build_dir" --prefix "$prefix"
library=$(find "$prefix"/lib* -maxdepth 2 -name libTarvo.so | head -n 1)
[ -n "$library" ] || { echo "no libTarvo.so under $prefix/lib*" >&2; exit 1; }
libdir=$(dirname "$(readlink -f "$library")")
# The directories the linker's configuration names, and its trusted ones.
searched=$(ldconfig -v -N 2>/dev/null | sed -n 's/^\(\/[^:]*\):.*/\1/p' |
  while read -r dir; do readlink -f "$dir"; done)
if grep -qxF "$libdir" <<<"$searched"; then
  sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo ldconfig
  echo "ldconfig: the dynamic linker finds $libdir/libTarvo.so"
else
  echo "$libdir is not searched by the dynamic linker: link hosts with" \
    "-Wl,-rpath,$libdir or run them with LD_LIBRARY_PATH=$libdir"
fi
