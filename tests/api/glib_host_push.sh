#!/usr/bin/env bash
# The GLib example against tarvo-push-emulator: every callback runs on the
# GLib main loop's thread (the example checks each one and counts those that
# do not). It gets two pushes sent to its topic with `tarvo-push send`, logs
# out and exits 0. Every wait is bounded and every process started here is
# ended on exit.
set -u
emu="$1"; cli="$2"; host="$3"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
start_emulator --no-event-log

"$host" --topic glib --count 2 --registration-host "$(info_field registrationHost)" \
  --ca-bundle "$(info_field caBundle)" --resolver-host "$(info_field resolverHost)" \
  --push-host "$(info_field pushServerHost)" --push-port "$(info_field pushServerPort)" >"$dir/host.log" 2>&1 &
pid=$!
pids+=($pid)
wait_for 60 grep -q "waiting for messages" "$dir/host.log" || fail "the GLib host never got ready"
for n in 1 2; do
  timeout 10 "$cli" send --emulator "$dir/info.json" --topic glib --payload "glib-$n" >/dev/null 2>&1 ||
    fail "send $n"
done
wait_for 30 bash -c "! kill -0 $pid 2>/dev/null" || fail "the GLib host did not stop after two messages"
wait "$pid" || fail "the GLib host did not exit 0: $(cat "$dir/host.log")"
grep -q "payload=glib-1" "$dir/host.log" || fail "the first push was not printed"
grep -q "payload=glib-2" "$dir/host.log" || fail "the second push was not printed"
! grep -q "callback thread: OTHER" "$dir/host.log" || fail "a callback ran off the main loop's thread"
# registerDevice, connected, registerApp, subscribe, two messages, lost.
[ "$(grep -c "callback thread: main loop" "$dir/host.log")" -ge 7 ] || fail "callbacks missing: $(cat "$dir/host.log")"
grep -q " 0 of them off the main loop's thread" "$dir/host.log" || fail "no thread summary"
echo "ok: every callback of the GLib host ran on its main loop"
