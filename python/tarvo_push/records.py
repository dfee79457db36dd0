"""The records of the push client as dataclasses, the results, and the
exception that carries a result."""

import ctypes
import dataclasses
import enum
from typing import Any, List, Optional, Tuple, Type, TypeVar

from . import _native


class Result(enum.IntEnum):
    """The one scale of results of the callbacks (4 and 5 are never
    produced), and the C interface's own failures (negative)."""
    SUCCESS = 0
    CANCELLED = 1
    AUTH_FAILED = 2
    REGISTRATION_EXPIRED = 3
    NETWORK_ERROR = 6
    TIMEOUT = 7
    HTTP_ERROR = 8
    DISCONNECTED = 9
    BAD_RESPONSE = 10
    SERVER_ERROR = 11
    INVALID_ARGUMENT = -1
    OUT_OF_MEMORY = -2
    INTERNAL = -3
    IN_CALLBACK = -4


def result_name(result: int) -> str:
    """The library's name of a result ("Success", "Timeout", ...)."""
    return _native.result_name(result)


@dataclasses.dataclass(frozen=True)
class ErrorDetail:
    """What accompanies a result; a success carries 0 and the empty text."""
    code: int = 0
    message: str = ""


class TarvoError(Exception):
    """A failed call or result: `result` is the value on the result scale,
    `detail` the ErrorDetail of the callback (None for a failed call)."""

    def __init__(self, result: int, what: str = "",
                 detail: Optional[ErrorDetail] = None):
        self.result = result
        self.name = result_name(result)
        self.detail = detail
        text = f"{what}: {self.name} ({result})" if what else self.name
        if detail and (detail.code or detail.message):
            text += f", code {detail.code} {detail.message!r}"
        super().__init__(text)


def check(result: int, what: str) -> int:
    """`result` when it is not negative; otherwise raises TarvoError."""
    if result < 0:
        raise TarvoError(result, what)
    return result


@dataclasses.dataclass(frozen=True)
class AppInfo:
    """The application's identity, given by the host."""
    app_version: str
    package_name: str
    app_id: str
    app_token: str
    device_id: str
    model: str = "pc"


@dataclasses.dataclass(frozen=True)
class LoginInfo:
    """The credentials of a device registration; keep them for later logins."""
    user_id: str = ""
    token: str = ""
    security: str = ""
    resource: str = ""


@dataclasses.dataclass(frozen=True)
class RegInfo:
    """The result of an application registration; keep it for later logins."""
    reg_id: str = ""
    reg_secret: str = ""


@dataclasses.dataclass(frozen=True)
class Message:
    """One delivered push message; message_type is 1 for an alias, 2 for a
    topic, 0 for a message sent to the device. `payload` holds the bytes as
    they were sent; `text` gives them as a str."""
    message_type: int
    message_id: str
    alias: str
    topic: str
    category: str
    payload: bytes
    notify_id: int
    notify_type: int
    pass_through: int

    @property
    def text(self) -> str:
        """The payload decoded as UTF-8; bytes that are not UTF-8 are kept
        as lone surrogates (surrogateescape), so nothing is lost."""
        return self.payload.decode("utf-8", "surrogateescape")


_Native = TypeVar("_Native", bound=ctypes.Structure)
_Record = TypeVar("_Record")

# Record fields that hold bytes, not text.
_BYTES_FIELDS = frozenset({"payload"})


def to_native(record: Any,
              native_type: Type[_Native]) -> Tuple[_Native, List[bytes]]:
    """The ctypes record of a dataclass, and the bytes it points into (keep
    them alive for the call)."""
    keep = []
    native = native_type()
    for field in dataclasses.fields(record):
        data = _native.encode(getattr(record, field.name))
        keep.append(data)
        setattr(native, field.name, _native.string(data))
    return native, keep


def from_native(native: ctypes.Structure, record_type: Type[_Record]) -> _Record:
    """The dataclass of a ctypes record (its texts are copied)."""
    values = {}
    for field in dataclasses.fields(record_type):
        value = getattr(native, field.name)
        if isinstance(value, _native.String):
            value = (_native.raw(value) if field.name in _BYTES_FIELDS
                     else _native.decode(value))
        values[field.name] = value
    return record_type(**values)


def error_detail(native_error: Any) -> ErrorDetail:
    error = native_error.contents
    return ErrorDetail(error.code, _native.decode(error.message))
