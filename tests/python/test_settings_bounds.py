"""Settings out of their field's range and login texts the stream cannot
carry: both refused with a clear exception, nothing changed."""

import dataclasses

import pytest

import tarvo_push
from tarvo_push import Result, TarvoError


@pytest.mark.parametrize("field, value", [
    ("keep_alive_ms", 0),
    ("keep_alive_ms", -1),
    ("keep_alive_ms", (1 << 63) - 1),
    ("login_timeout_ms", 0),
    ("write_queue_limit", 0),
    ("http_body_limit", 0),
    ("reconnect_unit_ms", 1 << 62),
    ("io_threads", 65),
    ("keep_alive_ms", 1 << 64),  # past what the C interface can take
    ("action_iv", "short"),
    ("push_server_port", "70000"),
])
def test_out_of_range_setting_is_refused(emulator, field, value):
    before = tarvo_push.settings()
    with pytest.raises(TarvoError) as raised:
        tarvo_push.apply_settings(**{field: value})
    assert raised.value.result == Result.INVALID_ARGUMENT
    assert field in str(raised.value) and repr(value) in str(raised.value)
    assert tarvo_push.settings() == before


def test_ends_of_a_range_are_taken(emulator):
    before = tarvo_push.settings()
    try:
        tarvo_push.apply_settings(keep_alive_ms=1, write_queue_limit=1 << 30)
        now = tarvo_push.settings()
        assert now["keep_alive_ms"] == 1
        assert now["write_queue_limit"] == 1 << 30
    finally:
        tarvo_push.apply_settings(keep_alive_ms=before["keep_alive_ms"],
                                  write_queue_limit=before["write_queue_limit"])


def test_login_with_a_nul_in_the_device_id_is_refused(emulator, client,
                                                      app_info):
    unfit = dataclasses.replace(app_info,
                                device_id=app_info.device_id + "\x00x")
    login = tarvo_push.LoginInfo("999999", "token", "c2VjcmV0", "pcAbcde")
    with pytest.raises(TarvoError) as raised:
        client.login(unfit, login, wait=True, timeout=60)
    assert raised.value.result == Result.BAD_RESPONSE
    assert "m_deviceId" in raised.value.detail.message
    assert not client.is_connected()
