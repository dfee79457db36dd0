"""The network settings reach Python from the C interface's table by name,
with the defaults of the C++ record."""

import tarvo_push


def test_network_settings_have_their_defaults_and_take_values():
    before = tarvo_push.settings()
    try:
        tarvo_push.reset_settings()
        defaults = tarvo_push.settings()
        assert defaults["proxy"] == ""
        assert defaults["no_proxy"] == ""
        assert defaults["proxy_from_environment"] == 0
        assert defaults["happy_eyeballs_delay_ms"] == 250
        tarvo_push.apply_settings(proxy="socks5h://127.0.0.1:1080",
                                  no_proxy="example.org",
                                  proxy_from_environment=1,
                                  happy_eyeballs_delay_ms=100)
        now = tarvo_push.settings()
        assert now["proxy"] == "socks5h://127.0.0.1:1080"
        assert now["no_proxy"] == "example.org"
        assert now["proxy_from_environment"] == 1
        assert now["happy_eyeballs_delay_ms"] == 100
    finally:
        tarvo_push.apply_settings(defaults=True, **before)
