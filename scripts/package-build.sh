#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Tarvo's Debian packages: the package preset built in BUILD_DIR by
# release-build.sh, and CPack's DEB generator run into OUT_DIR, every time
# stamp in them that of source-date-epoch.sh (the commit's, unless the
# environment sets SOURCE_DATE_EPOCH).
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
scripts=$(dirname "$0")
SOURCE_DATE_EPOCH=$("$scripts/source-date-epoch.sh" "$source_dir")
export SOURCE_DATE_EPOCH
"$scripts/release-build.sh" package "$source_dir" "$build_dir" "$jobs"
rm -rf "$out_dir"
mkdir -p "$out_dir"
cpack --config "$build_dir/CPackConfig.cmake" -B "$out_dir" \
  >"$build_dir/cpack.log" 2>&1 || { cat "$build_dir/cpack.log" >&2; exit 1; }
rm -rf "$out_dir/_CPack_Packages"
