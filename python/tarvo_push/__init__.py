"""tarvo_push: the tarvo push client library from Python (ctypes over its C
interface), and a helper that runs the local push service for tests."""

from ._native import lib as _lib
from ._version import __version__
from .client import DEFAULT_TIMEOUT, Client, ConnectionState, Event, Stats
from .emulator import Emulator, EmulatorError
from .records import (AppInfo, ErrorDetail, LoginInfo, Message, RegInfo,
                      Result, TarvoError, result_name)
from .settings import (DiagnosticLevel, apply_settings, reset_settings,
                       set_diagnostic_record_sink, set_diagnostic_sink,
                       settings)


def version() -> str:
    """The version of the loaded library."""
    text: bytes = _lib.tarvo_version()
    return text.decode()


__all__ = ["__version__", "AppInfo", "Client", "ConnectionState",
           "DEFAULT_TIMEOUT",
           "DiagnosticLevel", "Emulator",
           "EmulatorError", "ErrorDetail", "Event", "LoginInfo", "Message",
           "RegInfo", "Result", "Stats", "TarvoError", "apply_settings",
           "reset_settings", "result_name", "set_diagnostic_record_sink",
           "set_diagnostic_sink", "settings",
           "version"]
