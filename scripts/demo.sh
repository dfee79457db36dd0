#!/usr/bin/env bash
# Installs what is missing, builds the two tools (build/tools/cli/tarvo-push,
# build/tools/emulator/tarvo-push-emulator) and the receive example
# (build/examples/receive), then runs the demo: a local push
# service in-process and the whole road of a host against it. Extra arguments
# go to the demo (e.g. --refuse-login, --step-timeout MS).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarvo-push tarvo-push-emulator tarvo_example_receive
exec "$build/tools/cli/tarvo-push" demo "$@"
