#!/usr/bin/env bash
# The demo against a service that refuses (or never answers) the login must
# fail, say which step failed and why, and not hang.
set -u
cli="$1"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
timeout 60 "$cli" demo --refuse-login --step-timeout 3000 >"$out" 2>&1
code=$?
cat "$out"
if [ "$code" -eq 0 ] || [ "$code" -eq 2 ] || [ "$code" -eq 124 ]; then
  echo "FAIL: expected exit code 1, got $code" >&2
  exit 1
fi
grep -q "demo FAILED at step 2/14 'login'" "$out" || { echo "FAIL: the failed step is not named" >&2; exit 1; }
grep -q "AuthFailed" "$out" || { echo "FAIL: the refusal is not shown" >&2; exit 1; }
echo "ok: the refused demo failed at login with exit code $code"

# A login the service never answers: the step times out, named, within bounds.
timeout 60 "$cli" demo --stall-login --step-timeout 1000 >"$out" 2>&1
code=$?
cat "$out"
[ "$code" -eq 1 ] || { echo "FAIL: expected exit code 1 for a stalled login, got $code" >&2; exit 1; }
grep -q "demo FAILED at step 2/14 'login'.*timed out after 1.0 s waiting for onConnectionChanged" "$out" ||
  { echo "FAIL: the stuck step is not named" >&2; exit 1; }
echo "ok: a stalled login times out at 'login'"
