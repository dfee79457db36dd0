#!/usr/bin/env bash
# tarvo-push-emulator as its own process; `tarvo-push register` and `listen`
# against it; three messages posted by `tarvo-push send` (topic, alias,
# direct) arrive as JSON lines; SIGTERM ends a listener cleanly. Every wait is
# bounded and every process started here is ended on exit.
set -u
emu="$1"
cli="$2"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
start_emulator --event-log "$dir/events.jsonl"

timeout 30 "$cli" register --emulator "$dir/info.json" --device-id script-device >"$dir/login.json" \
  2>"$dir/register.log" || fail "register failed"
user="$(sed -n 's/.*"userId":"\([^"]*\)".*/\1/p' "$dir/login.json")"
[ -n "$user" ] || fail "the login record has no userId"

"$cli" listen --emulator "$dir/info.json" --login "$dir/login.json" --topic news --alias bob --count 3 \
  >"$dir/messages.jsonl" 2>"$dir/listen.log" &
listener=$!
pids+=($listener)
wait_for 15 grep -q "ready" "$dir/listen.log" || fail "the listener never became ready"

timeout 10 "$cli" send --emulator "$dir/info.json" --topic news --payload "to the topic" >/dev/null || fail "send topic"
timeout 10 "$cli" send --emulator "$dir/info.json" --alias bob --payload "to the alias" >/dev/null || fail "send alias"
timeout 10 "$cli" send --emulator "$dir/info.json" --user "$user" --payload "to the device" >/dev/null ||
  fail "send direct"
timeout 10 "$cli" send --emulator "$dir/info.json" --user nobody --payload x 2>"$dir/send-unknown.log" &&
  fail "a send to an unknown device succeeded"
grep -q "unknown device 'nobody'" "$dir/send-unknown.log" || fail "the unknown device is not named"

wait_for 15 bash -c "! kill -0 $listener 2>/dev/null" || fail "the listener did not end after 3 messages"
wait "$listener" || fail "the listener ended with an error"
[ "$(wc -l <"$dir/messages.jsonl")" -eq 3 ] || fail "expected 3 message lines"
grep -q '"messageType":2,.*"payload":"to the topic".*"topic":"news"' "$dir/messages.jsonl" || fail "topic message"
grep -q '"alias":"bob".*"messageType":1,.*"payload":"to the alias"' "$dir/messages.jsonl" || fail "alias message"
grep -q '"messageType":0,.*"payload":"to the device"' "$dir/messages.jsonl" || fail "direct message"
grep -q "logged out after 3 message" "$dir/listen.log" || fail "the listener did not log out"
wait_for 5 bash -c "[ \$(grep -c '\"event\":\"message.acked\"' '$dir/events.jsonl') -eq 3 ]" ||
  fail "the emulator did not log 3 acknowledgements"

# Interrupted listener: SIGTERM logs out and exits 0.
"$cli" listen --emulator "$dir/info.json" --login "$dir/login.json" >"$dir/messages2.jsonl" 2>"$dir/listen2.log" &
second=$!
pids+=($second)
wait_for 15 grep -q "ready" "$dir/listen2.log" || fail "the second listener never became ready"
kill -TERM "$second"
wait_for 10 bash -c "! kill -0 $second 2>/dev/null" || fail "the listener ignored SIGTERM"
wait "$second" || fail "the interrupted listener did not exit 0"
grep -q "interrupted; logging out" "$dir/listen2.log" || fail "the interruption is not reported"

# Credentials never reach the event log.
token="$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$dir/login.json")"
[ -n "$token" ] && grep -q -- "$token" "$dir/events.jsonl" && fail "the login token is in the event log"
echo "ok: listen received the topic, alias and direct messages sent by send"
