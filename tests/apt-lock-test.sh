#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ensure_packages (scripts/ensure-packages.sh, what ./run demo and ./run test
# install with) waits while another apt holds a lock, rather than failing at
# once: once with the package lists' lock held (apt-get update), once with
# dpkg's frontend lock held (apt-get install). A stand-in holder takes the
# lock as apt does (fcntl), keeps it for two seconds and marks that it let
# go. apt runs on a private state (APT_CONFIG: its own status file, lists,
# cache, no sources, a dpkg stand-in that records whether the lock had been
# let go when apt called it), so the machine's own apt is never locked or
# changed.
#
#   apt-lock-test.sh SOURCE_DIR
# Skipped (exit 77) where apt-get or python3 is missing, or not as root.
set -euo pipefail
# shellcheck source=../scripts/usage.sh
. "$(dirname "$0")/../scripts/usage.sh"
[ $# -eq 1 ] || { print_usage "$0"; exit 2; }
source_dir=$1
if ! command -v apt-get >/dev/null || ! command -v python3 >/dev/null ||
  [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: needs apt-get, python3 and root"
  exit 77
fi
fail() {
  echo "FAILED: $*"
  exit 1
}
work=$(mktemp -d)
holder_pid=
trap '[ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/package/DEBIAN"
printf '%s\n' "Package: tarvo-lock-test" "Version: 1.0" "Architecture: all" \
  "Maintainer: Tarvo Authors <tarvo@example.org>" "Description: lock test" \
  " Installed by apt on a private state only." >"$work/package/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/package" "$work/package.deb" \
  >/dev/null

cat >"$work/dpkg" <<STANDIN
#!/bin/sh
# dpkg's stand-in: records, when apt unpacks, whether the holder let go.
case "\$*" in
  *--unpack*) [ -e "$work/released" ] && echo released >>"$work/unpacked" ||
    echo held >>"$work/unpacked" ;;
esac
exit 0
STANDIN
chmod +x "$work/dpkg"

# Holds LOCK (fcntl, as apt takes it) for two seconds; marks "held" once it
# has it and "released" just before it lets go.
hold() {
  rm -f "$work/held" "$work/released"
  python3 - "$1" "$work" <<'PY' &
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
open(os.path.join(sys.argv[2], "held"), "w").close()
time.sleep(2)
open(os.path.join(sys.argv[2], "released"), "w").close()
PY
  holder_pid=$!
  for _ in $(seq 100); do
    [ -e "$work/held" ] && return 0
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the holder did not take $1"
}

for lock in lists/lock dpkg/lock-frontend; do
  state=$work/state-${lock%%/*}
  rm -rf "$state" "$work/unpacked"
  mkdir -p "$state/dpkg" "$state/lists/partial" "$state/cache/archives/partial" \
    "$state/empty" "$state/log"
  touch "$state/dpkg/status"
  cat >"$state/apt.conf" <<CONF
Dir::State::status "$state/dpkg/status";
Dir::State::Lists "$state/lists";
Dir::Cache "$state/cache";
Dir::Etc::SourceList "$state/empty/none.list";
Dir::Etc::SourceParts "$state/empty";
Dir::Etc::Parts "$state/empty";
Dir::Etc::Preferences "$state/empty/none";
Dir::Etc::PreferencesParts "$state/empty";
Dir::Bin::dpkg "$work/dpkg";
Dir::Log "$state/log";
CONF
  hold "$state/$lock"
  status=0
  # In a shell of its own with errexit, as ./run sources and calls it.
  APT_CONFIG=$state/apt.conf TARVO_APT_LOCK_TIMEOUT=30 bash -c \
    'set -euo pipefail; . "$1/scripts/ensure-packages.sh"; ensure_packages "$2"' \
    ensure "$source_dir" "$work/package.deb" >"$work/out" 2>&1 || status=$?
  wait "$holder_pid" || true
  holder_pid=
  [ "$status" -eq 0 ] ||
    fail "$lock held: ensure_packages exit $status: $(cat "$work/out")"
  [ -e "$work/released" ] || fail "$lock held: the holder did not finish"
  [ "$(cat "$work/unpacked" 2>/dev/null)" = released ] ||
    fail "$lock held: apt unpacked while it was held: $(cat "$work/out")"
  echo "$lock held for 2 s: ensure_packages waited and installed: ok"
done
