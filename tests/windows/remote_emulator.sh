#!/usr/bin/env bash
# Runs a test program of the Windows build (under Wine) against the Linux
# build's tarvo-push-emulator on loopback: the emulator starts from a state
# file with the program's two known devices, the program learns where it
# listens from TARVO_REMOTE_* in its environment, and the emulator is stopped
# by pid at the end. Wine and its prefix come from the environment
# (scripts/test-windows.sh).
#   remote_emulator.sh EMULATOR PROGRAM [ARGS...]
set -u
emu="$1"; shift
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

# Both devices have their app registered (so that messages reach them); the
# token, security text and registration secret are the program's.
device() { # USER DEVICE REGID
  cat <<JSON
    { "appId" : "2882303761517", "appToken" : "5601751712345", "appVersion" : "2.3.4",
      "deviceId" : "$2", "model" : "pc", "packageName" : "com.example.windows",
      "registration" : { "aliases" : [], "appId" : "2882303761517", "packageName" : "com.example.windows",
        "regId" : "$3", "regSecret" : "MDEyMzQ1Njc4OWFiY2RlZg==", "topics" : [] },
      "security" : "c2Vzc2lvbi1zZWNyZXQtMTI=", "token" : "0123456789abcdef0123456789abcdef",
      "userId" : "$1" }
JSON
}
{
  echo '{ "devices" : ['
  device 1000001 windows-stream regwindowsstream
  echo ','
  device 1000002 windows-session regwindowssession
  echo '], "format" : "tarvo-push-emulator state", "version" : 1 }'
} >"$dir/state.json"
start_emulator --event-log "$dir/events.jsonl" --certificate-name localhost --state "$dir/state.json"

registration="$(info_field registrationHost)"
export TARVO_REMOTE_PUSH_PORT="$(info_field pushServerPort)"
export TARVO_REMOTE_RESOLVER="$(info_field resolverHost)"
export TARVO_REMOTE_REGISTRATION="localhost:${registration##*:}"
export TARVO_REMOTE_CA_BUNDLE="$(info_field caBundle)"
export TARVO_REMOTE_API="$(info_field senderApi)"
TARVO_REMOTE_API="${TARVO_REMOTE_API%/}"
TARVO_REMOTE_API="${TARVO_REMOTE_API%/v1}"
[ -n "$TARVO_REMOTE_PUSH_PORT" ] && [ -n "$TARVO_REMOTE_API" ] || fail "no ports in the info file"

# Into a file, not a pipe: a Wine service the program starts would hold a
# pipe open after the program ended.
wine "$@" </dev/null >"$dir/program.raw" 2>&1
code=$?
tr -d '\r' <"$dir/program.raw" >"$dir/program.log"
cat "$dir/program.log"
[ "$code" -eq 0 ] || fail "the program exited $code"
grep -q "\[  PASSED  \] [1-9]" "$dir/program.log" || fail "the program passed nothing"
! grep -q "\[  SKIPPED \]" "$dir/program.log" || fail "the program skipped tests"
