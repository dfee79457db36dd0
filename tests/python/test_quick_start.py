"""The shortest test of an app: it gets a push from the emulator."""

import tarvo_push


def test_app_receives_a_push(emulator, app_info):
    with tarvo_push.Client() as client:
        client.connect(app_info)
        client.subscribe("quick", wait=True)
        emulator.send("hello", topic="quick")
        assert client.next_message().text == "hello"
