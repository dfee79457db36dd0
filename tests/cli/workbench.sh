#!/usr/bin/env bash
# A developer's walk through the emulator and the CLI: payload bytes kept
# whole, the banner's API URL accepted, offline sends said so, error texts
# naming the file or port, register's attempts shown, --json-status,
# TARVO_EMULATOR, and login records private whatever the umask. Every wait is
# bounded and every process started here is ended on exit.
set -u
emu="$1"
cli="$2"
dir="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
dump() {
  for f in "$dir"/*.log "$dir"/*.jsonl; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
}
source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh"

"$emu" --info-file "$dir/info.json" --event-log "$dir/events.jsonl" 2>"$dir/emulator.log" &
pids+=($!)
wait_for 10 test -s "$dir/info.json" || { fail "the emulator wrote no info file"; dump; exit 1; }
api="$(sed -n 's/.*"senderApi":"\([^"]*\)".*/\1/p' "$dir/info.json")"
grep -q "sender API    $api/v1/" "$dir/emulator.log" || fail "the banner does not show $api/v1/"

# Login records: mode 0600 through --output and through a redirected stdout,
# whatever the umask.
(umask 022 && timeout 30 "$cli" register --emulator "$dir/info.json" --device-id bench-device \
  --output "$dir/login.json" 2>"$dir/register.log") || fail "register --output failed"
(umask 022 && timeout 30 "$cli" register --emulator "$dir/info.json" --device-id bench-device \
  >"$dir/login-stdout.json" 2>>"$dir/register.log") || fail "register > file failed"
for f in login.json login-stdout.json; do
  mode="$(stat -c %a "$dir/$f")"
  [ "$mode" = 600 ] || fail "$f has mode $mode, not 600"
done
token_of() { sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$1"; }
[ -n "$(token_of "$dir/login.json")" ] && [ "$(token_of "$dir/login.json")" = "$(token_of "$dir/login-stdout.json")" ] ||
  fail "--output and stdout hold different records"
ls "$dir" | grep -q '\.partial\|\.tmp' && fail "a temporary file was left beside the login record"
user="$(sed -n 's/.*"userId":"\([^"]*\)".*/\1/p' "$dir/login.json")"
[ -n "$user" ] || { fail "the login record has no userId"; dump; exit 1; }

# listen with --json-status, the info file named by TARVO_EMULATOR.
TARVO_EMULATOR="$dir/info.json" "$cli" listen --login "$dir/login.json" --json-status --count 5 \
  >"$dir/out.jsonl" 2>"$dir/listen.log" &
listener=$!
pids+=($listener)
wait_for 20 grep -q '"status":"ready"' "$dir/out.jsonl" || { fail "no ready status line"; dump; exit 1; }

# Payload bytes that are not UTF-8 arrive unchanged, or are refused.
printf 'a\377b' >"$dir/payload.bin"
printf '{"userId":"%s","payload":"raw\377"}' "$user" >"$dir/body.json"
send_ok() {  # send_ok NAME ARGS...: a send that must succeed
  local name="$1"
  shift
  timeout 10 "$cli" send --user "$user" "$@" >"$dir/send-$name.log" 2>&1 || fail "send $name: $(cat "$dir/send-$name.log")"
}
send_ok base64 --api "$api" --payload-base64 /w==
send_ok file --api "$api/v1/" --payload-file "$dir/payload.bin"
send_ok stdin --api "$api/v1" --payload-file - <"$dir/payload.bin"
timeout 10 "$cli" send --api "$api/" --body "@$dir/body.json" >"$dir/send-body.log" 2>&1 ||
  fail "send --body @FILE: $(cat "$dir/send-body.log")"
TARVO_EMULATOR="$dir/info.json" timeout 10 "$cli" send --user "$user" --payload "plain text" \
  >"$dir/send-env.log" 2>&1 || fail "send with TARVO_EMULATOR: $(cat "$dir/send-env.log")"
wait_for 20 bash -c "! kill -0 $listener 2>/dev/null" || fail "listen did not end after 5 messages"
wait "$listener" || fail "listen ended with an error"
for want in '"payloadBase64":"/w=="' '"payloadBase64":"Yf9i"' '"payloadBase64":"cmF3/w=="' '"payload":"plain text"'; do
  grep -qF "$want" "$dir/out.jsonl" || fail "no message with $want"
done
[ "$(grep -cF '"payloadBase64":"Yf9i"' "$dir/out.jsonl")" -eq 2 ] || fail "file and stdin payloads"

# The device is offline now: the send succeeds but says it reached nobody.
timeout 10 "$cli" send --api "$api" --user "$user" --payload late >"$dir/offline.out" 2>"$dir/offline.err" ||
  fail "a send to an offline device exited non-zero"
grep -q '"deliveredTo":\[\]' "$dir/offline.out" || fail "the offline reply is not printed"
grep -q "reached no device" "$dir/offline.err" || fail "the offline send said nothing: $(cat "$dir/offline.err")"

# Error texts name what is wrong.
api_port="${api##*:}"
expect 2 "cannot read the CA bundle '$dir/no-such-ca.pem'" \
  "$cli" register --emulator "$dir/info.json" --ca-bundle "$dir/no-such-ca.pem"
expect 1 "127.0.0.1:$api_port" "$emu" --api-port "$api_port" --no-event-log
expect 1 "cannot write the info file '$dir/no/such/dir/info.json'" \
  "$emu" --info-file "$dir/no/such/dir/info.json" --no-event-log
out="$(timeout 30 "$emu" --info-file "$dir/no/such/dir/info.json" --no-event-log 2>&1)"
grep -q "partial" <<<"$out" && fail "the error names an internal file: $out"

# A registration service that never answers: each attempt is shown as it starts.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
time.sleep(120)
' >"$dir/silent.port" &
pids+=($!)
wait_for 10 test -s "$dir/silent.port" || fail "no silent server"
silent="$(cat "$dir/silent.port")"
timeout 30 "$cli" register --registration-host "127.0.0.1:$silent" --ca-bundle "$(sed -n 's/.*"caBundle":"\([^"]*\)".*/\1/p' "$dir/info.json")" \
  --http-timeout 500 >"$dir/silent.out" 2>"$dir/silent.err"
code=$?
[ "$code" -eq 1 ] || fail "register against a silent server exited $code"
for n in 1 2 3; do
  grep -q "attempt $n/3" "$dir/silent.err" || fail "attempt $n/3 not shown: $(cat "$dir/silent.err")"
done
[ -s "$dir/silent.out" ] && fail "register printed a login record after a failure"

if [ "$failures" -ne 0 ]; then
  dump
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: the walk-through found bytes kept, URLs accepted, offline sends and errors named"
