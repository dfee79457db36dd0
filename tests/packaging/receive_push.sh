#!/usr/bin/env bash
# The receive example against tarvo-push-emulator: the first start registers
# and stores its records in a file of mode 0600 (whatever the umask), gets a
# push sent with `tarvo-push send` and logs out on SIGINT; the second start
# logs in with the stored records, gets a push and logs out on SIGTERM.
# Every wait is bounded and every process started here is ended on exit.
set -u
emu="$1"; cli="$2"; receive="$3"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
start_emulator --no-event-log
args=(--state "$dir/state" --topic news --registration-host "$(info_field registrationHost)"
  --ca-bundle "$(info_field caBundle)" --resolver-host "$(info_field resolverHost)"
  --push-host "$(info_field pushServerHost)" --push-port "$(info_field pushServerPort)")

# run_once N SIGNAL PAYLOAD: one start of the example that gets PAYLOAD.
run_once() {
  local log="$dir/receive$1.log"
  (umask 022 && exec "$receive" "${args[@]}") >"$log" 2>&1 &
  local pid=$!
  pids+=($pid)
  wait_for 30 grep -q "waiting for messages" "$log" || fail "start $1 never subscribed"
  timeout 10 "$cli" send --emulator "$dir/info.json" --topic news --payload "$3" >/dev/null 2>&1 ||
    fail "send $3"
  wait_for 15 grep -q "payload=$3" "$log" || fail "start $1 did not print the message"
  kill "-$2" "$pid"
  wait_for 15 bash -c "! kill -0 $pid 2>/dev/null" || fail "start $1 ignored SIG$2"
  wait "$pid" || fail "start $1 did not exit 0"
  grep -q "stopping: logging out" "$log" || fail "start $1 did not log out"
}

run_once 1 INT first-push
grep -q "device registered" "$dir/receive1.log" || fail "the first start did not register"
[ "$(stat -c %a "$dir/state")" = 600 ] || fail "the state file has mode $(stat -c %a "$dir/state")"
grep -q '^regSecret=.' "$dir/state" || fail "the registration record is not stored"
run_once 2 TERM second-push
grep -q "using the stored login record" "$dir/receive2.log" || fail "the second start did not use the stored record"
grep -q "device registered\|application registered" "$dir/receive2.log" && fail "the second start registered again"
[ "$(stat -c %a "$dir/state")" = 600 ] || fail "the state file lost its mode"
echo "ok: the receive example got a push on both starts"
