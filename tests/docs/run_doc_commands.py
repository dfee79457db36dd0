#!/usr/bin/env python3
"""Runs the shell blocks of README.md, docs/CLI.md and docs/EMULATOR.md as
written, from the top of a fresh copy of the source tree, in the order a
reader meets them, each guide in one shell of its own.

Every code block of the guides is listed in BLOCKS below by its file and
first line, with what the test does with it:
  run         run as written; the block's last command must exit 0 (or
              `status`), and its output must match `expect`
  background  started as written and left running (an emulator, a listener);
              `ready` is a shell condition that must hold within 60 s
  standin     a command that builds the tree: the build tree of this CTest
              run stands in for it, and `instead` (the block's own lines that
              need no new build) runs as written
  skip        not run, with the reason printed (root, the network, a build of
              its own, a template)
  code        not a command (C, C++, CMake, Python, JSON, a synopsis)
A block the table does not list, or an entry that matches no block, fails
the test: a new command in a guide is classified here before it ships.
`after` commands (what the prose around a block says to do next, e.g. send a
push) run after the block, and `check` conditions must then hold within 60 s.

Each guide runs in namespaces of its own when the kernel allows them (a
private /tmp, loopback-only network, a process namespace that ends every
process the commands left running); otherwise on the machine's /tmp and
loopback, with the background processes stopped by process group.
  run_doc_commands.py SOURCE_DIR BUILD_DIR WORK_DIR
"""
import os
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doc_blocks import blocks  # noqa: E402

WAIT = 60  # seconds a ready or check condition may take on a loaded machine
EMU_READY = "[ -s /tmp/emu.json ]"

