#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures PRESET in BUILD_DIR with the compiler and linker flags of
# dpkg-buildflags (Debian's hardening: fortify, stack protector, relro,
# bindnow, PIE) and builds it: the release as the packages and ./run install
# ship it. The source and build directories are mapped to "." in what the
# compiler records, and the binaries are linked with their install RUNPATH
# at once (none under /usr), not the build tree's: so their bytes do not
# depend on where they were built. They run from the install, not from
# BUILD_DIR.
#
#   release-build.sh PRESET SOURCE_DIR BUILD_DIR JOBS [CMAKE_ARG...]
set -euo pipefail
# shellcheck source=usage.sh
. "$(dirname "$0")/usage.sh"
[ $# -ge 4 ] || { print_usage "$0"; exit 2; }
preset=$1
source_dir=$(cd "$2" && pwd -P)
mkdir -p "$3"
build_dir=$(cd "$3" && pwd -P)
jobs=$4
shift 4
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
maps="-ffile-prefix-map=$source_dir=. -ffile-prefix-map=$build_dir=."
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) $maps"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$source_dir" --preset "$preset" -B "$build_dir" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
  "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null
