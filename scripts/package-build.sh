#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Tarvo's Debian packages: the package preset configured in BUILD_DIR
# with the compiler and linker flags of dpkg-buildflags (Debian's hardening:
# fortify, stack protector, relro, bindnow, PIE), built, and CPack's DEB
# generator run into OUT_DIR.
#
#   package-build.sh SOURCE_DIR BUILD_DIR OUT_DIR [JOBS]
set -euo pipefail
# shellcheck source=usage.sh
. "$(dirname "$0")/usage.sh"
[ $# -ge 3 ] || { print_usage "$0"; exit 2; }
source_dir=$1
build_dir=$2
out_dir=$3
jobs=${4:-2}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$source_dir" --preset package -B "$build_dir" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null
rm -rf "$out_dir"
mkdir -p "$out_dir"
cpack --config "$build_dir/CPackConfig.cmake" -B "$out_dir" \
  >"$build_dir/cpack.log" 2>&1 || { cat "$build_dir/cpack.log" >&2; exit 1; }
rm -rf "$out_dir/_CPack_Packages"