BLOCKS = [
    # README.md
    dict(file="README.md", first="scripts/demo.sh", kind="standin",
         reason="configures and builds build/ (this run's build tree), then runs the demo",
         instead="build/tools/cli/tarvo-push demo", expect="ok"),
    dict(file="README.md", first="scripts/test.sh", kind="skip",
         reason="builds and runs this whole suite, this test included"),
    dict(file="README.md", first='export PATH="$PWD/build/tools/cli', kind="run",
         expect=r"^tarvo-push [0-9]+\.[0-9]+\.[0-9]+$"),
    dict(file="README.md", first="tarvo-push-emulator --info-file /tmp/emu.json", kind="background",
         ready=EMU_READY),
    dict(file="README.md", first="umask 077", kind="background", ready="grep -q '] ready$' {log}"),
    dict(file="README.md", first="tarvo-push send     --emulator /tmp/emu.json --topic news --payload hello",
         kind="run", expect='"deliveredTo":\\["',
         check=["grep -q '\"payload\":\"hello\"' {log:README.md:umask 077}"]),
    dict(file="README.md", first="cmake -S . -B build -DCMAKE_BUILD_TYPE=Release", kind="standin",
         reason="configures and builds build/ as Release (this run's build tree stands in); the install "
         "into /opt/tarvo needs root",
         instead='cmake --install build --strip --prefix "$HOME/.local"  # as yourself'),
    dict(file="README.md", first="cmake -S . -B build-lib -DCMAKE_BUILD_TYPE=Release", kind="skip",
         reason="a second build of the library from nothing (many minutes on two cores)",
         check=["grep -q 'option(TARVO_BUILD_" + x + " ' {source}/CMakeLists.txt"
                for x in ("TESTS", "TOOLS", "EXAMPLES")]),
    dict(file="README.md", first="cmake --build build --target doc", kind="run"),
    dict(file="README.md", first="scripts/deps.sh --package", kind="skip",
         reason="installs Debian packages (root, the network); Packaging.DebianPackages runs cpack -G DEB"),
    dict(file="README.md", first="find_package(TarvoPush 1 REQUIRED)", kind="code"),
    dict(file="README.md", first='export PKG_CONFIG_PATH="$(dirname', kind="run", expect="^exit status 1$"),
    dict(file="README.md", first='f() { sed -n "s/.*\\"$1\\":\\"\\([^\\"]*\\)\\".*/\\1/p" /tmp/emu.json; }',
         nth=1, kind="background", ready="grep -q 'subscribed' {log}",
         after=["tarvo-push send --emulator /tmp/emu.json --topic news --payload hi"],
         check=["grep -q 'topic=news.*hi' {log}"]),
    dict(file="README.md", first="tarvo_client* client = tarvo_client_create();", kind="code"),
    dict(file="README.md", first='f() { sed -n "s/.*\\"$1\\":\\"\\([^\\"]*\\)\\".*/\\1/p" /tmp/emu.json; }',
         nth=2, kind="background", before=["cmake --build build --target tarvo_example_c_host"],
         ready="grep -q 'subscribed' {log}",
         after=["tarvo-push send --emulator /tmp/emu.json --topic news --payload hi"],
         check=["grep -q 'topic=news.*hi' {log}"]),
    dict(file="README.md", first="/usr/bin/python3 -m pip wheel --no-build-isolation", kind="run"),
    # The other way: a new environment, not one on top of the first.
    dict(file="README.md", first="/usr/bin/python3 -m venv --system-site-packages venv", kind="run",
         before=["rm -rf venv"]),
    dict(file="README.md", first="venv/bin/python examples/python/receive.py", kind="background",
         before=["export TARVO_PUSH_LIBRARY=$PWD/build/src/libtarvo_push.so"],
         ready="grep -q 'subscribed' {log}",
         after=["tarvo-push send --emulator /tmp/emu.json --topic news --payload hi"],
         check=["grep -q 'topic=news.*hi' {log}"]),
    dict(file="README.md", first="import tarvo_push", kind="code", write="test_app.py"),
    dict(file="README.md", first="PYTHONPATH=$PWD/python TARVO_PUSH_LIBRARY", kind="run",
         before=["printf 'pytest_plugins = [\"tarvo_push.testing\"]\\n' > conftest.py"], expect="1 passed"),
    dict(file="README.md", first="scripts/test-windows.sh", kind="skip",
         reason="installs MinGW-w64 and Wine (root, the network) and makes a Windows build of its own"),
    # docs/CLI.md
    dict(file="docs/CLI.md", first="tarvo-push demo", kind="code"),
    dict(file="docs/CLI.md", first='{"userId":"1000001"', kind="code"),
    dict(file="docs/CLI.md", first='{"alias":"","category":""', kind="code"),
    dict(file="docs/CLI.md", first="tarvo-push-emulator --info-file /tmp/emu.json --event-log", kind="run",
         before=['export PATH="$PWD/build/tools/cli:$PWD/build/tools/emulator:$PATH"'],
         expect='"deliveredTo":\\["1000001"\\]', check=["grep -q '\"payload\":\"hi alice\"' {log}",
                                                    "grep -q '\"payload\":\"hello\"' {log}"]),
    # docs/EMULATOR.md
    dict(file="docs/EMULATOR.md", first="tarvo-push-emulator --info-file /tmp/emu.json", kind="background",
         before=['export PATH="$PWD/build/tools/cli:$PWD/build/tools/emulator:$PATH"'], ready=EMU_READY),
    dict(file="docs/EMULATOR.md", first="tarvo::PushSettings s;", kind="code"),
    dict(file="docs/EMULATOR.md", first="mkdir -p ~/.local/state",
         kind="background", ready="grep -q 'sender API' {log}"),
    dict(file="docs/EMULATOR.md", first="{", kind="code"),
    dict(file="docs/EMULATOR.md", first='{"status":"ok"}', kind="code"),
    dict(file="docs/EMULATOR.md", first='{"messageId":"msg7"', kind="code"),
    dict(file="docs/EMULATOR.md", first="curl -s -X POST http://127.0.0.1:PORT/v1/messages", kind="skip",
         reason="a template: PORT is the sender API's port of the info file"),
    dict(file="docs/EMULATOR.md", first='{"events":[', kind="code"),
    dict(file="docs/EMULATOR.md", first='{"faults":[', kind="code"),
    dict(file="docs/EMULATOR.md", first='{"devices":[', kind="code"),
]
GUIDES = ["README.md", "docs/CLI.md", "docs/EMULATOR.md"]


