#!/usr/bin/env bash
# Runs a Windows test program under Wine for CTest: `wine-run.sh WINE PROGRAM
# ARGS...`. Under load, Wine now and then ends a process within milliseconds,
# with a failure status and not one byte written: the program never ran, so
# it is started once more, and the run says so on stderr. A program that ran
# and failed (it wrote something, as every test program does first) keeps
# its status, and a second silent failure is the test's result.
set -uo pipefail
wine="$1"
shift
out="$(mktemp "${TMPDIR:-/tmp}/tarvo-wine-run.XXXXXX")"
trap 'rm -f "$out"' EXIT
status=0
for attempt in 1 2; do
  "$wine" "$@" 2>&1 | tee "$out"
  status="${PIPESTATUS[0]}"
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 2 ]; then
    break
  fi
  echo "wine-run.sh: $1 ended with status $status before writing anything; starting it again" >&2
done
exit "$status"
