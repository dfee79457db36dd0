#!/usr/bin/env bash
# Replays the committed corpora through every fuzz target (each input once,
# no fuzzing), for CI: builds the targets first (build-fuzz, or $FUZZ_BUILD).
# Exits non-zero when a target fails to build or any input crashes.
#   fuzz/replay.sh [target...]
set -u
. "$(dirname "$0")/common.sh"

fuzz_build || { echo "replay: fuzz build failed" >&2; exit 1; }

targets=${*:-$FUZZ_TARGETS}
status=0
for target in $targets; do
    corpus=$FUZZ_ROOT/fuzz/corpus/$target
    log=$FUZZ_BUILD/replay-$target.log
    count=$(find "$corpus" -type f | wc -l)
    if "$FUZZ_BUILD/fuzz/fuzz_$target" -runs=0 "$corpus" >"$log" 2>&1; then
        echo "replay $target: $count inputs ok"
    else
        echo "replay $target: FAILED (log $log)"
        tail -n 40 "$log"
        status=1
    fi
done
exit $status
