# Sourced by ./run and bench/run: installs those of the named Debian packages
# that are missing; a machine that has them all is not touched.
ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# What building the library needs, and what its tests and benchmarks need.
build_packages=(cmake make g++ pkg-config libcurl4-openssl-dev)
test_packages=(libgtest-dev libcpp-httplib-dev libssl-dev openssl python3
  nginx-light util-linux valgrind libpoco-dev python3-requests)
