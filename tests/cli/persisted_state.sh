#!/usr/bin/env bash
# tarvo-push-emulator --state as a developer uses it: a login record saved by
# `register --output` keeps working after the emulator is killed (no clean
# exit) and started again on the same state file; a corrupt state file is
# refused with exit 2 naming it. Every wait is bounded and every process
# started here is ended on exit.
set -u
emu="$1"
cli="$2"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"

# The emulator on the state file; its pid in $emulator.
start_on_state() {
  rm -f "$dir/info.json"  # a killed emulator leaves its info file behind
  start_emulator --state "$dir/state.json" --no-event-log
  emulator="${pids[-1]}"
}

umask 022
start_on_state
[ "$(stat -c %a "$dir/state.json")" = 600 ] || fail "the state file is not mode 0600"
timeout 30 "$cli" register --emulator "$dir/info.json" --output "$dir/login.json" 2>"$dir/register.log" ||
  fail "register failed"
user="$(sed -n 's/.*"userId":"\([^"]*\)".*/\1/p' "$dir/login.json")"
[ -n "$user" ] || fail "the login record has no userId"
# The write follows the change; SIGKILL leaves no chance of a last one at exit.
wait_for 10 grep -q "\"$user\"" "$dir/state.json" || fail "the state file never got the device"
# A killed emulator cannot remove the CA bundle it wrote to the temporary
# folder: this test, which killed it, does.
killed_ca="$(info_field caBundle)"
[ -f "$killed_ca" ] || fail "the info file names no CA bundle"
kill -KILL "$emulator"
wait "$emulator" 2>/dev/null
rm -f "$killed_ca"

start_on_state
grep -q "state file    $dir/state.json" "$dir/emulator.log" || fail "the banner does not name the state file"
"$cli" listen --emulator "$dir/info.json" --login "$dir/login.json" --count 1 >"$dir/messages.jsonl" \
  2>"$dir/listen.log" &
listener=$!
pids+=($listener)
wait_for 15 grep -q "ready" "$dir/listen.log" || fail "the saved login record did not log in after the restart"
timeout 10 "$cli" send --emulator "$dir/info.json" --user "$user" --payload "kept" >/dev/null || fail "send"
wait_for 15 bash -c "! kill -0 $listener 2>/dev/null" || fail "the listener did not get the message"
wait "$listener" || fail "the listener ended with an error"
grep -q '"payload":"kept"' "$dir/messages.jsonl" || fail "the message did not arrive"

# A clean stop writes it whole once more; a corrupt one is refused, untouched.
ca="$(info_field caBundle)"
kill -TERM "$emulator"
wait "$emulator" || fail "the emulator did not stop cleanly"
[ ! -e "$ca" ] || fail "the emulator left its CA bundle $ca behind at a clean stop"
grep -q "\"$user\"" "$dir/state.json" || fail "the state file lost the device at stop"
printf '{"format": "tarvo-push-emulator state", "version": 1, "devices": [' >"$dir/state.json"
cp "$dir/state.json" "$dir/corrupt.json"
failures=0
expect 2 "state file '$dir/state.json' is not valid: not JSON" "$emu" --state "$dir/state.json"
[ "$failures" -eq 0 ] || fail "the corrupt state file was not refused as expected"
cmp -s "$dir/state.json" "$dir/corrupt.json" || fail "the refused state file was changed"
echo "ok: a saved login record outlived a killed emulator through --state"
