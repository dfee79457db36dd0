"""The library's process-wide settings and its diagnostics sink. Settings
are read when a client is created: apply them before creating clients."""

import atexit
import ctypes
import enum
import sys

from . import _native
from ._native import lib
from .records import TarvoError, check

# Sinks ever installed: the library may still call a replaced sink for a
# line it is writing, so none is released.
_sinks = []


def _fields():
    index, kind = 0, ctypes.c_int()
    while True:
        name = lib.tarvo_settings_field(index, ctypes.byref(kind))
        if name is None:
            return
        yield name.decode(), kind.value
        index += 1


def _with_settings(action):
    handle = lib.tarvo_settings_create()
    if not handle:
        raise TarvoError(-2, "settings")
    try:
        return action(handle)
    finally:
        lib.tarvo_settings_destroy(handle)


def settings() -> dict:
    """The settings in force, by field name (texts as str, integers as int)."""
    def read(handle):
        values = {}
        for name, kind in _fields():
            key = name.encode()
            if kind == _native.SETTING_TEXT:
                out, length = ctypes.c_void_p(), ctypes.c_size_t()
                check(lib.tarvo_settings_get_text(handle, key,
                                                  ctypes.byref(out),
                                                  ctypes.byref(length)), name)
                try:
                    values[name] = _native.decode(
                        _native.String(out.value, length.value))
                finally:
                    lib.tarvo_free(out)
            else:
                out = ctypes.c_int64()
                check(lib.tarvo_settings_get_integer(handle, key,
                                                     ctypes.byref(out)), name)
                values[name] = out.value
        return values
    return _with_settings(read)


def apply_settings(defaults=False, **fields) -> None:
    """Changes the named fields of the settings in force (or, with defaults,
    of the library's built-in settings) and applies them at once, e.g.
    apply_settings(registration_host="127.0.0.1:8443", reconnect_unit_ms=20).
    An unknown field or a value of the wrong type raises TarvoError
    INVALID_ARGUMENT and changes nothing."""
    def change(handle):
        if defaults:
            check(lib.tarvo_settings_reset(handle), "reset")
        for name, value in fields.items():
            key = name.encode()
            if isinstance(value, int) and not isinstance(value, bool):
                check(lib.tarvo_settings_set_integer(handle, key, value),
                      f"setting {name}")
            else:
                data = _native.encode(value)
                check(lib.tarvo_settings_set_text(handle, key,
                                                  _native.string(data)),
                      f"setting {name}")
        check(lib.tarvo_settings_apply(handle), "apply settings")
    _with_settings(change)


def reset_settings() -> None:
    """Back to the library's built-in settings."""
    apply_settings(defaults=True)


def set_diagnostic_sink(sink) -> None:
    """Sends each diagnostic line (a str, without its line end) to
    sink(line), called from any library thread; None restores the default
    (standard error). An exception from the sink is written to stderr."""
    if sink is None:
        check(lib.tarvo_set_diagnostic_sink(_native.DIAGNOSTIC_SINK(), None),
              "sink")
        return

    def forward(line, length, _context):
        try:
            sink(_native.decode(_native.String(line, length)))
        except BaseException as error:  # nothing may unwind into the library
            sys.stderr.write(f"tarvo_push: diagnostic sink raised {error!r}\n")

    native = _native.DIAGNOSTIC_SINK(forward)
    _sinks.append(native)
    check(lib.tarvo_set_diagnostic_sink(native, None), "sink")


class DiagnosticLevel(enum.IntEnum):
    """How much a diagnostic line matters (tarvo/push_c.h's scale): ERROR a
    fault the library caught, WARNING a failed step or refused input (and
    every line whose source names no level), INFO an optional part that is
    not available, DEBUG not written yet."""
    DEBUG = 0
    INFO = 1
    WARNING = 2
    ERROR = 3


def set_diagnostic_record_sink(sink) -> None:
    """Sends each diagnostic line to sink(level, client_id, line): a
    DiagnosticLevel, the Client.client_id the line concerns (0: none) and
    the text the plain sink gets. Installed beside set_diagnostic_sink's:
    each installed sink gets every line. None removes it."""
    if sink is None:
        check(lib.tarvo_set_diagnostic_record_sink(
            _native.DIAGNOSTIC_RECORD_SINK(), None), "record sink")
        return

    def forward(level, client, line, length, _context):
        try:
            sink(DiagnosticLevel(level), client,
                 _native.decode(_native.String(line, length)))
        except BaseException as error:  # nothing may unwind into the library
            sys.stderr.write(f"tarvo_push: diagnostic sink raised {error!r}\n")

    native = _native.DIAGNOSTIC_RECORD_SINK(forward)
    _sinks.append(native)
    check(lib.tarvo_set_diagnostic_record_sink(native, None), "record sink")


@atexit.register
def _restore_sink():
    # Lines written while the interpreter shuts down go to standard error.
    if _sinks:
        lib.tarvo_set_diagnostic_record_sink(
            _native.DIAGNOSTIC_RECORD_SINK(), None)
        lib.tarvo_set_diagnostic_sink(_native.DIAGNOSTIC_SINK(), None)
