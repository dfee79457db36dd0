# Sourced by the shell tests that run tarvo-push-emulator: a scratch folder
# $dir, every process in $pids ended on exit, bounded waits, and failures
# that print the logs. The caller sets $emu (the emulator) first.

dir="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/*.log "$dir"/*.jsonl; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
# wait_for and expect.
# shellcheck source=../cli/script_support.sh
source "$(dirname "${BASH_SOURCE[0]}")/../cli/script_support.sh"
# info_field NAME: a member of the emulator's info file.
info_field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$dir/info.json"; }
# start_emulator [OPTIONS...]: the emulator in the background, its info file
# written to $dir/info.json and its standard error to $dir/emulator.log.
start_emulator() {
  "$emu" --info-file "$dir/info.json" "$@" 2>"$dir/emulator.log" &
  pids+=($!)
  wait_for 10 test -s "$dir/info.json" || fail "the emulator wrote no info file"
}
