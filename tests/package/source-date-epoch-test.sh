#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/source-date-epoch.sh, the packages' one time stamp, by case: the
# environment's SOURCE_DATE_EPOCH; the commit's time in a git tree; in a
# tree without git, CHANGELOG.md's newest release date at midnight UTC, also
# where that tree lies inside another repository (whose commit is not its
# own); and a refusal of a SOURCE_DATE_EPOCH that is not a number.
#
#   source-date-epoch-test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=../../scripts/usage.sh
. "$(dirname "$0")/../../scripts/usage.sh"
[ $# -eq 1 ] || { print_usage "$0"; exit 2; }
script=$(cd "$1" && pwd)/scripts/source-date-epoch.sh
fail() {
  echo "FAILED: $*"
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git() {
  command git -c user.name=Tarvo -c user.email=tarvo@example.org "$@"
}
changelog='# Changes

## 1.2.0 — 2027-03-04

## 1.1.0 — 2027-01-02
'
# A repository of its own, committed at a known time.
mkdir -p "$work/repo"
printf '%s' "$changelog" >"$work/repo/CHANGELOG.md"
git -C "$work/repo" init -q
git -C "$work/repo" add CHANGELOG.md
GIT_COMMITTER_DATE=@1800000000 git -C "$work/repo" commit -q -m one \
  --date=@1800000000
# A tree without git, and one inside that repository.
mkdir -p "$work/plain" "$work/repo/unpacked"
printf '%s' "$changelog" >"$work/plain/CHANGELOG.md"
printf '%s' "$changelog" >"$work/repo/unpacked/CHANGELOG.md"
released=$(date -u -d 2027-03-04 +%s)

cases=(
  "the environment's|SOURCE_DATE_EPOCH=1234|$work/repo|1234"
  "the commit's|SOURCE_DATE_EPOCH=|$work/repo|1800000000"
  "the newest release's|SOURCE_DATE_EPOCH=|$work/plain|$released"
  "not the outer repository's|SOURCE_DATE_EPOCH=|$work/repo/unpacked|$released"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name setting dir expected <<<"$case"
  got=$(env "$setting" "$script" "$dir") || fail "$name: exit $?"
  [ "$got" = "$expected" ] || fail "$name: $got, not $expected"
  echo "$name time: ok"
done
if env SOURCE_DATE_EPOCH=yesterday "$script" "$work/repo" >/dev/null 2>&1; then
  fail "SOURCE_DATE_EPOCH=yesterday was taken"
fi
echo "a SOURCE_DATE_EPOCH that is not a number is refused: ok"
