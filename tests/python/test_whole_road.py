"""The whole road from Python: registration, login, application
registration, topics and aliases, pushes by topic, alias and user with the
acknowledgements the emulator saw, and the way back out."""

import tarvo_push


def test_register_login_subscribe_receive_and_leave(emulator, client,
                                                    app_info):
    login = client.register_device(app_info, wait=True)
    assert login.user_id and login.token and login.security
    assert login.resource.startswith(app_info.model)
    client.login(app_info, login, wait=True)
    assert client.is_connected()
    reg = client.register_app(wait=True)
    assert reg.reg_id and reg.reg_secret

    client.subscribe("news,sport", wait=True)
    client.set_alias("alice", wait=True)
    assert client.topics() == ["news", "sport"]
    assert client.aliases() == ["alice"]

    sent = [emulator.send("to user", user_id=login.user_id, category="c",
                          notify_type=3, pass_through=1),
            emulator.send("to topic", topic="news"),
            emulator.send("to alias", alias="alice")]
    assert all(reply["deliveredTo"] == [login.user_id] for reply in sent)
    direct, topic, alias = (client.next_message() for _ in sent)
    assert (direct.text, direct.message_type, direct.category,
            direct.notify_type, direct.pass_through) == ("to user", 0, "c", 3,
                                                         1)
    assert (topic.text, topic.message_type, topic.topic) == ("to topic", 2,
                                                                "news")
    assert (alias.text, alias.message_type, alias.alias) == ("to alias", 1,
                                                                "alice")
    ids = [reply["messageId"] for reply in sent]
    assert [m.message_id for m in (direct, topic, alias)] == ids
    assert emulator.wait_for(
        lambda: emulator.device(login.user_id)["acknowledged"] == ids)
    device = emulator.device(login.user_id)
    assert device["topics"] == ["news", "sport"]
    assert device["aliases"] == ["alice"]
    assert device["regId"] == reg.reg_id

    client.unsubscribe("news", wait=True)
    client.unset_alias("alice", wait=True)
    assert client.topics() == ["sport"]
    assert client.aliases() == []
    assert emulator.send("nobody", topic="news")["deliveredTo"] == []

    client.logout(wait=True)
    assert emulator.wait_for(
        lambda: not emulator.device(login.user_id)["connected"])


def test_stored_records_log_in_without_registering_again(emulator, app_info):
    with tarvo_push.Client() as first:
        login, reg = first.connect(app_info)
    registered = len(emulator.devices())
    with tarvo_push.Client() as again:
        assert again.connect(app_info, login, reg) == (login, reg)
        # With a stored registration the answer comes at once.
        assert again.register_app(wait=True) == reg
        emulator.send("back", user_id=login.user_id)
        assert again.next_message().text == "back"
    assert len(emulator.devices()) == registered
