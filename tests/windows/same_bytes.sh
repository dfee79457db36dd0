#!/usr/bin/env bash
# The Linux build's payload_vectors and the Windows build's (under Wine)
# print the same encoded actions and envelopes for the same inputs.
set -u
linux="$1"; windows="$2"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$linux" >"$out/linux.txt" || { echo "FAIL: the Linux payload_vectors failed" >&2; exit 1; }
# Into a file, not a pipe: a Wine service the program starts would hold a
# pipe open after the program ended.
wine "$windows" </dev/null >"$out/windows.raw" || { echo "FAIL: payload_vectors.exe failed" >&2; exit 1; }
tr -d '\r' <"$out/windows.raw" >"$out/windows.txt"
[ "$(wc -l <"$out/linux.txt")" -ge 7 ] || { echo "FAIL: too few vectors" >&2; cat "$out/linux.txt" >&2; exit 1; }
diff "$out/linux.txt" "$out/windows.txt" >&2 || { echo "FAIL: the bytes differ" >&2; exit 1; }
echo "ok: $(wc -l <"$out/linux.txt") vectors alike"
