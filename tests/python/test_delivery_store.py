"""Durable delivery from Python: the three settings by name, and a client
whose store holds the ids it handled (a file only its owner reads)."""

import os
import stat

import tarvo_push


def test_a_client_with_a_delivery_store_receives_and_keeps_the_ids(
        emulator, app_info, tmp_path):
    defaults = tarvo_push.settings()
    assert defaults["delivery_store"] == ""
    assert defaults["delivery_store_max_ids"] == 10000
    assert defaults["delivery_store_max_age_s"] == 604800
    store = tmp_path / "store.db"
    tarvo_push.apply_settings(delivery_store=str(store),
                              delivery_store_max_ids=50)
    try:
        with tarvo_push.Client() as client:
            login, _ = client.connect(app_info)
            sent = emulator.send("durable", user_id=login.user_id)
            message = client.next_message()
            assert (message.message_id, message.text) == (
                sent["messageId"], "durable")
            assert emulator.wait_for(
                lambda: emulator.device(login.user_id)[
                    "acknowledgedCount"] == 1)
            assert emulator.device(login.user_id)["redeliveredCount"] == 0
        assert stat.S_IMODE(os.stat(store).st_mode) == 0o600
    finally:
        tarvo_push.apply_settings(delivery_store="",
                                  delivery_store_max_ids=10000)
