#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds the example host
# against it twice: through find_package(TarvoPush) and through pkg-config.
set -euo pipefail
build="$1"; example="$2"; work="$3"; sanitize="${4:-}"
# A sanitized library needs sanitized consumers.
extra=""
[ -n "$sanitize" ] && extra="-fsanitize=$sanitize"
rm -rf "$work"; mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/tarvo/push.h"
ls "$prefix"/lib*/libtarvo_push.so.1 >/dev/null

# find_package(TarvoPush) consumer.
cmake -S "$example" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$extra" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
test -x "$work/cmake-consumer/basic_host"

# pkg-config consumer.
pc_dir="$(dirname "$(ls "$prefix"/lib*/pkgconfig/tarvo_push.pc)")"
flags="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs tarvo_push)"
# shellcheck disable=SC2086
c++ -std=c++17 $extra "$example/main.cpp" -o "$work/pkgconfig-consumer" $flags
# The public header pulls in nothing but the standard library.
if grep -rhoE '#include *[<"][^>"]+' "$prefix/include/tarvo" | grep -vE '#include *[<"](tarvo/|c?std|string|vector|cstddef|cstdint)'; then
  echo "public headers include non-standard headers" >&2; exit 1
fi
echo "install ok"
