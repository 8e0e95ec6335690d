#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file git tracks carries the MIT licence's SPDX line among its
# first three lines (after a script's shebang); the Debian changelog, whose
# format has no comments, is data.
#
#   check-licence.sh SOURCE_DIR
# Skipped (exit 77) where SOURCE_DIR is not a git checkout (a source archive).
set -euo pipefail
# shellcheck source=../scripts/usage.sh
. "$(dirname "$0")/../scripts/usage.sh"
[ $# -eq 1 ] || { print_usage "$0"; exit 2; }
cd "$1"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  { echo "SKIPPED: not a git checkout"; exit 77; }
missing=$(git ls-files -- '*.cpp' '*.h' '*.sh' '*.py' '*.cmake' '*.in' \
  '*CMakeLists.txt' run bench/run .ci/run ':!*changelog.Debian.in' |
  while read -r file; do
    head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || echo "$file"
  done)
[ -z "$missing" ] || { echo "no SPDX line:"; echo "$missing"; exit 1; }
echo "every source file carries SPDX-License-Identifier: MIT: ok"
