#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing.
# Idempotent: returns at once when everything is present.
#   scripts/deps.sh            build and test dependencies (with the man page
#                              tool and the Python packaging and typing tools)
#   scripts/deps.sh --bench    also the benchmark peers
#   scripts/deps.sh --fuzz     also clang for the fuzz targets
#   scripts/deps.sh --format   also clang-format-14 for the format check
#   scripts/deps.sh --package  also what the Debian packages are made and
#                              checked with (cpack -G DEB, lintian)
#   scripts/deps.sh --browser  also headless Chromium (and a font) for the web console's test
#   scripts/deps.sh --windows  also the MinGW-w64 cross compiler, Wine and
#                              GoogleTest's sources for the Windows build
set -euo pipefail

packages=(cmake g++ make pkg-config libboost-dev libboost-date-time-dev libexpat1-dev
  libthrift-dev thrift-compiler nlohmann-json3-dev libcurl4-openssl-dev
  libssl-dev openssl ca-certificates libgtest-dev libgmock-dev
  libbenchmark-dev binutils python3 python3-pytest libsystemd-dev libsqlite3-dev dbus-daemon python3-dbusmock iproute2
  python3-setuptools python3-wheel python3-venv python3-pip mypy scdoc gzip
  tinyproxy microsocks nftables libglib2.0-dev doxygen)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(libexpat1-dev libxml2-dev libcrypto++-dev libmosquitto-dev mosquitto) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --format) packages+=(clang-format-14) ;;
    --browser) packages+=(chromium fonts-dejavu-core python3) ;;
    --tsan) ;;
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest) ;;
    --package) packages+=(dpkg-dev file lintian) ;;
    *) echo "deps.sh: unknown option '$arg'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The proxies are test-only parts that the tests start on ports of their own:
# the system service the tinyproxy package may start on install is not wanted.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet tinyproxy 2>/dev/null; then
  "${sudo[@]}" systemctl disable --now tinyproxy >/dev/null 2>&1 || true
elif command -v service >/dev/null 2>&1; then
  "${sudo[@]}" service tinyproxy stop >/dev/null 2>&1 || true
fi
