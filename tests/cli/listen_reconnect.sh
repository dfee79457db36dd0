#!/usr/bin/env bash
# `tarvo-push listen --json-status` after the emulator's kick, close,
# stream-error and freeze faults: each "lost" line gives the delay the library
# then waits, checked against the emulator's log (from the fault to the next
# accepted connection). Every wait is bounded and every process started here is ended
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
check() {
  local n="$1" name="$2" want="$3" status="${4:-$dir/status.jsonl}" log="${5:-$dir/listen.log}"
  local faults_before="${6:-0}" first="${7:-1}" retry fault_at accepted waited text
  retry="$(grep '"status":"lost"' "$status" | sed -n "${n}p" | sed -n 's/.*"retryInMs":\([0-9-]*\).*/\1/p')"
  [ "$retry" = "$want" ] || fail "after the $name the listener printed retryInMs $retry (want $want)"
  if [ "$want" = 0 ]; then text="logging in again at once"; else text="logging in again in $((want / 1000)).0 s"; fi
  grep -q "$text" "$log" || fail "the $name's delay is not in the text"
  fault_at="$(event_ms fault.triggered "$((faults_before + n))")"
  # Each listener's first connection comes before its faults: the one after
  # its n-th fault is its first plus n.
  accepted="$(event_ms connection.accepted $((first + n)))"
  waited=$((accepted - fault_at))
  # A timer never fires early; the margin covers a loaded machine (and, for
  # a freeze, the keep-alive and the ping's deadline before the loss).
  [ "$waited" -ge "$retry" ] || fail "after the $name the next connection came after $waited ms, before $retry ms"
  [ "$waited" -lt $((retry + 3000)) ] || fail "after the $name the next connection came after $waited ms, not $retry ms"
}
# Both streams were short (under one keep-alive interval): the delay climbs.
check 1 kick 4000
check 2 close 8000

# A second listener whose streams live through their keep-alive (300 ms):
# after such a stream a stream error reconnects at once, and a frozen server,
# found out by the ping's deadline, is a transport loss at the first step.
kill "$listener" 2>/dev/null
wait "$listener" 2>/dev/null
"$cli" listen --emulator "$dir/info.json" --login "$dir/login.json" --json-status --reconnect-unit 400 \
  --keep-alive 300 --ping-timeout 300 >"$dir/status2.jsonl" 2>"$dir/listen2.log" &
listener=$!
pids+=($listener)
wait_for 15 grep -q '"status":"ready"' "$dir/status2.jsonl" || fail "the second listener never became ready"
healthy() { sleep 1; }
reconnected2() { [ "$(grep -c '"status":"reconnected"' "$dir/status2.jsonl")" -ge "$1" ]; }
healthy
fault stream-error
wait_for 30 reconnected2 1 || fail "no reconnection after the stream error"
healthy
fault freeze
wait_for 30 reconnected2 2 || fail "no reconnection after the freeze"
# Listener 1 made connections 1-3 around faults 1-2; this one's first is 4.
check 1 "stream error" 0 "$dir/status2.jsonl" "$dir/listen2.log" 2 4
check 2 freeze 4000 "$dir/status2.jsonl" "$dir/listen2.log" 2 4
echo "ok: listen printed the delays the library waited after a kick, a close, a stream error and a freeze"
