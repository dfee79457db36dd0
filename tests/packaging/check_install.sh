#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds the example hosts
# against it through find_package(TarvoPush) and through pkg-config.
set -euo pipefail
build="$1"; examples="$2"; work="$3"; sanitize="${4:-}"
# A sanitized library needs sanitized consumers.
extra=""
[ -n "$sanitize" ] && extra="-fsanitize=$sanitize"
rm -rf "$work"; mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/tarvo/push.h"
test -f "$prefix/include/tarvo/version.h"
ls "$prefix"/lib*/libtarvo_push.so.1 >/dev/null

"$(dirname "$0")/build_examples.sh" "$examples" "$prefix" "$work" "$extra"
# The public headers pull in nothing but the standard library.
if grep -rhoE '#include *[<"][^>"]+' "$prefix/include/tarvo" | grep -vE '#include *[<"](tarvo/|c?std|string|vector|cstddef|cstdint)'; then
  echo "public headers include non-standard headers" >&2; exit 1
fi
echo "install ok"
