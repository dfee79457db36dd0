"""The library's process-wide settings and its diagnostics sink. Settings
are read when a client is created: apply them before creating clients."""

import atexit
import ctypes
import enum
import sys
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, TypeVar, Union

from . import _native
from ._native import lib
from .records import Result, TarvoError, check

# Sinks ever installed: the library may still call a replaced sink for a
# line it is writing, so none is released.
_sinks: List[Any] = []

_T = TypeVar("_T")


def _fields() -> Iterator[Tuple[str, int]]:
    index, kind = 0, ctypes.c_int()
    while True:
        name = lib.tarvo_settings_field(index, ctypes.byref(kind))
        if name is None:
            return
        yield name.decode(), kind.value
        index += 1


def _with_settings(action: Callable[[int], _T]) -> _T:
    handle = lib.tarvo_settings_create()
    if not handle:
        raise TarvoError(-2, "settings")
    try:
        return action(handle)
    finally:
        lib.tarvo_settings_destroy(handle)


def settings() -> Dict[str, Union[str, int]]:
    """The settings in force, by field name (texts as str, integers as int)."""
    def read(handle: int) -> Dict[str, Union[str, int]]:
        values: Dict[str, Union[str, int]] = {}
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
                number = ctypes.c_int64()
                check(lib.tarvo_settings_get_integer(handle, key,
                                                     ctypes.byref(number)),
                      name)
                values[name] = number.value
        return values
    return _with_settings(read)


def apply_settings(defaults: bool = False,
                   **fields: Union[str, bytes, int]) -> None:
    """Changes the named fields of the settings in force (or, with defaults,
    of the library's built-in settings) and applies them at once, e.g.
    apply_settings(registration_host="127.0.0.1:8443", reconnect_unit_ms=20).
    An unknown field, a value of the wrong type or one outside the field's
    range (the ranges are listed in tarvo/push_c.h) raises TarvoError
    INVALID_ARGUMENT naming the field and the value, and changes nothing."""
    def change(handle: int) -> None:
        if defaults:
            check(lib.tarvo_settings_reset(handle), "reset")
        for name, value in fields.items():
            key = name.encode()
            if isinstance(value, int) and not isinstance(value, bool):
                # ctypes would silently keep the low 64 bits of a larger int.
                if not -(1 << 63) <= value < (1 << 63):
                    raise TarvoError(Result.INVALID_ARGUMENT,
                                     f"setting {name} to {value!r}")
                check(lib.tarvo_settings_set_integer(handle, key, value),
                      f"setting {name} to {value!r}")
            else:
                data = _native.encode(
                    value if isinstance(value, (str, bytes)) else str(value))
                check(lib.tarvo_settings_set_text(handle, key,
                                                  _native.string(data)),
                      f"setting {name} to {value!r}")
        check(lib.tarvo_settings_apply(handle), "apply settings")
    _with_settings(change)


def reset_settings() -> None:
    """Back to the library's built-in settings."""
    apply_settings(defaults=True)


def set_diagnostic_sink(sink: Optional[Callable[[str], Any]]) -> None:
    """Sends each diagnostic line (a str, without its line end) to
    sink(line), called from any library thread; None restores the default
    (standard error). An exception from the sink is written to stderr."""
    if sink is None:
        check(lib.tarvo_set_diagnostic_sink(_native.NO_DIAGNOSTIC_SINK,
                                            None), "sink")
        return

    deliver = sink

    def forward(line: int, length: int, _context: Any) -> None:
        try:
            deliver(_native.decode(_native.String(line, length)))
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


def set_diagnostic_record_sink(
        sink: Optional[Callable[["DiagnosticLevel", int, str], None]]) -> None:
    """Sends each diagnostic line to sink(level, client_id, line): a
    DiagnosticLevel, the Client.client_id the line concerns (0: none) and
    the text the plain sink gets. Installed beside set_diagnostic_sink's:
    each installed sink gets every line. None removes it."""
    if sink is None:
        check(lib.tarvo_set_diagnostic_record_sink(
            _native.NO_DIAGNOSTIC_RECORD_SINK, None), "record sink")
        return

    target = sink

    def forward(level: int, client: int, line: Any, length: int,
                _context: Any) -> None:
        try:
            target(DiagnosticLevel(level), client,
                 _native.decode(_native.String(line, length)))
        except BaseException as error:  # nothing may unwind into the library
            sys.stderr.write(f"tarvo_push: diagnostic sink raised {error!r}\n")

    native = _native.DIAGNOSTIC_RECORD_SINK(forward)
    _sinks.append(native)
    check(lib.tarvo_set_diagnostic_record_sink(native, None), "record sink")


@atexit.register
def _restore_sink() -> None:
    # Lines written while the interpreter shuts down go to standard error.
    if _sinks:
        lib.tarvo_set_diagnostic_record_sink(_native.NO_DIAGNOSTIC_RECORD_SINK, None)
        lib.tarvo_set_diagnostic_sink(_native.NO_DIAGNOSTIC_SINK, None)
