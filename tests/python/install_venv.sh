#!/usr/bin/env bash
# The Python package as a user installs it, offline, with Debian's Python
# (/usr/bin/python3: another python3 may come first on PATH) and the commands
# of the README: a wheel built with `pip wheel --no-build-isolation` installs
# into a fresh virtual environment without the system's packages, and
# `pip install --no-build-isolation` installs the source into one made with
# --system-site-packages. From each, examples/python/receive.py gets a push
# from the emulator; a stored state is used on a second start and a corrupt
# one is refused and left as it is; the installed package carries py.typed,
# and its pytest fixtures load through the pytest11 entry point (no
# pytest_plugins line). Exits 77 (skipped) without Debian's venv, setuptools
# and wheel.
#   install_venv.sh LIBRARY EMULATOR CLI PACKAGE_DIR RECEIVE_PY
set -u
lib="$1"; emu="$2"; cli="$3"; package="$4"; receive="$5"
python=/usr/bin/python3
for module in venv ensurepip setuptools wheel pip; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    echo "SKIP: $python lacks $module (scripts/deps.sh: python3-venv python3-setuptools python3-wheel python3-pip)"
    exit 77
  fi
done
# shellcheck source=../support/emulator_script.sh
source "$(dirname "$0")/../support/emulator_script.sh"
# No package index: everything comes from this machine.
export PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 HOME="$dir"
export TARVO_PUSH_LIBRARY="$lib" PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH VIRTUAL_ENV
# A copy: the build writes build/ and *.egg-info beside the sources.
cp -r "$package" "$dir/src"

"$python" -m pip wheel --no-build-isolation --no-deps -w "$dir/dist" "$dir/src" >"$dir/wheel.log" 2>&1 ||
  fail "pip wheel --no-build-isolation"
wheel="$(ls "$dir"/dist/tarvo_push-*-py3-none-any.whl 2>/dev/null)" || fail "no wheel"
"$python" -m venv "$dir/plain" >"$dir/venv.log" 2>&1 || fail "python3 -m venv"
"$dir/plain/bin/pip" install "$wheel" >"$dir/plain-install.log" 2>&1 || fail "pip install of the wheel"
"$python" -m venv --system-site-packages "$dir/site" >>"$dir/venv.log" 2>&1 || fail "venv --system-site-packages"
"$dir/site/bin/pip" install --no-build-isolation "$dir/src" >"$dir/site-install.log" 2>&1 ||
  fail "pip install --no-build-isolation"

start_emulator --no-event-log
# receive VENV NAME PAYLOAD: one start of receive.py in VENV that gets PAYLOAD.
receive() {
  local log="$dir/receive-$2.log"
  "$dir/$1/bin/python" "$receive" --state "$dir/state-$1" --topic news --count 1 \
    --emulator "$dir/info.json" >"$log" 2>&1 &
  local pid=$!
  pids+=($pid)
  wait_for 60 grep -q "waiting for messages" "$log" || fail "$2: never subscribed"
  timeout 10 "$cli" send --emulator "$dir/info.json" --topic news --payload "$3" >/dev/null 2>&1 ||
    fail "send $3"
  wait_for 30 bash -c "! kill -0 $pid 2>/dev/null" || fail "$2: did not stop after one message"
  wait "$pid" || fail "$2: exited non-zero"
  grep -q "payload=$3\$" "$log" || fail "$2: did not print the message"
}
for venv in plain site; do
  "$dir/$venv/bin/python" -c 'import sys, tarvo_push; sys.exit(0 if tarvo_push.__file__.startswith(sys.prefix) else 1)' ||
    fail "$venv: tarvo_push is not the installed one"
  site="$("$dir/$venv/bin/python" -c 'import os, tarvo_push; print(os.path.dirname(tarvo_push.__file__))')"
  [ -f "$site/py.typed" ] || fail "$venv: no py.typed"
  receive "$venv" "$venv-first" "hello-$venv"
  grep -q "device registered" "$dir/receive-$venv-first.log" || fail "$venv: the first start did not register"
  [ "$(stat -c %a "$dir/state-$venv")" = 600 ] || fail "$venv: the state file has mode $(stat -c %a "$dir/state-$venv")"
done
receive site site-again "again"
grep -q "using the stored records" "$dir/receive-site-again.log" || fail "the second start did not use the stored records"

# A corrupt state file is refused by name and left as it is.
printf 'not a state\n' >"$dir/state-site"
if "$dir/site/bin/python" "$receive" --state "$dir/state-site" --emulator "$dir/info.json" \
  >"$dir/corrupt.log" 2>&1; then fail "a corrupt state file was accepted"; fi
grep -q "is not a state file" "$dir/corrupt.log" || fail "the refusal does not say what is wrong"
[ "$(cat "$dir/state-site")" = "not a state" ] || fail "the corrupt state file was changed"

# The fixtures through the pytest11 entry point, with the README's test.
mkdir "$dir/app"
cat >"$dir/app/test_app.py" <<'EOF'
import tarvo_push


def test_app_receives_a_push(emulator, app_info):
    with tarvo_push.Client() as client:
        client.connect(app_info)
        client.subscribe("news", wait=True)
        emulator.send("hello", topic="news")
        assert client.next_message().text == "hello"
EOF
(cd "$dir/app" && TARVO_PUSH_EMULATOR="$emu" timeout 120 "$dir/site/bin/python" -m pytest -p no:cacheprovider -q \
  test_app.py) >"$dir/pytest.log" 2>&1 || fail "the installed fixtures did not load (pytest11)"
# A conftest.py of a source-tree setup that names the plugin too loads it once.
mkdir "$dir/app2" && cp "$dir/app/test_app.py" "$dir/app2/"
printf 'pytest_plugins = ["tarvo_push.testing"]\n' >"$dir/app2/conftest.py"
(cd "$dir/app2" && TARVO_PUSH_EMULATOR="$emu" timeout 120 "$dir/site/bin/python" -m pytest -p no:cacheprovider -q \
  test_app.py) >"$dir/pytest2.log" 2>&1 || fail "pytest_plugins beside the pytest11 entry point"
echo "ok: the wheel and the source install offline; receive.py got its pushes from both"
