"""Emulator: a tarvo-push-emulator process on free loopback ports, the
library's settings pointed at it, and its sender API (messages, devices,
faults) over urllib."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

from .settings import apply_settings

# Loopback requests never go through a proxy the environment names.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class EmulatorError(Exception):
    """A refused sender API request: `status` and the reply's `error` text."""

    def __init__(self, status: int, error: str):
        self.status = status
        self.error = error
        super().__init__(f"HTTP {status}: {error}")


class Emulator:
    """Starts tarvo-push-emulator (TARVO_PUSH_EMULATOR, else the one on
    PATH) with --info-file on free ports; stop() or leaving the with block
    ends it. configure() points the library at it. The library keeps the
    push server list it fetched for the life of the process, so one process
    uses one emulator (a pytest session fixture).

    The emulator outlives no process that started it: it reads a pipe from
    this process as its standard input (--exit-with-stdin) and stops when
    the pipe ends, which the kernel does when this process exits however it
    ends (SIGKILL included, and whichever of its threads started it); it
    then removes its temporary folder itself (--owned-dir)."""

    def __init__(self, executable: Optional[str] = None,
                 args: Sequence[str] = (),
                 start_timeout: float = 30.0) -> None:
        self.executable: Optional[str] = (executable or os.environ.get("TARVO_PUSH_EMULATOR")
                           or shutil.which("tarvo-push-emulator"))
        if not self.executable:
            raise FileNotFoundError("tarvo-push-emulator not found: set "
                                    "TARVO_PUSH_EMULATOR or put it on PATH")
        self._dir = tempfile.mkdtemp(prefix="tarvo-emulator-")
        self.log_path = os.path.join(self._dir, "emulator.log")
        self.event_log_path = os.path.join(self._dir, "events.jsonl")
        info_path = os.path.join(self._dir, "info.json")
        with open(self.log_path, "wb") as log:
            # The pipe's write end stays here only (not inherited by other
            # children): its end is this process's end.
            self._process = subprocess.Popen(
                [self.executable, "--info-file", info_path, "--event-log",
                 self.event_log_path, "--exit-with-stdin", "--owned-dir",
                 self._dir, *args],
                stdin=subprocess.PIPE, stdout=log, stderr=log)
        try:
            self.info: Dict[str, Any] = self._read_info(info_path,
                                                        start_timeout)
        except BaseException:
            self.stop()
            raise
        self.api: str = self.info["senderApi"]

    def _read_info(self, path: str, timeout: float) -> Dict[str, Any]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise RuntimeError(f"tarvo-push-emulator exited with "
                                   f"{self._process.returncode}: "
                                   f"{self.log()}")
            if os.path.exists(path):  # written whole, by rename
                with open(path) as info:
                    loaded: Dict[str, Any] = json.load(info)
                    return loaded
            time.sleep(0.05)
        raise TimeoutError(f"no info file from tarvo-push-emulator within "
                           f"{timeout} s")

    def stop(self) -> None:
        """Ends the process (SIGTERM, then SIGKILL after 10 s); idempotent."""
        if self._process.stdin and not self._process.stdin.closed:
            self._process.stdin.close()
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> "Emulator":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def log(self) -> str:
        """What the emulator wrote on standard error so far."""
        try:
            with open(self.log_path, errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def events(self) -> List[Dict[str, Any]]:
        """The event log so far, one dict per event."""
        try:
            with open(self.event_log_path) as log:
                return [json.loads(line) for line in log if line.strip()]
        except OSError:
            return []

    # --- the library's side ---------------------------------------------
    def settings(self) -> Dict[str, Any]:
        """The settings fields that point the library at this emulator."""
        return {"registration_host": self.info["registrationHost"],
                "ca_bundle": self.info["caBundle"],
                "resolver_host": self.info["resolverHost"],
                "push_server_host": self.info["pushServerHost"],
                "push_server_port": self.info["pushServerPort"]}

    def configure(self, **overrides: Union[str, int]) -> None:
        """Applies settings() and `overrides` (e.g. reconnect_unit_ms=20) to
        the library; call it before creating clients."""
        for name in ("NO_PROXY", "no_proxy"):
            os.environ[name] = "127.0.0.1,localhost"  # read by libcurl
        apply_settings(**{**self.settings(), **overrides})

    # --- the sender API -------------------------------------------------
    def request(self, method: str, path: str,
                body: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        """One sender API call; the reply as JSON, EmulatorError when
        refused."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            self.api + path, data=data, method=method,
            headers={"Content-Type": "application/json"})
        try:
            with _opener.open(request, timeout=30) as reply:
                answer: Dict[str, Any] = json.load(reply)
                return answer
        except urllib.error.HTTPError as error:
            try:
                text = str(json.load(error).get("error", ""))
            except ValueError:
                text = ""
            raise EmulatorError(error.code, text) from None

    def send(self, payload: Union[bytes, str], *,
             user_id: Optional[str] = None, reg_id: Optional[str] = None,
             topic: Optional[str] = None, alias: Optional[str] = None,
             category: Optional[str] = None,
             notify_type: Optional[int] = None,
             pass_through: Optional[int] = None,
             need_ack: Optional[bool] = None) -> Dict[str, Any]:
        """Sends one message to exactly one of user_id, reg_id, topic or
        alias; the reply ({"messageId", "deliveredTo"}). A str payload is
        sent as UTF-8 text, bytes as they are (any bytes)."""
        body: Dict[str, Any] = (
            {"payloadBase64": base64.b64encode(payload).decode("ascii")}
            if isinstance(payload, bytes) else {"payload": payload})
        for key, value in (("userId", user_id), ("regId", reg_id),
                           ("topic", topic), ("alias", alias),
                           ("category", category),
                           ("notifyType", notify_type),
                           ("passThrough", pass_through),
                           ("needAck", need_ack)):
            if value is not None:
                body[key] = value
        reply: Dict[str, Any] = self.request("POST", "/v1/messages", body)
        return reply

    def devices(self) -> List[Dict[str, Any]]:
        found: List[Dict[str, Any]] = self.request("GET", "/v1/devices")["devices"]
        return found

    def device(self, user_id: str) -> Dict[str, Any]:
        return self.request("GET", f"/v1/devices/{user_id}")

    def fault(self, user_id: str, fault: str) -> Dict[str, Any]:
        """Makes the device's newest connection misbehave now: stream-error,
        kick, multi-login, close, close-mid-stanza, garbage,
        registration-expired, freeze or silent-pings."""
        return self.request("POST", f"/v1/devices/{user_id}/faults",
                            {"fault": fault})

    def wait_for(self, predicate: Callable[[], bool],
                 timeout: float = 30.0) -> bool:
        """Polls `predicate` (e.g. over device()) until it holds; False after
        `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)
