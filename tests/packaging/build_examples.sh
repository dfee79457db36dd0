#!/usr/bin/env bash
# Builds every example host against an installed tree twice, as a user
# would: through find_package(TarvoPush) and through pkg-config.
#   build_examples.sh EXAMPLES_DIR PREFIX WORK [EXTRA_COMPILER_FLAGS]
set -euo pipefail
examples="$1"; prefix="$2"; work="$3"; extra="${4:-}"

cmake -S "$examples" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$extra" \
  -DCMAKE_C_FLAGS="$extra" >/dev/null
cmake --build "$work/cmake-consumer" -j2 >/dev/null
for example in basic_host receive c_host; do test -x "$work/cmake-consumer/$example"; done

pc_dir="$(dirname "$(find "$prefix" -name tarvo_push.pc | head -1)")"
flags="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs tarvo_push)"
libdir="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir tarvo_push)"
mkdir -p "$work/pkgconfig-consumer"
for example in basic_host receive; do
  # shellcheck disable=SC2086
  c++ -std=c++17 $extra -I"$examples/common" "$examples/$example/main.cpp" -o "$work/pkgconfig-consumer/$example" \
    $flags -Wl,-rpath,"$libdir"
done
# shellcheck disable=SC2086
cc -std=c99 $extra "$examples/c_host/main.c" -o "$work/pkgconfig-consumer/c_host" $flags -lpthread -Wl,-rpath,"$libdir"