def classify(source):
    """(guide, [(line, text, entry)]) for each guide; fails on a block the
    table does not list and on an entry that matches no block."""
    problems = []
    used = set()
    result = []
    for guide in GUIDES:
        seen = {}
        listed = []
        for line, text in blocks(os.path.join(source, guide)):
            first = text.split("\n", 1)[0].strip()
            matches = [i for i, e in enumerate(BLOCKS) if e["file"] == guide and first.startswith(e["first"])]
            seen[first] = seen.get(first, 0) + 1
            matches = [i for i in matches if BLOCKS[i].get("nth", seen[first]) == seen[first]]
            if len(matches) > 1:  # the longest first line listed wins ("{" against '{"status"')
                longest = max(len(BLOCKS[i]["first"]) for i in matches)
                matches = [i for i in matches if len(BLOCKS[i]["first"]) == longest]
            if len(matches) != 1:
                problems.append(f"{guide}:{line}: {'no' if not matches else 'more than one'} entry of "
                                f"tests/docs/run_doc_commands.py lists the block '{first}'")
                continue
            used.add(matches[0])
            listed.append((line, text, BLOCKS[matches[0]]))
        result.append((guide, listed))
    for i, e in enumerate(BLOCKS):
        if i not in used:
            problems.append(f"{e['file']}: no block starts with '{e['first']}' (a stale entry)")
    return result, problems


def wait_for(condition, what, log):
    return (f"for _ in $(seq {WAIT * 10}); do {condition} && break; sleep 0.1; done\n"
            f"{condition} || {{ fail {shlex.quote(what)}; tail -20 {shlex.quote(log)}; }}\n")


