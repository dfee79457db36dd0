"""The connection state and reconnect_now from Python, and the range of the
jitter setting."""

import pytest

import tarvo_push
from tarvo_push import Result


def test_state_after_a_kick_and_reconnect_now(emulator, client, app_info):
    assert client.connection_state().state == "idle"
    login, reg = client.connect(app_info)
    online = client.connection_state()
    assert (online.state, online.next_attempt_ms) == ("online", -1)
    emulator.fault(login.user_id, "kick")
    lost = client.wait_for("connection", where=lambda e: not e.value)
    assert lost.result == Result.DISCONNECTED
    waiting = client.connection_state()
    assert waiting.state == "waiting"
    assert waiting.last_loss == "stream error (conflict)"
    # The first step of the delay, in the fixture's 20 ms units.
    assert waiting.next_attempt_ms == 10 * 20
    client.reconnect_now()
    assert client.connection_state().next_attempt_ms == 0
    client.login(app_info, login, reg, wait=True)
    assert client.connection_state().state == "online"


def test_jitter_setting_keeps_its_range():
    before = tarvo_push.settings()["reconnect_jitter_percent"]
    assert before == 0
    with pytest.raises(tarvo_push.TarvoError):
        tarvo_push.apply_settings(reconnect_jitter_percent=101)
    assert tarvo_push.settings()["reconnect_jitter_percent"] == before
