"""The package and the library it loads belong together, and a record's
texts survive the way through the library byte for byte."""

import tarvo_push


def test_package_version_is_the_library_version():
    assert tarvo_push.__version__ == tarvo_push.version()


def test_texts_pass_through_unchanged(emulator, client, app_info):
    login, _ = client.connect(app_info)
    # Multi-byte characters and a NUL byte.
    payload = "grüße \u2603 a\x00b"
    client.subscribe("t\u00f6pic", wait=True)
    assert client.topics() == ["t\u00f6pic"]
    emulator.send(payload, user_id=login.user_id)
    assert client.next_message().payload == payload
