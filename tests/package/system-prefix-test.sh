#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs BUILD_DIR into /usr/local as ./run install does (scripts/install.sh)
# and runs a host built with the README's pkg-config line, without an RPATH or
# LD_LIBRARY_PATH: it must find the installed libTarvo.so through the dynamic
# linker's cache. It runs in a private mount namespace, with an empty
# /usr/local and /etc under an overlay (where ldconfig writes its cache), so
# the machine itself is not changed.
#
#   system-prefix-test.sh SOURCE_DIR BUILD_DIR
# Skipped (exit 77) where no private mount namespace can be made (not root).
set -euo pipefail
# shellcheck source=../../scripts/usage.sh
. "$(dirname "$0")/../../scripts/usage.sh"
[ $# -eq 2 ] || { print_usage "$0"; exit 2; }
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
fail() {
  echo "FAILED: $*"
  exit 1
}

if [ "${TARVO_IN_PREFIX_NAMESPACE:-}" != 1 ]; then
  if ! unshare -m true 2>/dev/null; then
    echo "SKIPPED: no private mount namespace here"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  TARVO_IN_PREFIX_NAMESPACE=1 TARVO_WORK=$work \
    unshare -m "$0" "$source_dir" "$build_dir"
  exit
fi

work=$TARVO_WORK
mount --make-rprivate /
mount -t tmpfs tmpfs /usr/local
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
[ "$(findmnt -n -o FSTYPE /usr/local)" = tmpfs ] &&
  [ "$(findmnt -n -o FSTYPE /etc)" = overlay ] ||
  fail "/usr/local and /etc are not the namespace's own"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
# shellcheck source=../../scripts/loopback-helpers.sh
. "$source_dir/scripts/loopback-helpers.sh"
start_file_server "$work" "$work/http-server.log" ||
  fail "http.server did not start"
pids+=("$file_server_pid")
port=$file_server_port

"$source_dir/scripts/install.sh" "$build_dir" /usr/local >"$work/install.log" ||
  fail "install: $(cat "$work/install.log")"
grep -q '^ldconfig: ' "$work/install.log" ||
  fail "ldconfig was not run: $(cat "$work/install.log")"
pc_dir=$(dirname "$(find /usr/local -name tarvo.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs tarvo)
# shellcheck disable=SC2086
c++ -std=c++17 -o "$work/host" "$source_dir/tests/package/host.cpp" $flags
out=$(env -u LD_LIBRARY_PATH "$work/host" "http://127.0.0.1:$port/api" 2>&1) ||
  fail "the host did not run: $out"
grep -qx "status 501" <<<"$out" || fail "the host: $out"
loaded=$(env -u LD_LIBRARY_PATH ldd "$work/host" | sed -n 's/.*libTarvo\.so => \([^ ]*\).*/\1/p')
[[ $loaded == /usr/local/* ]] || fail "the host loads libTarvo.so from '$loaded'"
echo "installed into /usr/local, a host without an RPATH finds $loaded: ok"
