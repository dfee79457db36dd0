#!/usr/bin/env bash
# What a new user meets first, as the README and the programs say it:
# - the README's pkg-config lines, run as they stand there from the top of a
#   tree, against a `cmake --install --prefix "$HOME/.local"` (a scratch
#   HOME): the hosts they build start and find the library;
# - `basic_host --help` prints its usage and exits 0 (an unknown option
#   exits 2), never taken for a host name;
# - `receive --help` likewise; a state file that is there but is not one is
#   refused with exit 2, named, and left as it is (never re-registered over);
# - the emulator's banner shows the web console's URL.
#   first_steps.sh BUILD_DIR SOURCE_DIR EMULATOR BASIC_HOST RECEIVE
set -u
build="$1"; source_dir="$2"; emu="$3"; basic_host="$4"; receive="$5"
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"

# The README's lines.
export HOME="$dir/home"
cmake --install "$build" --prefix "$HOME/.local" >"$dir/install.log" 2>&1 || fail "cmake --install"
block="$(awk '/^    export PKG_CONFIG_PATH=.*tarvo_push\.pc/ { on = 1 }
  on { sub(/^    /, ""); print }
  on && /^\.\/basic_host; echo "exit status/ { exit }' "$source_dir/README.md")"
[ "$(printf '%s\n' "$block" | wc -l)" -ge 5 ] || fail "the README's pkg-config lines are not found"
mkdir "$dir/top" && cp -r "$source_dir/examples" "$dir/top/"
# As typed into a shell: basic_host exits 1 there, and the line after it runs.
(cd "$dir/top" && bash -c "$block") >"$dir/readme.log" 2>&1
[ -x "$dir/top/basic_host" ] && [ -x "$dir/top/c_host" ] || fail "the README's pkg-config lines built nothing"
grep -q "^tarvo push library " "$dir/readme.log" || fail "basic_host built by the README lines did not start"
grep -q "^exit status 1$" "$dir/readme.log" || fail "basic_host did not report the failed registration"
"$dir/top/c_host" x >"$dir/c_host.log" 2>&1
[ $? -eq 2 ] && grep -q "^usage: c_host" "$dir/c_host.log" || fail "c_host built by the README lines did not start"

# basic_host: options are not host names.
"$basic_host" --help >"$dir/basic_help.out" 2>"$dir/basic_help.log" || fail "basic_host --help exited non-zero"
grep -q "^usage: basic_host" "$dir/basic_help.out" || fail "basic_host --help printed no usage"
grep -q "onRegisterDevice" "$dir/basic_help.out" && fail "basic_host --help tried to register"
"$basic_host" --bogus >"$dir/basic_bogus.log" 2>&1
[ $? -eq 2 ] || fail "basic_host --bogus did not exit 2"
grep -q "unexpected argument '--bogus'" "$dir/basic_bogus.log" || fail "basic_host --bogus named nothing"

# The emulator's banner and receive's state file.
start_emulator --no-event-log
api="$(info_field senderApi)"
grep -qF "  console       $api/" "$dir/emulator.log" || fail "the banner does not show the console at $api/"
"$receive" --help >"$dir/receive_help.out" 2>&1 || fail "receive --help exited non-zero"
grep -q "^usage: receive" "$dir/receive_help.out" || fail "receive --help printed no usage"
printf 'not a state file\n' >"$dir/state"
timeout 60 "$receive" --state "$dir/state" --registration-host "$(info_field registrationHost)" \
  --ca-bundle "$(info_field caBundle)" --resolver-host "$(info_field resolverHost)" \
  --push-host "$(info_field pushServerHost)" --push-port "$(info_field pushServerPort)" >"$dir/receive.log" 2>&1
code=$?
[ "$code" -eq 2 ] || fail "receive with a corrupt state file exited $code, not 2"
grep -qF "the state file $dir/state is not a state file" "$dir/receive.log" || fail "the refusal does not name the file"
[ "$(cat "$dir/state")" = "not a state file" ] || fail "the corrupt state file was changed"
grep -q "device registered" "$dir/receive.log" && fail "receive registered over a corrupt state file"
echo "ok: the README lines, --help, the state refusal and the banner"
