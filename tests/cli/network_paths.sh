#!/usr/bin/env bash
# The emulator on IPv6 loopback (--listen ::1) and the CLI through a real
# HTTP CONNECT proxy (tinyproxy, --proxy): register and listen go through the
# proxy to [::1], a message sent to the device arrives. Exit 77 (skipped)
# where there is no IPv6 loopback or no tinyproxy. Every process started here
# is ended on exit.
set -u
emu="$1"
cli="$2"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"

[ -x /usr/bin/tinyproxy ] || { echo "skipped: tinyproxy is not installed (scripts/deps.sh installs it)"; exit 77; }
python3 -c 'import socket; s = socket.socket(socket.AF_INET6); s.bind(("::1", 0))' 2>/dev/null ||
  { echo "skipped: no IPv6 loopback here"; exit 77; }

expect_refused() {
  out="$(timeout 10 "$emu" "$@" 2>&1)"
  [ $? -eq 2 ] && grep -q "takes a loopback address" <<<"$out" || fail "'$*' was not refused: $out"
}
expect_refused --listen 0.0.0.0
expect_refused --listen ::

start_emulator --listen ::1 --event-log "$dir/events.jsonl"
grep -q '"registrationHost":"\[::1\]:[0-9]*"' "$dir/info.json" || fail "the info file has no [::1] host"

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$dir/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
LogLevel Info
CONF
/usr/bin/tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.log" 2>&1 &
pids+=($!)
wait_for 10 python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" ||
  fail "tinyproxy did not listen"
proxy="http://127.0.0.1:$port"

timeout 30 "$cli" register --emulator "$dir/info.json" --proxy "$proxy" --device-id v6-device \
  >"$dir/login.json" 2>"$dir/register.log" || fail "register through the proxy failed"
user="$(sed -n 's/.*"userId":"\([^"]*\)".*/\1/p' "$dir/login.json")"
[ -n "$user" ] || fail "the login record has no userId"

"$cli" listen --emulator "$dir/info.json" --login "$dir/login.json" --proxy "$proxy" --count 1 \
  >"$dir/messages.jsonl" 2>"$dir/listen.log" &
listener=$!
pids+=($listener)
wait_for 15 grep -q "ready" "$dir/listen.log" || fail "the listener never became ready"
timeout 10 "$cli" send --emulator "$dir/info.json" --user "$user" --payload "over ::1 and a proxy" >/dev/null ||
  fail "send direct"
wait_for 15 bash -c "! kill -0 $listener 2>/dev/null" || fail "the listener did not end after the message"
wait "$listener" || fail "the listener ended with an error"
grep -q '"payload":"over ::1 and a proxy"' "$dir/messages.jsonl" || fail "the message did not arrive"
grep -q 'CONNECT' "$dir/tinyproxy.log" || fail "the proxy saw no CONNECT"
grep -q '"event":"connection.accepted".*"peer":"\[::1\]:' "$dir/events.jsonl" ||
  grep -q '"peer":"\[::1\]:.*"event":"connection.accepted"' "$dir/events.jsonl" ||
  fail "the push server saw no peer on ::1"
echo "ok: register and listen went through the proxy to the emulator on ::1"
