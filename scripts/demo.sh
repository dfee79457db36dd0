#!/usr/bin/env bash
# Installs what is missing, builds only the command-line host and runs its
# demo: a local push service in-process and the whole road of a host against
# it. Extra arguments go to the demo (e.g. --refuse-login, --step-timeout MS).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarvo-push
exec "$build/tools/cli/tarvo-push" demo "$@"
