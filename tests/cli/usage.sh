#!/usr/bin/env bash
# Bad arguments end both programs with exit code 2 and a message; --help
# ends them with 0 and a usage text.
set -u
emu="$1"
cli="$2"
failures=0

source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh"

expect 2 "a command is required" "$cli"
expect 2 "unknown command 'bogus'" "$cli" bogus
expect 0 "usage: tarvo-push <command>" "$cli" --help
for command in demo register listen send; do
  expect 0 "usage: tarvo-push $command" "$cli" "$command" --help
  expect 2 "unknown option '--no-such-option'" "$cli" "$command" --no-such-option
done
expect 2 "needs a whole number" "$cli" demo --step-timeout soon
expect 2 "needs a value" "$cli" demo --step-timeout
expect 2 "between 0 and 65535" "$cli" register --push-port 70000
expect 2 "'--login' is required" "$cli" listen
expect 2 "cannot read the login record" "$cli" listen --login /nonexistent/login.json
expect 2 "exactly one of --user" "$cli" send --api http://127.0.0.1:9 --payload x
expect 2 "exactly one of --user" "$cli" send --api http://127.0.0.1:9 --topic a --alias b --payload x
expect 2 "'--payload' is required" "$cli" send --api http://127.0.0.1:9 --topic a
expect 2 "--api URL or --emulator FILE" "$cli" send --topic a --payload x
expect 2 "unexpected argument 'extra'" "$cli" send extra
expect 2 "'--topic' must not be empty" "$cli" listen --login /nonexistent/login.json --topic ""
expect 2 "'--alias' must not be empty" "$cli" listen --login /nonexistent/login.json --alias ""
expect 2 "is not UTF-8.*--payload-base64" "$cli" send --api http://127.0.0.1:9 --topic a --payload $'a\xffb'
expect 2 "not Base64" "$cli" send --api http://127.0.0.1:9 --topic a --payload-base64 'a*b='
expect 2 "cannot read the payload file" "$cli" send --api http://127.0.0.1:9 --topic a --payload-file /nonexistent
expect 2 "cannot read the body file" "$cli" send --api http://127.0.0.1:9 --body @/nonexistent
expect 2 "give only one of --payload" "$cli" send --api http://127.0.0.1:9 --topic a --payload x --payload-base64 eA==
expect 0 "usage: tarvo-push-emulator" "$emu" --help
expect 2 "unknown option '--bogus'" "$emu" --bogus
expect 2 "between 0 and 65535" "$emu" --api-port -1
expect 2 "given twice" "$emu" --api-port 1 --api-port 2
expect 2 "'--state' needs a file name" "$emu" --state ""

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "ok: every bad argument gave exit code 2"
