#!/usr/bin/env python3
"""The whole road of a host that receives push messages, in Python: register
the device once and keep the login and registration records in a file only
its owner can read (mode 0600), log in with them on every later start,
subscribe to a topic, print each message, and log out on Ctrl-C (or SIGTERM,
or after --count messages).

    receive.py --state FILE [--topic TOPIC] [--count N] [--emulator INFO_FILE]

--emulator takes the hosts, ports and CA bundle from the info file of a
running tarvo-push-emulator (default: $TARVO_EMULATOR); without it the
library's built-in service hosts are used.
"""

import argparse
import dataclasses
import json
import os
import signal
import sys
import threading
from typing import Any, Dict, Optional, Tuple

import tarvo_push

APP = tarvo_push.AppInfo(app_version="1.0.0",
                         package_name="com.example.receive.python",
                         app_id="1000003", app_token="example-python-token",
                         device_id="example-python-device")


def load_state(path: str) -> Optional[Tuple[tarvo_push.LoginInfo,
                                            tarvo_push.RegInfo]]:
    """The stored records, or None when there is no state file yet. A file
    that is there but cannot be read as a state is an error: registering
    again would overwrite it."""
    try:
        with open(path) as stored:
            state: Dict[str, Any] = json.load(stored)
        return (tarvo_push.LoginInfo(**state["login"]),
                tarvo_push.RegInfo(**state["reg"]))
    except FileNotFoundError:
        return None
    except (OSError, ValueError, KeyError, TypeError) as error:
        sys.exit(f"receive.py: {path} is not a state file of this example "
                 f"({error!r}); remove it to register anew")


def save_state(path: str, login: tarvo_push.LoginInfo,
               reg: tarvo_push.RegInfo) -> None:
    """Writes a new file with mode 0600 beside the old one and renames it
    over it, so the credentials are never readable by others."""
    partial = path + ".partial"
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as out:
        os.fchmod(fd, 0o600)
        json.dump({"login": dataclasses.asdict(login),
                   "reg": dataclasses.asdict(reg)}, out)
        out.flush()
        os.fsync(fd)
    os.replace(partial, path)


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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--state", required=True,
                        help="where the login and registration records live")
    parser.add_argument("--topic", default="news")
    parser.add_argument("--count", type=int, default=0,
                        help="stop after this many messages (0: never)")
    parser.add_argument("--emulator", default=os.environ.get("TARVO_EMULATOR"),
                        help="info file of a tarvo-push-emulator")
    args = parser.parse_args()
    if args.emulator:
        point_at_emulator(args.emulator)

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    with tarvo_push.Client() as client:
        stored = load_state(args.state)
        if stored is None:
            login, reg = client.connect(APP)
            save_state(args.state, login, reg)
            print(f"device registered; records stored in {args.state}")
        else:
            login, reg = stored
            client.connect(APP, login, reg)
            print(f"using the stored records of {args.state}")
        client.subscribe(args.topic, wait=True)
        print(f"subscribed to {args.topic}; waiting for messages "
              "(Ctrl-C stops)", flush=True)
        received = 0
        while not stop.is_set():
            try:
                # Short waits, so that a signal is seen soon.
                event = client.next_event(timeout=0.2)
            except TimeoutError:
                continue
            if event.name == "connection" and not event.value:
                # A lost stream: log in again (the library waits its
                # reconnect delay).
                print(f"connection lost ({tarvo_push.result_name(event.result)})"
                      "; logging in again", flush=True)
                client.login(APP, login, reg)
            elif event.name == "message":
                message: tarvo_push.Message = event.value
                print(f"message {message.message_id} topic={message.topic} "
                      f"payload={message.text}", flush=True)
                received += 1
                if args.count and received >= args.count:
                    break
        print("stopping: logging out", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
