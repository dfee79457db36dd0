"""Errors as exceptions: failed results with their code, refused calls of
the C interface, refused sender API requests."""

import pytest

import tarvo_push
from tarvo_push import Result, TarvoError


def test_refused_login_raises_auth_failed(emulator, client, app_info):
    made_up = tarvo_push.LoginInfo("999999", "token", "c2VjcmV0", "pcAbcde")
    with pytest.raises(TarvoError) as raised:
        client.login(app_info, made_up, wait=True, timeout=60)
    assert raised.value.result == Result.AUTH_FAILED
    assert raised.value.name == "AuthFailed"
    client.logout()


@pytest.mark.parametrize("fields", [{"no_such_field": "x"},
                                    {"channel": 5},
                                    {"keep_alive_ms": "soon"},
                                    {"reconnect_max_delay": 1 << 31}])
def test_bad_settings_are_refused_and_change_nothing(emulator, fields):
    before = tarvo_push.settings()
    with pytest.raises(TarvoError) as raised:
        tarvo_push.apply_settings(**fields)
    assert raised.value.result == Result.INVALID_ARGUMENT
    assert tarvo_push.settings() == before


def test_closed_client_refuses_operations(emulator):
    client = tarvo_push.Client()
    client.close()
    client.close()
    with pytest.raises(ValueError):
        client.subscribe("news")


@pytest.mark.parametrize("method, args, status", [
    ("fault", ("no-such-user", "kick"), 404),
    ("device", ("no-such-user",), 404),
    ("send", ("x",), 400),
])
def test_refused_sender_api_requests(emulator, method, args, status):
    with pytest.raises(tarvo_push.EmulatorError) as raised:
        getattr(emulator, method)(*args)
    assert raised.value.status == status
    assert raised.value.error
