#!/usr/bin/env bash
# mypy --strict over the Python package and the Python examples, with
# Debian's mypy (which runs on Debian's python3, where pytest is found).
# Exits 77 (skipped) without mypy.
#   check_types.sh PACKAGE_DIR CACHE_DIR EXAMPLE...
set -u
package="$1"; cache="$2"; shift 2
mypy=/usr/bin/mypy
[ -x "$mypy" ] || mypy="$(command -v mypy)" || { echo "SKIP: no mypy (scripts/deps.sh: mypy)"; exit 77; }
cd "$package" || exit 1
"$mypy" --strict --cache-dir "$cache" tarvo_push || exit 1
for example in "$@"; do
  MYPYPATH="$package" "$mypy" --strict --cache-dir "$cache" "$example" || exit 1
done
