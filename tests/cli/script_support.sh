# Helpers the CLI's script tests source.

# wait_for SECONDS COMMAND...: polls the command every 0.1 s until it succeeds.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# expect CODE PATTERN COMMAND...: the command (bounded to 30 s) must exit with
# CODE and print PATTERN; otherwise the case is reported and $failures grows.
expect() {
  local want="$1" pattern="$2"
  shift 2
  local out code
  out="$(timeout 30 "$@" 2>&1)"
  code=$?
  if [ "$code" -ne "$want" ] || ! grep -q -- "$pattern" <<<"$out"; then
    echo "FAIL: '$*' gave $code (want $want) with: $out" >&2
    failures=$((failures + 1))
  fi
}