def script(guide, listed, tree, logs, source):
    """The bash script that runs one guide's blocks in order."""
    out = ["set -u", "set -m", f"cd {shlex.quote(tree)}", "failures=0",
           'fail() { echo "FAIL: $1"; failures=$((failures + 1)); }',
           # Every process the blocks left running: each background job (a
           # background block, or what a block put in the background itself)
           # by its process group, and anything else of this script's session
           # (outside namespaces it runs as a session leader).
           'stop() { { for p in $(jobs -p); do kill -TERM -- "-$p"; done;',
           '  for p in $(ps -o pid= -s $$); do [ "$p" -ne $$ ] && kill -TERM "$p"; done; wait; } 2>/dev/null; }',
           "trap stop EXIT"]
    logname = {}
    for line, text, e in listed:
        tag = f"{guide}:{line}"
        log = os.path.join(logs, tag.replace("/", "_").replace(":", "-") + ".log")
        logname[f"{guide}:{e['first']}"] = log
        first = text.split("\n", 1)[0].strip()

        def fill(s):
            for key, value in logname.items():
                s = s.replace("{log:" + key + "}", value)
            return s.replace("{log}", log).replace("{source}", source)

        kind = e["kind"]
        if kind == "code":
            if e.get("write"):
                out.append(f"cat > {shlex.quote(e['write'])} <<'TARVO_DOC_BLOCK'\n{text}\nTARVO_DOC_BLOCK")
                out.append(f"echo {shlex.quote(f'written  {tag} as ' + e['write'])}")
            continue
        if kind == "skip":
            out.append(f"echo {shlex.quote(f'SKIPPED  {tag} ({first}): ' + e['reason'])}")
            for c in e.get("check", []):
                out.append(f"{fill(c)} || fail {shlex.quote(f'{tag}: ' + c)}")
            continue
        body = text
        if kind == "standin":
            out.append(f"echo {shlex.quote(f'STANDIN  {tag} ({first}): ' + e['reason'])}")
            body = e["instead"]
        for c in e.get("before", []):
            out.append(f"{c} >>{shlex.quote(log)}.before 2>&1 || fail {shlex.quote(f'{tag}: first ' + c)}")
        if kind == "background":
            out.append(f"echo {shlex.quote(f'started  {tag} ({first})')}")
            out.append(f"{{\n{body}\n}} >{shlex.quote(log)} 2>&1 </dev/null &")
            out.append(wait_for(fill(e["ready"]), f"{tag}: not ready ({e['ready']})", log))
        else:
            out.append(f"echo {shlex.quote(f'run      {tag} ({first})')}")
            out.append(f"{{\n{body}\n}} >{shlex.quote(log)} 2>&1 </dev/null")
            status = e.get("status", 0)
            out.append(f"rc=$?; [ $rc -eq {status} ] || {{ fail \"{tag}: exit status $rc, not {status}\"; "
                       f"tail -20 {shlex.quote(log)}; }}")
            if e.get("expect"):
                out.append(f"grep -Eq {shlex.quote(e['expect'])} {shlex.quote(log)} || "
                           f"{{ fail {shlex.quote(f'{tag}: no line matches ' + e['expect'])}; "
                           f"tail -20 {shlex.quote(log)}; }}")
        for c in e.get("after", []):
            out.append(f"{c} >>{shlex.quote(log)}.after 2>&1 || fail {shlex.quote(f'{tag}: then ' + c)}")
        for c in e.get("check", []):
            out.append(wait_for(fill(c), f"{tag}: {c}", log))
    out.append("stop; trap - EXIT")
    out.append('exit $((failures > 0))')
    return "\n".join(out) + "\n"


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-rmnpf", "--mount-proc", "sh", "-c",
                               "ip link set lo up && mount -t tmpfs tmpfs /tmp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def main():
    source, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
    listed, problems = classify(source)
    if problems:
        print("\n".join("FAIL: " + p for p in problems))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    tree = os.path.join(work, "tree")
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    # A fresh copy of the tree as a clone has it: no build trees, no caches.
    shutil.copytree(source, tree, symlinks=True, ignore=lambda d, names: [
        n for n in names if (d == source and (n.startswith("build") or n in (".git", "venv", "dist")))
        or n in ("__pycache__", ".mypy_cache", ".pytest_cache")])
    os.symlink(build, os.path.join(tree, "build"))
    # The guides are written for a fresh Debian machine: its python3 (with
    # the packages of scripts/deps.sh) is the one a reader gets.
    env = dict(os.environ, HOME=os.path.join(work, "home"), PYTHONDONTWRITEBYTECODE="1",
               PATH="/usr/bin:" + os.environ.get("PATH", ""))
    for name in ("TARVO_PUSH_LIBRARY", "TARVO_PUSH_EMULATOR", "PYTHONPATH", "PKG_CONFIG_PATH"):
        env.pop(name, None)
    os.makedirs(env["HOME"])
    isolated = namespaces_work()
    if not isolated:
        print("note: no private namespaces here: the guides run on this machine's /tmp and loopback")
    failed = False
    for guide, entries in listed:
        path = os.path.join(work, guide.replace("/", "_") + ".sh")
        with open(path, "w") as f:
            f.write(script(guide, entries, tree, logs, source))
        if isolated:
            command = ["unshare", "-rmnpf", "--mount-proc", "bash", "-c",
                       'ip link set lo up && mount -t tmpfs tmpfs /tmp && exec bash "$0"', path]
        else:
            command = ["setsid", "--wait", "bash", path]
        print(f"== {guide}", flush=True)
        if subprocess.run(command, env=env, cwd=tree).returncode != 0:
            failed = True
    print("FAILED" if failed else "ok: every command of the guides ran as written or is listed as skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
