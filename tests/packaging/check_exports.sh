#!/usr/bin/env bash
# Fails when the shared library exports any dynamic symbol outside the tarvo
# API (C++ and C), lacks one of the exported functions, or has a SONAME other
# than the major of the project version.
#   check_exports.sh LIBRARY [VERSION]
set -euo pipefail
# grep -q stops reading at the first match; under pipefail the producer's
# SIGPIPE would then fail the pipeline. This grep reads its whole input.
quiet_grep() { grep "$@" >/dev/null; }
lib="$1"; version="${2:-}"
symbols="$(nm -D --defined-only "$lib" | c++filt)"
stray="$(printf '%s\n' "$symbols" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' |
  grep -Ev '^(tarvo::|typeinfo for tarvo::|typeinfo name for tarvo::|vtable for tarvo::|tarvo_[a-z_]+(@@TARVO_PUSH_1)?$|TARVO_PUSH_1$)' || true)"
if [ -n "$stray" ]; then
  echo "symbols outside the tarvo API:" >&2
  printf '%s\n' "$stray" | head -50 >&2
  exit 1
fi
printf '%s\n' "$symbols" | quiet_grep 'tarvo::createPushClient()' || { echo "createPushClient not exported" >&2; exit 1; }
printf '%s\n' "$symbols" | quiet_grep 'tarvo::destroyPushClient(tarvo::PushClient\*\*)' || { echo "destroyPushClient not exported" >&2; exit 1; }
printf '%s\n' "$symbols" | quiet_grep 'tarvo::version()' || { echo "version not exported" >&2; exit 1; }
for c in tarvo_client_create tarvo_client_destroy tarvo_client_set_callbacks tarvo_result_name tarvo_free \
  tarvo_settings_apply tarvo_set_diagnostic_sink tarvo_set_diagnostic_record_sink tarvo_client_id tarvo_version; do
  printf '%s\n' "$symbols" | grep -Eq " $c(@@TARVO_PUSH_1)?\$" || { echo "$c not exported" >&2; exit 1; }
done
if [ -n "$version" ]; then
  readelf -d "$lib" | quiet_grep "SONAME.*\[libtarvo_push\.so\.${version%%.*}\]" ||
    { echo "SONAME is not libtarvo_push.so.${version%%.*}" >&2; exit 1; }
fi
echo "exports ok: $(printf '%s\n' "$symbols" | wc -l) symbols"
