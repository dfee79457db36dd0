"""Callbacks on the host's own loop from Python (asyncio's add_reader and
the waiting operations), the asyncio example against the emulator, and
Client.stats()."""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time
from typing import List

import tarvo_push

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                       "python", "asyncio_receive.py")


class ThreadNoting(tarvo_push.Client):
    def __init__(self) -> None:
        super().__init__()
        self.threads: List[int] = []

    def on_register_device(self, *args: object) -> None:
        self.threads.append(threading.get_ident())

    def on_connection_changed(self, *args: object) -> None:
        self.threads.append(threading.get_ident())

    def on_register_app(self, *args: object) -> None:
        self.threads.append(threading.get_ident())

    def on_subscribe(self, *args: object) -> None:
        self.threads.append(threading.get_ident())

    def on_message(self, *args: object) -> None:
        self.threads.append(threading.get_ident())


def test_events_run_every_callback_on_the_asyncio_loop(emulator, app_info):
    names: List[str] = []

    async def run() -> ThreadNoting:
        client = ThreadNoting()
        client.use_host_loop()
        client.register_device(app_info)
        async for event in client.events():
            names.append(event.name)
            # The logout ends the stream as Disconnected.
            assert event.result == 0 or event.name == "connection", event
            if event.name == "register_device":
                client.login(app_info, event.value)
            elif event.name == "connection" and event.value:
                client.register_app()
                # Answered at once, from another thread: queued all the same.
            elif event.name == "register_app" and names.count(
                    "register_app") == 1:
                await asyncio.get_running_loop().run_in_executor(
                    None, client.register_app)
            elif event.name == "register_app":
                client.subscribe("asyncio")
            elif event.name == "subscribe":
                await asyncio.get_running_loop().run_in_executor(
                    None, lambda: emulator.send("to-loop", topic="asyncio"))
            elif event.name == "message":
                assert event.value.text == "to-loop"
                client.logout()
            elif event.name == "connection":
                break
        client.close()
        return client

    loop_thread = threading.get_ident()
    client = asyncio.run(run())
    assert names == ["register_device", "connection", "register_app",
                     "register_app", "subscribe", "message", "connection"]
    assert len(client.threads) == 7
    assert set(client.threads) == {loop_thread}


def test_waiting_operations_dispatch_on_their_own_thread(client, app_info):
    noting = ThreadNoting()
    try:
        noting.use_host_loop()
        assert noting.use_host_loop() == noting.use_host_loop()
        noting.connect(app_info)
        noting.subscribe("waiting", wait=True)
        assert len(noting.threads) == 4
        assert set(noting.threads) == {threading.get_ident()}
    finally:
        noting.logout(wait=True)
        noting.close()


def test_stats_count_attempts_traffic_and_losses(emulator, client, app_info):
    before = client.stats()
    assert (before.attempts, before.logins, before.messages_in) == (0, 0, 0)
    assert before.last_ping_round_trip_us == -1
    assert set(before.losses) >= {"logout", "kick", "network error"}
    login, _ = client.connect(app_info)
    emulator.send("counted", user_id=login.user_id)
    client.next_message()
    client.logout(wait=True)
    stats = client.stats()
    assert (stats.attempts, stats.logins) == (1, 1)
    # The registration result and the message; the registration and the
    # acknowledgement.
    assert stats.messages_in == 2
    assert stats.messages_out == 2
    assert stats.bytes_in > 0 and stats.bytes_out > 0
    assert stats.losses["logout"] == 1
    assert sum(stats.losses.values()) == 1
    assert (stats.duplicates_dropped, stats.queued_actions) == (0, 0)
    assert stats.current_delay_ms == 0


def test_asyncio_example_gets_pushes_on_its_loop(emulator, tmp_path):
    info = tmp_path / "info.json"
    info.write_text(json.dumps(emulator.info))
    with open(tmp_path / "example.log", "wb") as log:
        process = subprocess.Popen(
            [sys.executable, EXAMPLE, "--topic", "async-example", "--count",
             "2", "--emulator", str(info)], stdout=log,
            stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while b"waiting for messages" not in (tmp_path /
                                              "example.log").read_bytes():
            assert process.poll() is None, (tmp_path / "example.log").read_text()
            assert time.monotonic() < deadline, "the example never got ready"
            time.sleep(0.05)
        for n in (1, 2):
            emulator.send(f"async-{n}", topic="async-example")
        assert process.wait(timeout=60) == 0, (tmp_path /
                                              "example.log").read_text()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    output = (tmp_path / "example.log").read_text()
    assert "payload=async-1" in output and "payload=async-2" in output
    assert "callback thread: OTHER" not in output
    # register_device, connection, register_app, subscribe, two messages,
    # the logout's connection.
    assert output.count("callback thread: loop") == 7
    assert " 0 of them off the loop's thread" in output


def test_close_inside_events_ends_the_iteration(emulator, app_info):
    async def run() -> List[str]:
        client = tarvo_push.Client()
        names: List[str] = []
        client.register_device(app_info)
        async for event in client.events():
            names.append(event.name)
            client.close()
        # The watch is gone with the client; the loop goes on.
        await asyncio.sleep(0)
        return names

    assert asyncio.run(run()) == ["register_device"]
