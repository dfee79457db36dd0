#!/usr/bin/env bash
# Man pages as a reader sees them (man -l): each has the sections a reader
# looks for, and groff has nothing to warn about.
#   check_man_page.sh PAGE[.gz]...
set -u
for page in "$@"; do
[ -s "$page" ] || { echo "FAIL: no man page $page" >&2; exit 1; }
if command -v man >/dev/null; then
  text="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$page.warnings")" ||
    { echo "FAIL: man -l $page" >&2; exit 1; }
  if [ -s "$page.warnings" ]; then
    echo "FAIL: groff warns about $page:" >&2; cat "$page.warnings" >&2; rm -f "$page.warnings"; exit 1
  fi
  rm -f "$page.warnings"
else
  # Without man-db: the section headings of the source.
  text="$(zcat -f "$page" | sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p')"
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  printf '%s\n' "$text" | grep -q "^$section\$" || { echo "FAIL: $page has no $section section" >&2; exit 1; }
done
echo "ok: $page ($(printf '%s\n' "$text" | wc -l) lines)"
done
