"""ctypes declarations of the C interface (tarvo/push_c.h) and the loading
of libtarvo_push.so: TARVO_PUSH_LIBRARY, else the system's search."""

import ctypes
import ctypes.util
import os
from typing import Any, Dict, List, Optional, Tuple, Union

c_int = ctypes.c_int
c_size_t = ctypes.c_size_t
c_void_p = ctypes.c_void_p
POINTER = ctypes.POINTER

SUCCESS = 0
ERROR_IN_CALLBACK = -4
SETTING_TEXT = 1
SETTING_INTEGER = 2


class String(ctypes.Structure):
    # data as a plain address: texts may hold NUL bytes.
    _fields_ = [("data", c_void_p), ("length", c_size_t)]


class AppInfo(ctypes.Structure):
    _fields_ = [(name, String) for name in (
        "app_version", "package_name", "app_id", "app_token", "device_id",
        "model")]


class LoginInfo(ctypes.Structure):
    _fields_ = [(name, String)
                for name in ("user_id", "token", "security", "resource")]


class RegInfo(ctypes.Structure):
    _fields_ = [("reg_id", String), ("reg_secret", String)]


class Message(ctypes.Structure):
    _fields_ = [("message_type", ctypes.c_int32), ("message_id", String),
                ("alias", String), ("topic", String), ("category", String),
                ("payload", String), ("notify_id", ctypes.c_int32),
                ("notify_type", ctypes.c_int32),
                ("pass_through", ctypes.c_int32)]


class Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int32), ("message", String)]


class StringList(ctypes.Structure):
    _fields_ = [("count", c_size_t), ("items", POINTER(String))]


ON_REGISTER_DEVICE = ctypes.CFUNCTYPE(None, c_void_p, c_int, POINTER(Error),
                                      POINTER(LoginInfo))
ON_CONNECTION_CHANGED = ctypes.CFUNCTYPE(None, c_void_p, c_int, c_int,
                                         POINTER(Error))
ON_REGISTER_APP = ctypes.CFUNCTYPE(None, c_void_p, c_int, POINTER(Error),
                                   POINTER(RegInfo))
ON_UNREGISTER_APP = ctypes.CFUNCTYPE(None, c_void_p, c_int, POINTER(Error))
ON_MESSAGE = ctypes.CFUNCTYPE(None, c_void_p, POINTER(Message))
ON_TEXT_RESULT = ctypes.CFUNCTYPE(None, c_void_p, c_int, POINTER(Error),
                                  POINTER(String))
# The line as an address: c_char_p would stop at a NUL byte.
DIAGNOSTIC_SINK = ctypes.CFUNCTYPE(None, c_void_p, c_size_t, c_void_p)
# The null sink: the library's default (standard error).
NO_DIAGNOSTIC_SINK = DIAGNOSTIC_SINK()  # type: ignore[call-overload]
# level, client id, line, length, context.
DIAGNOSTIC_RECORD_SINK = ctypes.CFUNCTYPE(None, c_int, ctypes.c_uint64,
                                          c_void_p, c_size_t, c_void_p)
# The null record sink: none installed.
NO_DIAGNOSTIC_RECORD_SINK = DIAGNOSTIC_RECORD_SINK()  # type: ignore[call-overload]


class Callbacks(ctypes.Structure):
    # struct_size is filled in here: positional arguments start at user.
    _fields_ = [("struct_size", c_size_t),
                ("user", c_void_p),
                ("on_register_device", ON_REGISTER_DEVICE),
                ("on_connection_changed", ON_CONNECTION_CHANGED),
                ("on_register_app", ON_REGISTER_APP),
                ("on_unregister_app", ON_UNREGISTER_APP),
                ("on_message", ON_MESSAGE),
                ("on_subscribe", ON_TEXT_RESULT),
                ("on_unsubscribe", ON_TEXT_RESULT),
                ("on_set_alias", ON_TEXT_RESULT),
                ("on_unset_alias", ON_TEXT_RESULT)]

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(ctypes.sizeof(Callbacks), *args, **kwargs)


# name: (result type, argument types)
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "tarvo_result_name": (ctypes.c_char_p, [c_int]),
    "tarvo_version": (ctypes.c_char_p, []),
    "tarvo_free": (None, [c_void_p]),
    "tarvo_client_create": (c_void_p, []),
    "tarvo_client_destroy": (c_int, [c_void_p]),
    "tarvo_client_set_callbacks": (c_int, [c_void_p, POINTER(Callbacks)]),
    "tarvo_client_aliases": (c_int, [c_void_p, POINTER(POINTER(StringList))]),
    "tarvo_client_topics": (c_int, [c_void_p, POINTER(POINTER(StringList))]),
    "tarvo_client_register_device": (c_int, [c_void_p, POINTER(AppInfo)]),
    "tarvo_client_login": (c_int, [c_void_p, POINTER(AppInfo),
                                   POINTER(LoginInfo), POINTER(RegInfo)]),
    "tarvo_client_logout": (c_int, [c_void_p]),
    "tarvo_client_is_connected": (c_int, [c_void_p]),
    "tarvo_client_register_app": (c_int, [c_void_p]),
    "tarvo_client_unregister_app": (c_int, [c_void_p]),
    "tarvo_client_set_alias": (c_int, [c_void_p, String, String]),
    "tarvo_client_unset_alias": (c_int, [c_void_p, String, String]),
    "tarvo_client_subscribe": (c_int, [c_void_p, String, String]),
    "tarvo_client_unsubscribe": (c_int, [c_void_p, String, String]),
    "tarvo_settings_create": (c_void_p, []),
    "tarvo_settings_reset": (c_int, [c_void_p]),
    "tarvo_settings_destroy": (None, [c_void_p]),
    "tarvo_settings_apply": (c_int, [c_void_p]),
    "tarvo_settings_field": (ctypes.c_char_p, [c_size_t, POINTER(c_int)]),
    "tarvo_settings_set_text": (c_int, [c_void_p, ctypes.c_char_p, String]),
    "tarvo_settings_get_text": (c_int, [c_void_p, ctypes.c_char_p,
                                        POINTER(c_void_p), POINTER(c_size_t)]),
    "tarvo_settings_set_integer": (c_int, [c_void_p, ctypes.c_char_p,
                                           ctypes.c_int64]),
    "tarvo_settings_get_integer": (c_int, [c_void_p, ctypes.c_char_p,
                                           POINTER(ctypes.c_int64)]),
    "tarvo_set_diagnostic_sink": (c_int, [DIAGNOSTIC_SINK, c_void_p]),
    "tarvo_set_diagnostic_record_sink": (c_int, [DIAGNOSTIC_RECORD_SINK,
                                                 c_void_p]),
    "tarvo_client_id": (ctypes.c_uint64, [c_void_p]),
}



