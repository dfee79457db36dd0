#!/usr/bin/env bash
# Each installed tool loads libtarvo_push.so and carries no copy of anything
# the shared library exports: a tool with its own copy of, say,
# setPushSettings would write settings the library never reads.
#   check_tools_link.sh LIBRARY TOOL...
set -euo pipefail
# grep -q stops reading at the first match; under pipefail the producer's
# SIGPIPE would then fail the pipeline. This grep reads its whole input.
quiet_grep() { grep "$@" >/dev/null; }
lib="$1"; shift
exports="$(nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u)"
for tool in "$@"; do
  readelf -d "$tool" | quiet_grep 'NEEDED.*\[libtarvo_push\.so\.1\]' || { echo "$tool does not load libtarvo_push.so.1" >&2; exit 1; }
  copies="$(comm -12 <(printf '%s\n' "$exports") <(nm --defined-only "$tool" | awk '{ print $3 }' | sort -u))"
  if [ -n "$copies" ]; then
    echo "$tool defines symbols the shared library exports:" >&2
    printf '%s\n' "$copies" | c++filt | head -20 >&2
    exit 1
  fi
done
echo "tools link the shared library"
