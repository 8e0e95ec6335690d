#!/usr/bin/env bash
# Installs the built library into a fresh prefix, builds the host project
# against it once through find_package and once through pkg-config, and runs
# both against a loopback HTTP server that is not ours (Python's http.server,
# which answers a POST with 501).
#
#   run-package-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name libTarvo.so | head -n 1)")

mkfifo "$work/server.out"
python3 -u -m http.server --bind 127.0.0.1 0 --directory "$work" \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
read -r -t 10 banner <"$work/server.out"
port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' <<<"$banner")
[ -n "$port" ] || { echo "no port in: $banner"; exit 1; }
url="http://127.0.0.1:$port/api"

check() {
  local how=$1 out=$2
  grep -qx "status 501" <<<"$out" || { echo "$how: $out"; exit 1; }
  grep -qx "precondition post error, url is empty!" <<<"$out" ||
    { echo "$how: $out"; exit 1; }
  echo "$how: ok"
}

cmake -S "$source_dir/tests/package" -B "$work/cmake-host" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
check find_package "$("$work/cmake-host/package-host" "$url")"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/pc-host" "$source_dir/tests/package/host.cpp" \
  $(pkg-config --cflags --libs tarvo) -Wl,-rpath,"$libdir"
check pkg-config "$("$work/pc-host" "$url")"
