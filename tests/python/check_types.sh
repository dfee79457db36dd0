#!/usr/bin/env bash
# mypy --strict over the Python package and the Python example, with
# Debian's mypy (which runs on Debian's python3, where pytest is found).
# Exits 77 (skipped) without mypy.
#   check_types.sh PACKAGE_DIR EXAMPLE CACHE_DIR
set -u
package="$1"; example="$2"; cache="$3"
mypy=/usr/bin/mypy
[ -x "$mypy" ] || mypy="$(command -v mypy)" || { echo "SKIP: no mypy (scripts/deps.sh: mypy)"; exit 77; }
cd "$package" || exit 1
"$mypy" --strict --cache-dir "$cache" tarvo_push || exit 1
MYPYPATH="$package" "$mypy" --strict --cache-dir "$cache" "$example"
