#!/usr/bin/env bash
# Runs the Python package's tests against a built library and emulator, with
# the package from the source tree. Exits 77 (skipped) when no python3 with
# pytest is found.
#   run_pytest.sh LIBRARY EMULATOR PACKAGE_DIR TEST_DIR [PYTEST_ARGS...]
set -u
lib="$1"; emu="$2"; package="$3"; tests="$4"; shift 4
python=""
# The first python3 on PATH may be another installation than Debian's.
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c "import pytest" 2>/dev/null; then
    python="$candidate"
    break
  fi
done
if [ -z "$python" ]; then
  echo "SKIP: no python3 with pytest (Debian: python3-pytest)"
  exit 77
fi
export TARVO_PUSH_LIBRARY="$lib" TARVO_PUSH_EMULATOR="$emu"
export PYTHONPATH="$package${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
exec "$python" -m pytest -p no:cacheprovider -q "$tests" "$@"
