"""Callbacks from the library's I/O thread: an on_* method that raises is
reported and the session goes on; close is refused inside a callback; a
client closed while messages arrive gets no callback afterwards."""

import logging
import threading

import tarvo_push
from tarvo_push import Result, TarvoError


class Failing(tarvo_push.Client):
    """Raises on the messages whose payload says so; remembers the threads
    its callbacks ran on and what close() did inside one."""

    def __init__(self):
        super().__init__()
        self.threads = set()
        self.close_inside = None

    def on_message(self, message):
        self.threads.add(threading.get_ident())
        if message.text == "close":
            try:
                self.close()
            except TarvoError as error:
                self.close_inside = error.result
        if message.text.startswith("raise"):
            raise RuntimeError(message.text)


def test_raising_callback_is_reported_and_the_session_goes_on(
        emulator, app_info, caplog):
    with Failing() as client, caplog.at_level(logging.ERROR, "tarvo_push"):
        login, _ = client.connect(app_info)
        for payload in ("raise 1", "close", "raise 2", "fine"):
            emulator.send(payload, user_id=login.user_id)
        assert [client.next_message().text for _ in range(4)] == [
            "raise 1", "close", "raise 2", "fine"]
        errors = [client.wait_for("callback_error").value for _ in range(2)]
        assert [str(error) for error in errors] == ["raise 1", "raise 2"]
        assert client.callback_errors == errors
        assert "raise 1" in caplog.text and "raise 2" in caplog.text
        assert client.close_inside == Result.IN_CALLBACK
        assert client.is_connected()
        assert client.threads and threading.get_ident() not in client.threads
        assert emulator.wait_for(lambda: len(
            emulator.device(login.user_id)["acknowledged"]) == 4)


def test_client_closed_while_messages_arrive_gets_no_more(emulator, app_info):
    busy = tarvo_push.Client()
    login, _ = busy.connect(app_info)
    witness_app = tarvo_push.AppInfo(**{**app_info.__dict__,
                                        "device_id": app_info.device_id + "w"})
    with tarvo_push.Client() as witness:
        witness_login, _ = witness.connect(witness_app)
        stop = threading.Event()

        def flood():
            for number in range(500):
                if stop.is_set():
                    return
                emulator.send(f"m{number}", user_id=login.user_id)

        sender = threading.Thread(target=flood)
        sender.start()
        try:
            for _ in range(5):
                busy.next_message()
            busy.close()
            seen = len(busy._events)
        finally:
            stop.set()
            sender.join()
        # A callback of the closed client would have come before the
        # witness gets a message sent after the close.
        emulator.send("witness", user_id=witness_login.user_id)
        assert witness.next_message().text == "witness"
        assert len(busy._events) == seen
    assert emulator.wait_for(
        lambda: not emulator.device(login.user_id)["connected"])


def test_dropped_client_is_destroyed(emulator, app_info):
    client = tarvo_push.Client()
    login, _ = client.connect(app_info)
    del client  # the session ends without close()
    assert emulator.wait_for(
        lambda: not emulator.device(login.user_id)["connected"])


class Handling(tarvo_push.Client):
    """Handles every message in on_message (returns True) except "last",
    and every answer; waiting operations still get their answers."""

    def __init__(self):
        super().__init__()
        self.handled = 0

    def on_register_device(self, result, detail, login_info):
        return True

    def on_connection_changed(self, connected, result, detail):
        return True

    def on_register_app(self, result, detail, reg_info):
        return True

    def on_subscribe(self, result, detail, topic):
        return True

    def on_message(self, message):
        if message.text == "last":
            return False
        self.handled += 1
        return True


def send_all(emulator, user_id, count):
    for number in range(count):
        emulator.send(f"m{number}", user_id=user_id)
    emulator.send("last", user_id=user_id)


def test_event_handled_by_an_override_is_not_queued(emulator, app_info):
    with Handling() as client:
        login, reg = client.connect(app_info)
        assert login.user_id and reg.reg_id
        client.subscribe("news", wait=True)
        client.subscribe("sports")  # answered in on_subscribe only
        send_all(emulator, login.user_id, 300)
        # "last" comes after every other message and is queued.
        assert client.wait_for("message").value.text == "last"
        assert client.handled == 300
        assert client.queued_events() == 0
        assert client.dropped_events == 0


def test_queue_keeps_the_newest_events_within_its_bound(emulator, app_info):
    with tarvo_push.Client(max_events=50) as client:
        login, _ = client.connect(app_info)
        send_all(emulator, login.user_id, 120)
        last = client.wait_for("message",
                               where=lambda e: e.value.text == "last")
        assert client.queued_events() == 49
        assert client.dropped_events == 121 - 50
        assert client.next_message().text == "m71"
        assert last.seq > 0
