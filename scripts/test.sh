#!/usr/bin/env bash
# Installs what is missing, builds everything the tests need and runs them.
#   scripts/test.sh                 the normal build (build/)
#   TARVO_SANITIZE=address,undefined BUILD_DIR=build-asan scripts/test.sh
#   TARVO_SANITIZE=thread BUILD_DIR=build-tsan CTEST_ARGS="-R Concurrent" scripts/test.sh
# BUILD_TARGETS limits the build to some targets (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build="${BUILD_DIR:-build}"
jobs="$(nproc)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DTARVO_SANITIZE="${TARVO_SANITIZE:-}" -DTARVO_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure -j"$jobs" ${CTEST_ARGS:-}
