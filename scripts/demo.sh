#!/usr/bin/env bash
# Installs what is missing, builds the library and the example host, and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tarvo_example_basic_host
exec build/examples/tarvo_example_basic_host "$@"
