#!/usr/bin/env bash
# Runs the whole CTest suite N times beside CPU hogs on every core and prints
# the failures per test name. A test that fails here waits on a fixed window
# instead of an event, or has a race of its own.
#
#   scripts/stress-tests.sh [N]        (default 10)
#
# Environment: BUILD_DIR (default build), NO_BUILD=1 (run what is built),
# PARALLEL (ctest processes at once, default 1; the packaging tests share an
# install directory, so only the first of each batch runs them), JOBS (ctest
# -j of each, default the visible cores), HOGS (busy loops, default the
# visible cores), ROUND_TIMEOUT (seconds per run, default 900),
# TOTAL_TIMEOUT (seconds, default 7200), LOG_DIR (default BUILD_DIR/stress).
# Exits non-zero when any test failed or a run timed out.
# Pinned runs work as expected: `taskset -c 0,1 scripts/stress-tests.sh 5`
# sees two cores and starts two hogs on them.
set -u

rounds=${1:-10}
case $rounds in '' | *[!0-9]* | 0)
    echo "usage: $0 [N>0]" >&2
    exit 2
    ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cores=$(nproc)
parallel=${PARALLEL:-1}
jobs=${JOBS:-$cores}
hogs=${HOGS:-$cores}
round_timeout=${ROUND_TIMEOUT:-900}
total_timeout=${TOTAL_TIMEOUT:-7200}
logs=${LOG_DIR:-$build/stress}

if [ "${NO_BUILD:-0}" != 1 ]; then
    if [ ! -f "$build/CTestTestfile.cmake" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_BENCH=OFF || exit 2
    fi
    cmake --build "$build" -j"$jobs" || exit 2
fi

rm -rf "$logs"
mkdir -p "$logs"

hog_pids=()
run_pids=()
run_ids=()
cleanup() {
    local pid
    for pid in "${run_pids[@]}" "${hog_pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

for ((h = 0; h < hogs; h++)); do
    (while :; do :; done) &
    hog_pids+=($!)
done

# One ctest run in the background: its own log and its own JUnit file,
# bounded in time (timeout passes a termination on to ctest).
run_one() {
    local n=$1
    shift
    timeout --kill-after=30 "$round_timeout" \
        ctest --test-dir "$build" -j"$jobs" --output-on-failure --no-tests=error "$@" \
        --output-junit "$logs/run-$n.xml" >"$logs/run-$n.log" 2>&1 &
    run_pids+=($!)
    run_ids+=("$n")
}

start=$SECONDS
echo "stress: $rounds runs, $parallel at a time, ctest -j$jobs, $hogs CPU hogs, logs in $logs"
next=1
while ((next <= rounds)); do
    if ((SECONDS - start > total_timeout)); then
        echo "stress: overall limit of ${total_timeout}s reached before run $next" >&2
        break
    fi
    run_pids=()
    run_ids=()
    for ((p = 0; p < parallel && next <= rounds; p++, next++)); do
        if ((p == 0)); then
            run_one "$next"
        else
            run_one "$next" -E '^Packaging\.'
        fi
    done
    for i in "${!run_pids[@]}"; do
        wait "${run_pids[$i]}"
        echo $? >"$logs/run-${run_ids[$i]}.rc"
    done
    echo "stress: run $((next - 1)) of $rounds done after $((SECONDS - start))s"
done
run_pids=()
elapsed=$((SECONDS - start))

# Failures per test name: CTest's summary lines after "The following tests
# FAILED:" look like "  123 - Suite.Name (Failed)".
status=0
ran=0
timed_out=0
for rc_file in "$logs"/run-*.rc; do
    [ -e "$rc_file" ] || continue
    ran=$((ran + 1))
    rc=$(cat "$rc_file")
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        timed_out=$((timed_out + 1))
        echo "stress: $(basename "$rc_file" .rc) timed out after ${round_timeout}s" >&2
        status=1
    elif [ "$rc" != 0 ]; then
        status=1
    fi
done
((ran < rounds)) && status=1

failures=$(sed -n '/The following tests FAILED:/,$p' "$logs"/run-*.log 2>/dev/null |
    sed -n 's/^[[:space:]]*[0-9]\{1,\} - \([^ ]*\).* (\([^()]*\))$/\1 (\2)/p' | sort | uniq -c | sort -rn)
total=0
if [ -n "$failures" ]; then
    echo "failures per test (count, name, kind):"
    echo "$failures"
    total=$(echo "$failures" | awk '{ s += $1 } END { print s }')
    status=1
    echo "failing output: grep -l FAILED $logs/run-*.log"
fi
echo "stress: $ran of $rounds runs in ${elapsed}s, $timed_out timed out, $total test failures"
exit $status
