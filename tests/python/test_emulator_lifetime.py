"""The emulator fixture outlives no pytest: when the pytest process using it
is killed (SIGKILL, or SIGTERM as `timeout` and CI send), its emulator stops,
its ports close and its folder goes away."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import tarvo_push
from tarvo_push import emulator as emulator_module
from tarvo_push.emulator import Emulator

HOLDER = textwrap.dedent("""
    import json, os, time

    def test_hold(emulator):
        info = emulator.info
        ports = [int(info["registrationHost"].rsplit(":", 1)[1]),
                 int(info["resolverHost"].rsplit(":", 1)[1]),
                 int(info["pushServerPort"]),
                 int(info["senderApi"].rsplit(":", 1)[1])]
        print("HOLDING " + json.dumps({"pid": emulator._process.pid,
                                       "dir": emulator._dir,
                                       "ports": ports}), flush=True)
        time.sleep(600)
""")


def holder_environment():
    """This process's environment with absolute paths, for a child that
    runs in another folder."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(
        os.path.abspath(tarvo_push.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [package_root, env.get("PYTHONPATH")]))
    for name in ("TARVO_PUSH_EMULATOR", "TARVO_PUSH_LIBRARY"):
        if env.get(name):
            env[name] = os.path.abspath(env[name])
    return env


def listening(port):
    with socket.socket() as probe:
        probe.settimeout(5)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def running(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_emulator_of_a_killed_pytest_stops_and_leaves_nothing(tmp_path, sig):
    (tmp_path / "conftest.py").write_text(
        'pytest_plugins = ["tarvo_push.testing"]\n')
    (tmp_path / "test_hold.py").write_text(HOLDER)
    holder = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-s",
         str(tmp_path / "test_hold.py")],
        cwd=tmp_path, env=holder_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    held = None
    try:
        lines = []
        for line in holder.stdout:
            lines.append(line)
            if line.startswith("HOLDING "):
                held = json.loads(line[len("HOLDING "):])
                break
        assert held, "".join(lines)
        assert all(listening(port) for port in held["ports"])
        assert os.path.isdir(held["dir"])

        holder.send_signal(sig)
        assert holder.wait(30) != 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (
                running(held["pid"]) or os.path.exists(held["dir"])):
            time.sleep(0.05)
        assert not running(held["pid"])
        assert not os.path.exists(held["dir"])
        assert not any(listening(port) for port in held["ports"])
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        holder.stdout.close()
        # What a failing run leaves behind is ended here, by its pid.
        if held and running(held["pid"]):
            os.kill(held["pid"], signal.SIGKILL)
        if held and os.path.isdir(held["dir"]):
            shutil.rmtree(held["dir"], ignore_errors=True)


def test_failed_start_reports_the_reason_and_leaves_no_folder(tmp_path,
                                                              monkeypatch):
    made = []
    real = tempfile.mkdtemp

    def mkdtemp(**kwargs):
        made.append(real(**kwargs))
        return made[-1]

    monkeypatch.setattr(emulator_module.tempfile, "mkdtemp", mkdtemp)
    with pytest.raises(RuntimeError, match="cannot write the state file"):
        Emulator(args=("--state", str(tmp_path / "missing" / "state.json")))
    assert len(made) == 1 and not os.path.exists(made[0])