class ConnectionState(ctypes.Structure):
    _fields_ = [("struct_size", c_size_t), ("state", c_int),
                ("next_attempt_ms", ctypes.c_int64),
                ("last_loss", ctypes.c_char * 128)]


# The TARVO_STATE_* values by number.
STATE_NAMES = ("idle", "resolving", "connecting", "logging_in", "online",
               "waiting", "offline_no_network")

_PROTOTYPES.update({
    "tarvo_client_reconnect_now": (c_int, [c_void_p]),
    "tarvo_client_state": (c_int, [c_void_p, POINTER(ConnectionState)]),
})


class Stats(ctypes.Structure):
    _fields_ = [("struct_size", c_size_t), ("attempts", ctypes.c_uint64),
                ("logins", ctypes.c_uint64),
                ("losses", ctypes.c_uint64 * 16),
                ("current_delay_ms", ctypes.c_int64),
                ("last_ping_round_trip_us", ctypes.c_int64),
                ("bytes_in", ctypes.c_uint64), ("bytes_out", ctypes.c_uint64),
                ("messages_in", ctypes.c_uint64),
                ("messages_out", ctypes.c_uint64),
                ("duplicates_dropped", ctypes.c_uint64),
                ("queued_actions", ctypes.c_uint64)]


# TARVO_LOSS_REASON_COUNT: the loss reasons named by tarvo_loss_reason_name.
LOSS_REASON_COUNT = 11

_PROTOTYPES.update({
    "tarvo_client_use_host_loop": (c_int, [c_void_p, POINTER(c_int)]),
    "tarvo_client_dispatch": (c_int, [c_void_p, c_size_t]),
    "tarvo_client_stats": (c_int, [c_void_p, POINTER(Stats)]),
    "tarvo_loss_reason_name": (ctypes.c_char_p, [c_int]),
})

def _find_library() -> Tuple[str, bool]:
    """The library to load, and whether TARVO_PUSH_LIBRARY named it."""
    path = os.environ.get("TARVO_PUSH_LIBRARY")
    if path:
        return path, True
    try:
        # cmake --install into a prefix outside /usr writes where it put the
        # library beside this package.
        from ._location import LIBRARY  # type: ignore[import]
        if os.path.exists(LIBRARY):
            return str(LIBRARY), False
    except ImportError:
        pass
    return ctypes.util.find_library("tarvo_push") or "libtarvo_push.so.1", False


def _load() -> ctypes.CDLL:
    # CDLL releases the GIL during every call, so a call that waits for a
    # callback (destroy, set_callbacks) never blocks the callback's thread.
    name, named = _find_library()
    try:
        library = ctypes.CDLL(name)
    except OSError as error:
        where = ("TARVO_PUSH_LIBRARY names it" if named else
                 "install it (Debian package libtarvo-push1, or cmake "
                 "--install into a prefix the dynamic loader searches) or set "
                 "TARVO_PUSH_LIBRARY to the path of libtarvo_push.so.1")
        raise ImportError(f"tarvo_push: cannot load the tarvo push library "
                          f"'{name}' ({where}): {error}") from error
    for function_name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(library, function_name)
        function.restype = restype
        function.argtypes = argtypes
    return library


lib = _load()


def encode(text: Union[str, bytes]) -> bytes:
    """Bytes of a str (UTF-8, lone surrogates kept) or of bytes as given."""
    if isinstance(text, bytes):
        return text
    return str(text).encode("utf-8", "surrogateescape")


def raw(view: String) -> bytes:
    """The bytes of a String view (copied)."""
    if not view.length:
        return b""
    return ctypes.string_at(view.data, view.length)


def decode(view: String) -> str:
    """The str of a String view (undecodable bytes kept as surrogates)."""
    return raw(view).decode("utf-8", "surrogateescape")


def string(data: bytes) -> String:
    """A String over `data` (bytes), which the caller keeps alive."""
    return String(ctypes.cast(ctypes.c_char_p(data), c_void_p), len(data))


def result_name(result: int) -> str:
    text: Optional[bytes] = lib.tarvo_result_name(result)
    return text.decode() if text is not None else str(result)
