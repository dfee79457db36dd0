#!/usr/bin/env bash
# The C example built for Windows, under Wine, against the Linux build's
# tarvo-push-emulator on loopback: it registers over HTTPS by host name
# (localhost, WinHTTP checking the emulator's certificate against the CA
# bundle), logs in, prints a push sent through the emulator's sender API with
# `tarvo-push send`, logs out and exits 0. Wine and its prefix come from the
# environment (scripts/test-windows.sh). Every process started here is ended.
set -u
emu="$1"; cli="$2"; host="$3"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
start_emulator --no-event-log --certificate-name localhost

registration="$(info_field registrationHost)"
registration="localhost:${registration##*:}"
wine "$host" --topic news --count 1 --registration-host "$registration" \
  --ca-bundle "$(info_field caBundle)" --resolver-host "$(info_field resolverHost)" \
  --push-host "$(info_field pushServerHost)" --push-port "$(info_field pushServerPort)" \
  >"$dir/host.log" 2>&1 </dev/null &
pid=$!
pids+=($pid)
# Ready, or ended early (a failed registration): a host that ended fails at once.
wait_for 90 bash -c "grep -q 'waiting for messages' '$dir/host.log' 2>/dev/null || ! kill -0 $pid 2>/dev/null" ||
  fail "the C host under Wine never got ready"
grep -q "waiting for messages" "$dir/host.log" || fail "the C host under Wine ended before it was ready"
grep -q "subscribed to news" "$dir/host.log" || fail "no subscription"
timeout 20 "$cli" send --emulator "$dir/info.json" --topic news --payload from-linux >/dev/null 2>&1 ||
  fail "send to the topic"
wait_for 60 bash -c "! kill -0 $pid 2>/dev/null" || fail "the C host did not stop after the message"
wait "$pid" || fail "the C host did not exit 0"
grep -q "topic=news alias= payload=from-linux" "$dir/host.log" || fail "the push was not printed"
grep -q "stopping: logging out" "$dir/host.log" || fail "the C host did not log out"
echo "ok: the C host under Wine registered, logged in and got a push sent from Linux"
