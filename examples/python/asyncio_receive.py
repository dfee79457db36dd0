#!/usr/bin/env python3
"""Push messages on an asyncio loop: the client's callbacks run on the
loop's own thread, never on the library's I/O thread, so the host's state
needs no lock. `async for event in client.events()` switches the client to
the host's loop and watches its descriptor with loop.add_reader; each step
(register the device, log in, register the application, subscribe) starts
when the event of the one before arrives. Every callback checks the thread
it runs on and the example prints "callback thread: loop" (or "OTHER").

    asyncio_receive.py [--topic TOPIC] [--count N] [--emulator INFO_FILE]

It logs out after --count messages (default: never) or on Ctrl-C / SIGTERM.
--emulator takes the hosts, ports and CA bundle from the info file of a
running tarvo-push-emulator (default: $TARVO_EMULATOR).
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import threading
from typing import Any, Dict, Optional

import tarvo_push

APP = tarvo_push.AppInfo(app_version="1.0.0",
                         package_name="com.example.asyncio",
                         app_id="1000003", app_token="example-asyncio-token",
                         device_id="example-asyncio-device")


class LoopClient(tarvo_push.Client):
    """Notes the thread of every callback."""

    def __init__(self) -> None:
        super().__init__()
        self.loop_thread = threading.get_ident()
        self.callbacks = 0
        self.elsewhere = 0

    def _note(self, name: str) -> None:
        here = threading.get_ident() == self.loop_thread
        self.callbacks += 1
        self.elsewhere += 0 if here else 1
        print(f"{name}: callback thread: {'loop' if here else 'OTHER'}",
              flush=True)

    def on_register_device(self, result: int, detail: tarvo_push.ErrorDetail,
                           login_info: tarvo_push.LoginInfo) -> None:
        self._note("register_device")

    def on_connection_changed(self, connected: bool, result: int,
                              detail: tarvo_push.ErrorDetail) -> None:
        self._note("connection")

    def on_register_app(self, result: int, detail: tarvo_push.ErrorDetail,
                        reg_info: tarvo_push.RegInfo) -> None:
        self._note("register_app")

    def on_subscribe(self, result: int, detail: tarvo_push.ErrorDetail,
                     topic: str) -> None:
        self._note("subscribe")

    def on_message(self, message: tarvo_push.Message) -> None:
        self._note("message")


def point_at_emulator(info_file: str) -> None:
    with open(info_file) as info_text:
        info: Dict[str, Any] = json.load(info_text)
    for name in ("NO_PROXY", "no_proxy"):
        os.environ[name] = "127.0.0.1,localhost"
    tarvo_push.apply_settings(registration_host=info["registrationHost"],
                              ca_bundle=info["caBundle"],
                              resolver_host=info["resolverHost"],
                              push_server_host=info["pushServerHost"],
                              push_server_port=info["pushServerPort"])


async def receive(topic: str, count: int) -> int:
    loop = asyncio.get_running_loop()
    client = LoopClient()
    stopping = False
    login: Optional[tarvo_push.LoginInfo] = None

    def stop() -> None:
        nonlocal stopping
        if not stopping:
            stopping = True
            print("stopping: logging out", flush=True)
            client.logout()

    loop.add_signal_handler(signal.SIGINT, stop)
    loop.add_signal_handler(signal.SIGTERM, stop)
    received = 0
    failed = False
    try:
        # Switched before the first operation: every answer queues.
        client.use_host_loop()
        client.register_device(APP)
        async for event in client.events():
            if event.name == "callback_error":
                failed = True
                break
            if event.result != 0 and not (event.name == "connection"
                                          and stopping):
                print(f"{event.name} failed: "
                      f"{tarvo_push.result_name(event.result)}", flush=True)
                failed = True
                break
            if event.name == "register_device":
                login = event.value
                client.login(APP, event.value)
            elif event.name == "connection" and event.value:
                print("logged in", flush=True)
                client.register_app()
            elif event.name == "connection":
                break  # the end of the logout
            elif event.name == "register_app":
                client.subscribe(topic)
            elif event.name == "subscribe":
                print(f"subscribed to {topic}; waiting for messages",
                      flush=True)
            elif event.name == "message":
                message: tarvo_push.Message = event.value
                print(f"message topic={message.topic} "
                      f"payload={message.text}", flush=True)
                received += 1
                if count and received >= count:
                    stop()
    finally:
        client.close()
    print(f"{client.callbacks} callbacks, {client.elsewhere} of them off the "
          f"loop's thread (user {login.user_id if login else '-'})",
          flush=True)
    return 1 if failed or client.elsewhere else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--topic", default="news")
    parser.add_argument("--count", type=int, default=0,
                        help="stop after this many messages (0: never)")
    parser.add_argument("--emulator", default=os.environ.get("TARVO_EMULATOR"),
                        help="info file of a tarvo-push-emulator")
    args = parser.parse_args()
    if args.emulator:
        point_at_emulator(args.emulator)
    return asyncio.run(receive(args.topic, args.count))


if __name__ == "__main__":
    sys.exit(main())
