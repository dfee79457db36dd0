#!/usr/bin/env bash
# The Windows build and its tests: installs MinGW-w64 and Wine
# (scripts/deps.sh --windows), builds the Linux side the tests talk to (the
# emulator, the command-line host, payload_vectors), cross-builds the library,
# its examples and its portable tests with cmake/mingw-w64.cmake (GoogleTest
# from Debian's sources), and runs every test not labelled posix (the label
# of the tests that need POSIX, tests/CMakeLists.txt) under Wine, through
# scripts/wine-run.sh (which starts a program again that Wine ended before it
# ran), with one persistent wineserver for the run, after a warm-up; the
# tests against the Linux build start its emulator themselves and stop it by
# pid. Every Wine process started here is stopped by pid at the end.
#   JOBS=N              build and test jobs (default 2)
#   LINUX_BUILD_DIR     the Linux build (default build-linux-for-windows)
#   BUILD_DIR           the Windows build (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
jobs="${JOBS:-2}"
linux="${LINUX_BUILD_DIR:-build-linux-for-windows}"
windows="${BUILD_DIR:-build-windows}"

scripts/deps.sh
scripts/deps.sh --windows

cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$linux" -j"$jobs" --target tarvo-push-emulator tarvo-push payload_vectors
cmake -S . -B "$windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DTARVO_LINUX_BUILD_DIR="$top/$linux" >/dev/null
cmake --build "$windows" -j"$jobs"

export WINEPREFIX="$top/$windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
mkdir -p "$WINEPREFIX"
# Wine's processes of this prefix: they carry WINEPREFIX in their environment.
prefix_pids() {
  local pid
  for pid in $(pgrep -u "$(id -u)" 2>/dev/null); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
}
stop_wine() {
  local pids
  pids="$(prefix_pids || true)"
  [ -n "$pids" ] && kill $pids 2>/dev/null || true
  sleep 1
  pids="$(prefix_pids || true)"
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
}
trap stop_wine EXIT
# One persistent server for the whole run; the warm-up makes the prefix and
# starts Wine's services, with their output away from the tests' pipes.
wineserver -p
# Bounded: a prefix that is not made within the bound fails the run here,
# not as a test's timeout.
timeout 300 wineboot -i </dev/null >/dev/null 2>&1 ||
  { echo "test-windows.sh: the Wine prefix was not made within 300 s" >&2; exit 1; }
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true

(cd "$windows" && ctest -j"$jobs" --output-on-failure -LE posix)
