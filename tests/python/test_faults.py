"""Faults made by the emulator as seen from Python: the lost connection with
its result, the host's login again from its callback, and a push after it."""

import pytest

import tarvo_push
from tarvo_push import Result


class Reconnecting(tarvo_push.Client):
    """Logs in again whenever the connection is lost, from the callback (on
    the library's I/O thread), as a long-running host does."""

    def __init__(self, app, login, reg):
        super().__init__()
        self.records = (app, login, reg)

    def on_connection_changed(self, connected, result, detail):
        if not connected and result != Result.SUCCESS:
            self.login(*self.records)


@pytest.mark.parametrize("fault, result", [("kick", Result.DISCONNECTED),
                                           ("stream-error",
                                            Result.DISCONNECTED),
                                           ("close", Result.NETWORK_ERROR)])
def test_lost_connection_is_reported_and_the_host_logs_in_again(
        emulator, app_info, fault, result):
    with tarvo_push.Client() as setup:
        login, reg = setup.connect(app_info)
    with Reconnecting(app_info, login, reg) as client:
        client.connect(app_info, login, reg)
        first = emulator.device(login.user_id)["connection"]
        emulator.fault(login.user_id, fault)
        lost = client.wait_for("connection", where=lambda e: not e.value)
        assert lost.result == result
        back = client.wait_for("connection", where=lambda e: e.value)
        assert back.result == Result.SUCCESS
        assert emulator.wait_for(
            lambda: emulator.device(login.user_id)["connection"] > first)
        emulator.send("after " + fault, user_id=login.user_id)
        assert client.next_message().text == "after " + fault


def test_expired_registration_reaches_on_unregister_app(emulator, client,
                                                        app_info):
    login, _ = client.connect(app_info)
    emulator.fault(login.user_id, "registration-expired")
    event = client.wait_for("unregister_app")
    assert event.result == Result.REGISTRATION_EXPIRED
