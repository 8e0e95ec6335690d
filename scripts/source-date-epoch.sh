#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the time stamp that Tarvo's packages carry on every file, in
# seconds since the epoch: SOURCE_DATE_EPOCH where the environment sets it;
# otherwise the time of the commit SOURCE_DIR is checked out at (as
# dpkg-buildpackage takes the date of debian/changelog's entry); in a tree
# without git, the date of the newest release in CHANGELOG.md, at midnight
# UTC. So two package builds of one commit give the same bytes.
#
#   source-date-epoch.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=usage.sh
. "$(dirname "$0")/usage.sh"
[ $# -eq 1 ] || { print_usage "$0"; exit 2; }
source_dir=$(cd "$1" && pwd -P)
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || {
    echo "SOURCE_DATE_EPOCH is not a number of seconds: $SOURCE_DATE_EPOCH" >&2
    exit 1
  }
  echo "$SOURCE_DATE_EPOCH"
  exit 0
fi
# Only the tree's own repository: a source tree unpacked inside another
# checkout must not take that checkout's commit.
if top=$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) &&
  [ "$(cd "$top" && pwd -P)" = "$source_dir" ]; then
  git -C "$source_dir" log -1 --format=%ct
  exit 0
fi
released=$(sed -nE 's/^## [0-9][^ ]* — ([0-9]{4}-[0-9]{2}-[0-9]{2})$/\1/p' \
  "$source_dir/CHANGELOG.md" | head -n 1)
[ -n "$released" ] || {
  echo "no git commit and no release date in $source_dir/CHANGELOG.md" >&2
  exit 1
}
date -u -d "$released" +%s
