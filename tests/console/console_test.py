#!/usr/bin/env python3
"""The emulator's web console in headless Chromium, driven over the DevTools
protocol on a pipe (standard library only): a listening device shows in the
page, a push sent from the form is acknowledged there and received by
`tarvo-push listen`, and texts from devices stay text. Saves a screenshot.

usage: console_test.py EMULATOR CLI SCREENSHOT.png
Exits 77 (skipped) when no Chromium is found (TARVO_CHROMIUM or PATH)."""

import base64
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
# A topic that would be markup if the page inserted texts as HTML.
XSS_TOPIC = '<img id="xss" src="x">'


def find_chromium():
    named = os.environ.get("TARVO_CHROMIUM")
    if named:
        return named if shutil.which(named) else None
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def wait_until(what, check, seconds=30.0):
    """Polls check() until it returns a true value; fails naming `what`."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (seconds, what))
        time.sleep(0.1)


class Browser:
    """Chromium with --remote-debugging-pipe: commands on fd 3, replies on
    fd 4, each message JSON ended by a NUL byte."""

    def __init__(self, chromium, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def child_fds():
            # Copied high first, so that dup2 never finds a source on 3 or 4.
            a, b = os.dup(to_child_r), os.dup(from_child_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1280,1000"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        self.process = subprocess.Popen([chromium] + flags + ["about:blank"], preexec_fn=child_fds,
                                        close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, seconds=30.0):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + seconds
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise AssertionError("%s failed: %s" % (method, reply["error"]))
                    return reply.get("result", {})
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no answer to %s within %.0f s" % (method, seconds))
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 65536)
                if not chunk:
                    raise AssertionError("Chromium ended while waiting for %s" % method)
                self.buffer += chunk

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable")
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("the page threw: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        try:
            self.session = None
            self.call("Browser.close", seconds=10)
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()


def start(processes, args, **kwargs):
    process = subprocess.Popen(args, **kwargs)
    processes.append(process)
    return process


def main():
    emulator, cli, screenshot = sys.argv[1:4]
    chromium = find_chromium()
    if not chromium:
        print("skipped: no chromium (install it with scripts/deps.sh --browser or name it in TARVO_CHROMIUM)")
        return SKIP
    work = tempfile.mkdtemp(prefix="tarvo-console-")
    processes = []
    browser = None
    env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    try:
        info = os.path.join(work, "info.json")
        start(processes, [emulator, "--info-file", info, "--event-log", os.path.join(work, "events.jsonl")],
              stderr=open(os.path.join(work, "emulator.log"), "wb"))
        wait_until("the emulator's info file", lambda: os.path.exists(info) and os.path.getsize(info) > 0)
        with open(info) as f:
            api = json.load(f)["senderApi"]

        login = os.path.join(work, "login.json")
        subprocess.run([cli, "register", "--emulator", info, "--device-id", "console-device", "--output", login],
                       check=True, timeout=60, env=env, stderr=subprocess.DEVNULL)
        with open(login) as f:
            user = json.load(f)["userId"]
        messages = open(os.path.join(work, "messages.jsonl"), "w+")
        start(processes, [cli, "listen", "--emulator", info, "--login", login, "--topic", "news", "--topic", XSS_TOPIC,
                          "--alias", "alice", "--json-status"], stdout=messages, env=env,
                       stderr=open(os.path.join(work, "listen.log"), "wb"))

        def listen_lines():
            messages.seek(0)
            return [json.loads(line) for line in messages.read().splitlines() if line.strip()]

        wait_until("listen to be ready", lambda: any(l.get("status") == "ready" for l in listen_lines()))

        browser = Browser(chromium, os.path.join(work, "profile"))
        browser.open(api + "/")
        row = "document.querySelector('tr[data-user-id=\"%s\"]')" % user
        wait_until("the device's row, connected and registered", lambda: browser.evaluate(
            "(() => { const r = %s; return !!r && r.querySelector('.connected').textContent === 'yes' && "
            "r.querySelector('.reg-id').textContent !== '' && "
            "r.querySelector('.aliases').textContent !== ''; })()" % row))
        topics = browser.evaluate("%s.querySelector('.topics').textContent" % row)
        assert topics == "news, " + XSS_TOPIC, "the topics are shown as %r" % topics
        assert browser.evaluate("document.getElementById('xss') === null"), "a device's topic became markup"

        # The form, filled and sent as a user would.
        browser.evaluate("%s.querySelector('.user-id').click()" % row)
        assert browser.evaluate("document.getElementById('target-value').value") == user
        browser.evaluate("document.getElementById('payload').value = 'hello from the page'; "
                         "document.getElementById('category').value = 'console'; "
                         "document.getElementById('send-button').click()")
        message_id = wait_until("the page to show the message id", lambda: browser.evaluate(
            "document.getElementById('send-result').dataset.messageId || ''"))
        wait_until("the page to show %s acknowledged" % message_id, lambda: message_id in browser.evaluate(
            "%s.querySelector('.acknowledged').textContent" % row).split(", "))
        wait_until("the acknowledgement in the page's event log", lambda: browser.evaluate(
            "[...document.querySelectorAll('#events li[data-event=\"message.acked\"]')]"
            ".some(li => li.textContent.includes('%s'))" % message_id))

        wait_until("listen to print the message", lambda: any("messageId" in l for l in listen_lines()))
        received = [l for l in listen_lines() if "messageId" in l]
        assert len(received) == 1, "listen received %r" % received
        assert received[0]["messageId"] == message_id and received[0]["payload"] == "hello from the page" \
            and received[0]["category"] == "console", "listen received %r" % received[0]

        # A refused request shows the API's own error text.
        browser.evaluate("document.getElementById('target-kind').value = 'regId'; "
                         "document.getElementById('target-value').value = 'no-such-reg'; "
                         "document.getElementById('send-button').click()")
        wait_until("the API's refusal in the page", lambda: "no device has regId 'no-such-reg'" in browser.evaluate(
            "document.getElementById('send-result').textContent"))
        browser.evaluate("document.getElementById('target-kind').value = 'userId'; "
                         "document.getElementById('target-value').value = '%s'; "
                         "document.getElementById('send-result').textContent = ''" % user)
        browser.screenshot(screenshot)
        print("ok: the console showed device %s, sent %s, saw it acknowledged; screenshot %s"
              % (user, message_id, screenshot))
        return 0
    except Exception as e:
        print("FAIL: %s" % e)
        for name in ("emulator.log", "listen.log", "messages.jsonl"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                print("--- %s\n%s" % (name, open(path, errors="replace").read()))
        return 1
    finally:
        if browser:
            browser.close()
        for process in processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
