"""The package and the library it loads belong together, and a record's
texts survive the way through the library byte for byte."""

import os
import subprocess
import sys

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
    message = client.next_message()
    assert message.payload == payload.encode()
    assert message.text == payload


def test_binary_payloads_arrive_as_bytes(emulator, client, app_info):
    login, _ = client.connect(app_info)
    payload = b"\xff\xfe\x00\x80 not text \xc3"
    emulator.send(payload, user_id=login.user_id)
    message = client.next_message()
    assert isinstance(message.payload, bytes)
    assert message.payload == payload
    # text keeps the bytes that are not UTF-8 as surrogates.
    assert message.text.encode("utf-8", "surrogateescape") == payload


def test_a_missing_library_is_a_clear_import_error(tmp_path):
    missing = tmp_path / "libtarvo_push.so.1"
    env = {**os.environ, "TARVO_PUSH_LIBRARY": str(missing)}
    run = subprocess.run(
        [sys.executable, "-c", "import tarvo_push"], env=env,
        capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: tarvo_push: cannot load")
    assert "TARVO_PUSH_LIBRARY" in last and str(missing) in last
