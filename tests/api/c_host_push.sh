#!/usr/bin/env bash
# The C example against tarvo-push-emulator: it registers, logs in,
# subscribes and sets an alias, prints a push sent to its topic and one sent
# to its alias with `tarvo-push send`, then logs out and exits 0.
# Every wait is bounded and every process started here is ended on exit.
set -u
emu="$1"; cli="$2"; host="$3"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
start_emulator --no-event-log

"$host" --topic news --alias c-alias --count 2 --registration-host "$(info_field registrationHost)" \
  --ca-bundle "$(info_field caBundle)" --resolver-host "$(info_field resolverHost)" \
  --push-host "$(info_field pushServerHost)" --push-port "$(info_field pushServerPort)" >"$dir/host.log" 2>&1 &
pid=$!
pids+=($pid)
wait_for 60 grep -q "waiting for messages" "$dir/host.log" || fail "the C host never got ready"
grep -q "subscribed to news" "$dir/host.log" || fail "no subscription"
for target in "--topic news --payload to-topic" "--alias c-alias --payload to-alias"; do
  # shellcheck disable=SC2086
  timeout 10 "$cli" send --emulator "$dir/info.json" $target >/dev/null 2>&1 || fail "send $target"
done
wait_for 30 bash -c "! kill -0 $pid 2>/dev/null" || fail "the C host did not stop after two messages"
wait "$pid" || fail "the C host did not exit 0"
grep -q "topic=news alias= payload=to-topic" "$dir/host.log" || fail "the topic push was not printed"
grep -q "alias=c-alias payload=to-alias" "$dir/host.log" || fail "the alias push was not printed"
grep -q "stopping: logging out" "$dir/host.log" || fail "the C host did not log out"
echo "ok: the C host got a push to its topic and to its alias"
