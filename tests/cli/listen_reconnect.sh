#!/usr/bin/env bash
# `tarvo-push listen --json-status` after the emulator's kick and close
# faults: each "lost" line gives the delay the library then waits, checked
# against the emulator's log (from the fault to the next accepted
# connection). Every wait is bounded and every process started here is ended
# on exit.
set -u
emu="$1"
cli="$2"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
start_emulator --event-log "$dir/events.jsonl"
api="$(info_field senderApi)"

timeout 30 "$cli" register --emulator "$dir/info.json" --device-id reconnect-device >"$dir/login.json" \
  2>"$dir/register.log" || fail "register failed"
user="$(sed -n 's/.*"userId":"\([^"]*\)".*/\1/p' "$dir/login.json")"
[ -n "$user" ] || fail "the login record has no userId"

# One delay step is 400 ms: the first step (10) is 4 s, the second 8 s.
"$cli" listen --emulator "$dir/info.json" --login "$dir/login.json" --json-status --reconnect-unit 400 \
  >"$dir/status.jsonl" 2>"$dir/listen.log" &
listener=$!
pids+=($listener)
wait_for 15 grep -q '"status":"ready"' "$dir/status.jsonl" || fail "the listener never became ready"

fault() {
  curl -sf -X POST -H 'Content-Type: application/json' -d "{\"fault\":\"$1\"}" \
    "$api/v1/devices/$user/faults" >/dev/null || fail "the $1 fault was refused"
}
reconnected() { [ "$(grep -c '"status":"reconnected"' "$dir/status.jsonl")" -ge "$1" ]; }
fault kick
wait_for 30 reconnected 1 || fail "no reconnection after the kick"
fault close
wait_for 30 reconnected 2 || fail "no reconnection after the close"

# Milliseconds since the epoch of the n-th event of a kind in the log.
event_ms() {
  local stamp
  stamp="$(grep "\"event\":\"$1\"" "$dir/events.jsonl" | sed -n "$2p" | sed -n 's/.*"time":"\([^"]*\)".*/\1/p')"
  [ -n "$stamp" ] || fail "no event $1 number $2"
  date -u -d "$stamp" +%s%3N
}
# The n-th "lost" line's delay.
retry_ms() {
  grep '"status":"lost"' "$dir/status.jsonl" | sed -n "$1p" | sed -n 's/.*"retryInMs":\([0-9-]*\).*/\1/p'
}
check() {
  local n="$1" name="$2" want="$3" retry fault_at accepted waited
  retry="$(retry_ms "$n")"
  [ "$retry" = "$want" ] || fail "after the $name the listener printed retryInMs $retry (want $want)"
  grep -q "logging in again in $((want / 1000)).0 s" "$dir/listen.log" || fail "the $name's delay is not in the text"
  fault_at="$(event_ms fault.triggered "$n")"
  # The listener's first connection is number 1: the one after the n-th fault is n + 1.
  accepted="$(event_ms connection.accepted $((n + 1)))"
  waited=$((accepted - fault_at))
  # A timer never fires early; the margin covers a loaded machine.
  [ "$waited" -ge "$retry" ] || fail "after the $name the next connection came after $waited ms, before $retry ms"
  [ "$waited" -lt $((retry + 3000)) ] || fail "after the $name the next connection came after $waited ms, not $retry ms"
}
# Both streams were short (under one keep-alive interval): the delay climbs.
check 1 kick 4000
check 2 close 8000
echo "ok: listen printed the delays the library waited after a kick and a close"
