#!/usr/bin/env bash
# `tarvo-push listen --stats 1` prints the client's counters as JSON lines
# among the messages; `--give-up-after 2` ends with exit 1 once two attempts
# have failed without a login (the emulator gone); `register` ends without
# a fixed sleep (strace shows no 200 ms clock_nanosleep; skipped where
# ptrace is refused). Every wait is bounded and every process started here
# is ended on exit.
set -u
emu="$1"
cli="$2"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
start_emulator --no-event-log
emulator_pid="${pids[0]}"

timeout 30 "$cli" register --emulator "$dir/info.json" --device-id stats-device >"$dir/login.json" \
  2>"$dir/register.log" || fail "register failed"

if strace -f -o /dev/null true 2>/dev/null; then
  # LeakSanitizer cannot run under ptrace.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" timeout 60 strace -f -e trace=clock_nanosleep,nanosleep -o "$dir/strace.out" \
    "$cli" register --emulator "$dir/info.json" --device-id stats-traced >/dev/null 2>"$dir/traced.log" ||
    fail "the traced register failed"
  ! grep -q "tv_sec=0, tv_nsec=200000000" "$dir/strace.out" || fail "register sleeps 200 ms: $(grep 200000000 "$dir/strace.out")"
  echo "ok: register ends without a 200 ms sleep"
else
  echo "note: ptrace refused here; the sleep check is skipped"
fi

"$cli" listen --emulator "$dir/info.json" --login "$dir/login.json" --json-status --stats 1 \
  >"$dir/listen.jsonl" 2>"$dir/listen.log" &
listener=$!
pids+=($listener)
wait_for 15 grep -q '"status":"ready"' "$dir/listen.jsonl" || fail "the listener never became ready"
timeout 10 "$cli" send --emulator "$dir/info.json" --user "$(sed -n 's/.*"userId":"\([^"]*\)".*/\1/p' "$dir/login.json")" \
  --payload counted >/dev/null 2>&1 || fail "send failed"
wait_for 15 grep -q '"payload":"counted"' "$dir/listen.jsonl" || fail "the message was not printed"
# A stats line written after the message counts it: the registration result
# and the message in, the registration and the acknowledgement out.
counted() {
  sed -n '/"payload":"counted"/,$p' "$dir/listen.jsonl" | grep '"stats"' |
    grep '"attempts":1' | grep '"logins":1' | grep '"messagesIn":2' | grep -q '"messagesOut":2'
}
wait_for 15 counted || fail "no stats line counting the message"
grep '"stats"' "$dir/listen.jsonl" | tail -1 | grep -q '"losses":{' || fail "the stats line has no losses"
kill "$listener"
wait "$listener" 2>/dev/null

# The emulator gone (its info file and CA bundle with it): every attempt at
# its addresses fails at once; the second ends the command.
resolver="$(info_field resolverHost)"
push_host="$(info_field pushServerHost)"
push_port="$(info_field pushServerPort)"
kill "$emulator_pid"
wait "$emulator_pid" 2>/dev/null
timeout 60 "$cli" listen --resolver-host "$resolver" --push-host "$push_host" --push-port "$push_port" \
  --login "$dir/login.json" --json-status --reconnect-unit 10 --give-up-after 2 >"$dir/gave-up.jsonl" 2>"$dir/gave-up.log"
code=$?
[ "$code" -eq 1 ] || fail "listen --give-up-after exited $code, not 1"
grep -q "giving up after 2 failed connection attempt(s) without a login" "$dir/gave-up.log" ||
  fail "no giving-up line"
grep -q '"status":"gave up"' "$dir/gave-up.jsonl" || fail "no gave-up status line"
echo "ok: listen prints its counters and gives up after two failed attempts"
