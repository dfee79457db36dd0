"""Diagnostic records: each client's lines carry its client_id and their
level, and the plain sink gets the same texts."""

import threading

import tarvo_push
from tarvo_push import DiagnosticLevel


def test_each_clients_lines_carry_its_id():
    lock = threading.Lock()
    records, lines = [], []

    def record(level, client_id, line):
        with lock:
            records.append((level, client_id, line))

    def plain(line):
        with lock:
            lines.append(line)

    tarvo_push.set_diagnostic_record_sink(record)
    tarvo_push.set_diagnostic_sink(plain)
    try:
        with tarvo_push.Client() as first, tarvo_push.Client() as second:
            ids = first.client_id, second.client_id
            assert 0 not in ids and ids[0] != ids[1]
            # Not logged in: each call writes a soft assertion of its client.
            second.register_app()
            first.register_app()
    finally:
        tarvo_push.set_diagnostic_record_sink(None)
        tarvo_push.set_diagnostic_sink(None)
    text = "!m_loginInfo.empty()"
    assert [r for r in records if r[2] == text] == [
        (DiagnosticLevel.WARNING, ids[1], text),
        (DiagnosticLevel.WARNING, ids[0], text)]
    assert sorted(line for _, _, line in records) == sorted(lines)
    assert first.client_id == 0
