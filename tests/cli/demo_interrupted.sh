#!/usr/bin/env bash
# Ctrl-C during the demo: exit 130 with the summary of the steps done, and
# nothing left in the temporary folder (the service's CA file included).
set -um  # job control: a background job gets SIGINT as from a terminal
cli="$1"
tmp="$(mktemp -d)"
out="$tmp/demo.out"
export TMPDIR="$tmp/scratch"
mkdir "$TMPDIR"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$out" >&2
  exit 1
}

# A login that is never answered holds the demo at step 2 until interrupted.
"$cli" demo --stall-login --step-timeout 60000 >"$out" 2>&1 &
pid=$!
for ((i = 0; i < 300; i++)); do
  grep -q "step  2/14 login" "$out" && break
  sleep 0.1
done
grep -q "step  2/14 login" "$out" || fail "the demo never reached the login"
[ -n "$(ls -A "$TMPDIR")" ] || fail "the service made no CA file in TMPDIR (the check below would prove nothing)"
kill -INT "$pid"
for ((i = 0; i < 300; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the demo did not end after SIGINT"
wait "$pid"
code=$?
pid=""
[ "$code" -eq 130 ] || fail "expected exit code 130, got $code"
grep -q "summary:" "$out" || fail "no summary after the interruption"
grep -q " 1 registerDevice *ok" "$out" || fail "the step done is not in the summary"
grep -q "demo interrupted at step 2/14 'login'" "$out" || fail "the interrupted step is not named"
[ -z "$(ls -A "$TMPDIR")" ] || fail "left in TMPDIR: $(ls -A "$TMPDIR")"
echo "ok: an interrupted demo summed up, cleaned up and exited 130"
