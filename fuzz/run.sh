#!/usr/bin/env bash
# Fuzzes each target in turn (one process, one at a time) for a given time,
# starting from the committed corpus, and prints executions, execs/s,
# coverage and any crash. Work corpora and crash inputs stay in the build
# directory; commit a crash input (minimised) into fuzz/corpus/<target>/.
#   fuzz/run.sh [-t seconds-per-target] [target...]     (default 60 s, all)
set -u
. "$(dirname "$0")/common.sh"

seconds=60
if [ "${1:-}" = "-t" ]; then
    seconds=$2
    shift 2
fi
targets=${*:-$FUZZ_TARGETS}

fuzz_build || { echo "run: fuzz build failed" >&2; exit 1; }

printf '%-10s %12s %9s %7s %7s %9s %s\n' target executions execs/s cov ft cov-grew crashes
status=0
for target in $targets; do
    work=$FUZZ_BUILD/corpus-work/$target
    crashes=$FUZZ_BUILD/crashes/$target
    mkdir -p "$work" "$crashes"
    log=$FUZZ_BUILD/run-$target.log
    started=$FUZZ_BUILD/run-$target.started
    touch "$started"
    "$FUZZ_BUILD/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$(fuzz_max_len "$target")" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
        "$work" "$FUZZ_ROOT/fuzz/corpus/$target" >"$log" 2>&1
    rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -n1)
    cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    # When edge coverage last grew, in seconds from the start (a plateau
    # shows as a time well before the end of the run).
    grew=$(awk -v cov="$cov" -v rate="${rate:-0}" '
        /^#[0-9]+/ && $0 ~ (" cov: " cov " ") { n = substr($1, 2); if (rate > 0) printf "%ds", n / rate; exit }' "$log")
    found=$(find "$crashes" -type f -newer "$started" | wc -l)
    printf '%-10s %12s %9s %7s %7s %9s %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
        "${grew:-?}" "$found"
    if [ $rc -ne 0 ]; then
        status=1
        echo "  $target stopped with status $rc; log $log; inputs in $crashes"
        grep -E 'ERROR|INVARIANT|runtime error|SUMMARY' "$log" | head -n 5 | sed 's/^/  /'
    fi
done
exit $status
