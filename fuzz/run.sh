#!/usr/bin/env bash
# Fuzzes targets starting from the committed corpus and prints executions,
# execs/s, coverage, when coverage last grew, the time taken and any crash.
# Work corpora and crash inputs stay in the build directory; commit a crash
# input (minimised) into fuzz/corpus/<target>/.
#   fuzz/run.sh [-t seconds] [-p minutes] [-j jobs] [target...]
#     -t  fuzz each target for this long (default 60 s)
#     -p  instead, fuzz each target until its edge coverage has not grown
#         for this many minutes (a plateau); -t then caps the run (default
#         none)
#     -j  fuzz this many targets at once (default 1; one core each)
#   Targets default to all of them.
set -u
. "$(dirname "$0")/common.sh"

seconds=
plateau=
jobs=1
while [ $# -gt 0 ]; do
    case "$1" in
        -t) seconds=$2; shift 2 ;;
        -p) plateau=$2; shift 2 ;;
        -j) jobs=$2; shift 2 ;;
        *) break ;;
    esac
done
[ -z "$plateau" ] && seconds=${seconds:-60}
targets=${*:-$FUZZ_TARGETS}

fuzz_build || { echo "run: fuzz build failed" >&2; exit 1; }

# The edge coverage of the newest status line of a libFuzzer log.
last_cov() {
    grep -E '^#[0-9]+' "$1" | tail -n1 | sed -n 's/.* cov: \([0-9]*\).*/\1/p'
}

# Fuzzes one target; writes its table row to $FUZZ_BUILD/run-<target>.row
# and returns the fuzzer's status (0 also when a plateau ended the run).
fuzz_one() {
    local target=$1
    local work=$FUZZ_BUILD/corpus-work/$target crashes=$FUZZ_BUILD/crashes/$target
    local log=$FUZZ_BUILD/run-$target.log started=$FUZZ_BUILD/run-$target.started
    mkdir -p "$work" "$crashes"
    touch "$started"
    local t0 grew_at cov best=-1 pid rc
    t0=$(date +%s)
    grew_at=$t0
    "$FUZZ_BUILD/fuzz/fuzz_$target" ${seconds:+-max_total_time="$seconds"} -max_len="$(fuzz_max_len "$target")" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
        "$work" "$FUZZ_ROOT/fuzz/corpus/$target" >"$log" 2>&1 &
    pid=$!
    if [ -n "$plateau" ]; then
        # Watch the log; once coverage has stood still long enough, ask the
        # fuzzer to stop (SIGINT: it prints its final statistics).
        while kill -0 "$pid" 2>/dev/null; do
            sleep 5
            cov=$(last_cov "$log")
            if [ -n "$cov" ] && [ "$cov" -gt "$best" ]; then
                best=$cov
                grew_at=$(date +%s)
            fi
            if [ $(($(date +%s) - grew_at)) -ge $((plateau * 60)) ]; then
                kill -INT "$pid" 2>/dev/null
                break
            fi
        done
    fi
    wait "$pid"
    rc=$?
    # libFuzzer exits with 72 when interrupted: the plateau ended the run.
    [ -n "$plateau" ] && [ $rc -eq 72 ] && rc=0
    local elapsed=$(($(date +%s) - t0))
    local execs rate last ft grew found
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -n1)
    cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    if [ -n "$plateau" ]; then
        grew="$((grew_at - t0))s"
    else
        # Estimated from the execution count of the first line at the final
        # coverage (a plateau shows as a time well before the end).
        grew=$(awk -v cov="$cov" -v rate="${rate:-0}" '
            /^#[0-9]+/ && $0 ~ (" cov: " cov " ") { n = substr($1, 2); if (rate > 0) printf "%ds", n / rate; exit }' "$log")
    fi
    found=$(find "$crashes" -type f -newer "$started" | wc -l)
    printf '%-20s %12s %9s %7s %7s %9s %8s %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
        "${grew:-?}" "${elapsed}s" "$found" >"$FUZZ_BUILD/run-$target.row"
    if [ $rc -ne 0 ]; then
        {
            echo "  $target stopped with status $rc; log $log; inputs in $crashes"
            grep -E 'ERROR|INVARIANT|runtime error|SUMMARY' "$log" | head -n 5 | sed 's/^/  /'
        } >>"$FUZZ_BUILD/run-$target.row"
    fi
    return $rc
}

printf '%-20s %12s %9s %7s %7s %9s %8s %s\n' target executions execs/s cov ft cov-grew took crashes
status=0
running=()
report() {
    # Waits for the oldest running target and prints its row.
    local target=${running[0]}
    wait "${pids[$target]}" || status=1
    cat "$FUZZ_BUILD/run-$target.row"
    running=("${running[@]:1}")
}
declare -A pids
for target in $targets; do
    [ ${#running[@]} -ge "$jobs" ] && report
    fuzz_one "$target" &
    pids[$target]=$!
    running+=("$target")
done
while [ ${#running[@]} -gt 0 ]; do report; done
exit $status
