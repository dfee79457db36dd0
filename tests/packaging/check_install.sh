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
# Into ~/.local as a user does (HOME here is a scratch one): Debian's Python
# finds the package in its user site, and the package finds the library of
# its prefix. Not for a sanitized library, which an unsanitized interpreter
# cannot load.
if [ -z "$sanitize" ] && [ -x /usr/bin/python3 ]; then
  home="$work/home"
  HOME="$home" cmake --install "$build" --prefix "$home/.local" >/dev/null
  found="$(cd "$work" && env -u PYTHONPATH -u TARVO_PUSH_LIBRARY HOME="$home" /usr/bin/python3 -c \
    'import tarvo_push; print(tarvo_push.__file__, tarvo_push.version())')" ||
    { echo "the package installed into ~/.local does not import" >&2; exit 1; }
  case "$found" in
    "$home"/.local/lib/python3*/site-packages/tarvo_push/__init__.py\ *) ;;
    *) echo "tarvo_push came from elsewhere: $found" >&2; exit 1 ;;
  esac
fi
echo "install ok"
