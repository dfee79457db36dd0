"""Client: one push session over the C interface, with its callbacks turned
into overridable methods and a queue of events."""

import atexit
import ctypes
import dataclasses
import logging
import threading
import time
import weakref
from typing import Any, Callable, Iterator, Optional

from . import _native
from ._native import lib
from .records import (AppInfo, ErrorDetail, LoginInfo, Message, RegInfo,
                      TarvoError, check, error_detail, from_native, to_native)

DEFAULT_TIMEOUT = 30.0

_log = logging.getLogger("tarvo_push")
_live = weakref.WeakSet()
# Set while a callback of any client runs on this thread.
_dispatch = threading.local()


@dataclasses.dataclass(frozen=True)
class Event:
    """One callback as it was delivered. `name` is register_device,
    connection, register_app, unregister_app, message, subscribe,
    unsubscribe, set_alias, unset_alias, or callback_error (a method of the
    client raised; `value` is the exception). `value` is the record, the
    message, the topic or alias, or True/False for a connection."""
    name: str
    result: int = 0
    detail: ErrorDetail = ErrorDetail()
    value: Any = None
    seq: int = 0


# Event name -> the method it calls.
_HOOKS = {"register_device": "on_register_device",
          "connection": "on_connection_changed",
          "register_app": "on_register_app",
          "unregister_app": "on_unregister_app",
          "message": "on_message",
          "subscribe": "on_subscribe", "unsubscribe": "on_unsubscribe",
          "set_alias": "on_set_alias", "unset_alias": "on_unset_alias"}


def _table(client):
    """The C callback table of `client`, holding it only weakly so that a
    dropped client is collected and destroyed."""
    ref = weakref.ref(client)

    def trampoline(convert):
        def call(*args):
            # Nothing may unwind into the library.
            outer = getattr(_dispatch, "active", False)
            _dispatch.active = True
            try:
                name, result, detail, value, hook_args = convert(*args)
                target = ref()
                if target is not None:
                    target._deliver(name, result, detail, value, hook_args)
                # A last reference dropped here runs __del__ while still
                # marked as inside a callback.
                del target
            except BaseException:
                _log.exception("tarvo_push: callback failed")
            finally:
                _dispatch.active = outer
        return call

    def text_result(name):
        def convert(_user, result, error, text):
            detail, value = error_detail(error), _native.decode(text.contents)
            return name, result, detail, value, (result, detail, value)
        return _native.ON_TEXT_RESULT(trampoline(convert))

    def registered(_user, result, error, login):
        detail = error_detail(error)
        info = from_native(login.contents, LoginInfo)
        return "register_device", result, detail, info, (result, detail, info)

    def connection(_user, connected, result, error):
        detail = error_detail(error)
        return ("connection", result, detail, bool(connected),
                (bool(connected), result, detail))

    def app_registered(_user, result, error, reg):
        detail = error_detail(error)
        info = from_native(reg.contents, RegInfo)
        return "register_app", result, detail, info, (result, detail, info)

    def app_unregistered(_user, result, error):
        detail = error_detail(error)
        return "unregister_app", result, detail, None, (result, detail)

    def message(_user, native):
        value = from_native(native.contents, Message)
        return "message", 0, ErrorDetail(), value, (value,)

    return _native.Callbacks(
        None,
        _native.ON_REGISTER_DEVICE(trampoline(registered)),
        _native.ON_CONNECTION_CHANGED(trampoline(connection)),
        _native.ON_REGISTER_APP(trampoline(app_registered)),
        _native.ON_UNREGISTER_APP(trampoline(app_unregistered)),
        _native.ON_MESSAGE(trampoline(message)),
        text_result("subscribe"), text_result("unsubscribe"),
        text_result("set_alias"), text_result("unset_alias"))


class Client:
    """A push client. Every operation may be called from any thread and
    returns at once; its answer arrives as a call of the matching on_*
    method on the library's I/O thread (override them in a subclass; they
    must return quickly and must not call close()) and as an Event in the
    client's queue (next_event, wait_for, messages). With wait=True an
    operation waits for its answer and raises TarvoError unless it
    succeeded. An exception raised by an on_* method is logged, kept in
    callback_errors and queued as a callback_error event; the session goes
    on. As a context manager the client logs out and is destroyed on exit."""

    def __init__(self):
        self.callback_errors = []
        self._cond = threading.Condition()
        self._events = []
        self._seq = 0
        self._callbacks = _table(self)
        handle = lib.tarvo_client_create()
        if not handle:
            raise TarvoError(-3, "tarvo_client_create")
        self._handle = handle
        check(lib.tarvo_client_set_callbacks(handle,
                                             ctypes.byref(self._callbacks)),
              "set_callbacks")
        _live.add(self)

    @property
    def client_id(self) -> int:
        """The id the library's diagnostic records of this client carry
        (set_diagnostic_record_sink); 0 once closed."""
        return lib.tarvo_client_id(self._handle) if self._handle else 0

    # --- life ---------------------------------------------------------------
    def close(self) -> None:
        """Stops the callbacks and ends the session; idempotent. Not from an
        on_* method of this client (TarvoError IN_CALLBACK)."""
        handle, self._handle = self._handle, None
        if handle:
            result = lib.tarvo_client_destroy(handle)
            if result < 0:
                self._handle = handle
                check(result, "close")
        _live.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            if self._handle and self.is_connected():
                self.logout(wait=True, timeout=10)
        except (TarvoError, TimeoutError) as error:
            _log.warning("tarvo_push: logout on exit: %s", error)
        finally:
            self.close()

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if not handle:
            return
        if getattr(_dispatch, "active", False):
            # Dropped inside a callback: destroying here would wait for the
            # callback itself, so another thread does it (the table stays
            # alive until then).
            keep = self._callbacks
            threading.Thread(target=lambda: (lib.tarvo_client_destroy(handle),
                                             keep), daemon=True).start()
        else:
            lib.tarvo_client_destroy(handle)

    # --- operations -------------------------------------------------------
    def register_device(self, app: AppInfo, *, wait=False,
                        timeout=DEFAULT_TIMEOUT) -> Optional[LoginInfo]:
        """Starts device registration; with wait, its LoginInfo."""
        native, _keep = to_native(app, _native.AppInfo)
        mark = self._mark()
        self._call("register_device", lib.tarvo_client_register_device,
                   ctypes.byref(native))
        return self._answer("register_device", mark, wait, timeout)

    def login(self, app: AppInfo, login_info: LoginInfo,
              reg_info: Optional[RegInfo] = None, *, wait=False,
              timeout=DEFAULT_TIMEOUT) -> None:
        """Starts a login; with wait, until the connection is up."""
        native_app, keep_app = to_native(app, _native.AppInfo)
        native_login, keep_login = to_native(login_info, _native.LoginInfo)
        native_reg, keep_reg = to_native(reg_info or RegInfo(),
                                         _native.RegInfo)
        mark = self._mark()
        self._call("login", lib.tarvo_client_login, ctypes.byref(native_app),
                   ctypes.byref(native_login), ctypes.byref(native_reg))
        if wait:
            event = self.wait_for("connection", timeout, after=mark)
            if not event.value:
                raise TarvoError(event.result, "login", event.detail)

    def logout(self, *, wait=False, timeout=DEFAULT_TIMEOUT) -> None:
        """Ends the session; with wait, until a connection is reported
        lost (when there was one)."""
        was_connected = self.is_connected()
        mark = self._mark()
        self._call("logout", lib.tarvo_client_logout)
        if wait and was_connected:
            self.wait_for("connection", timeout, after=mark,
                          where=lambda event: not event.value)

    def is_connected(self) -> bool:
        return bool(self._call("is_connected", lib.tarvo_client_is_connected))

    def register_app(self, *, wait=False,
                     timeout=DEFAULT_TIMEOUT) -> Optional[RegInfo]:
        """Registers the application; with wait, its RegInfo."""
        mark = self._mark()
        self._call("register_app", lib.tarvo_client_register_app)
        return self._answer("register_app", mark, wait, timeout)

    def unregister_app(self, *, wait=False, timeout=DEFAULT_TIMEOUT) -> None:
        mark = self._mark()
        self._call("unregister_app", lib.tarvo_client_unregister_app)
        self._answer("unregister_app", mark, wait, timeout)

    def set_alias(self, alias, category="", *, wait=False,
                  timeout=DEFAULT_TIMEOUT) -> None:
        self._text_call("set_alias", lib.tarvo_client_set_alias, alias,
                        category, wait, timeout)

    def unset_alias(self, alias, category="", *, wait=False,
                    timeout=DEFAULT_TIMEOUT) -> None:
        self._text_call("unset_alias", lib.tarvo_client_unset_alias, alias,
                        category, wait, timeout)

    def subscribe(self, topic, category="", *, wait=False,
                  timeout=DEFAULT_TIMEOUT) -> None:
        self._text_call("subscribe", lib.tarvo_client_subscribe, topic,
                        category, wait, timeout)

    def unsubscribe(self, topic, category="", *, wait=False,
                    timeout=DEFAULT_TIMEOUT) -> None:
        self._text_call("unsubscribe", lib.tarvo_client_unsubscribe, topic,
                        category, wait, timeout)

    def aliases(self) -> list:
        """The aliases set successfully so far."""
        return self._list("aliases", lib.tarvo_client_aliases)

    def topics(self) -> list:
        """The topics subscribed successfully so far."""
        return self._list("topics", lib.tarvo_client_topics)

    def connect(self, app: AppInfo, login_info: Optional[LoginInfo] = None,
                reg_info: Optional[RegInfo] = None,
                timeout=DEFAULT_TIMEOUT) -> tuple:
        """The way in, waiting for each step: registers the device unless
        login_info is given, logs in, registers the application unless
        reg_info is given. The (LoginInfo, RegInfo) to keep."""
        if login_info is None:
            login_info = self.register_device(app, wait=True, timeout=timeout)
        self.login(app, login_info, reg_info, wait=True, timeout=timeout)
        if reg_info is None:
            reg_info = self.register_app(wait=True, timeout=timeout)
        return login_info, reg_info

    # --- events -----------------------------------------------------------
    def next_event(self, timeout=DEFAULT_TIMEOUT) -> Event:
        """The oldest queued event; TimeoutError when none comes in time."""
        return self._take(lambda event: True, timeout, "an event")

    def wait_for(self, name: str, timeout=DEFAULT_TIMEOUT, *, after=0,
                 where: Optional[Callable[[Event], bool]] = None) -> Event:
        """Takes the oldest queued event of `name` (numbered after `after`,
        passing `where`) out of the queue, waiting for it; other events stay
        queued. TimeoutError when none comes in time."""
        def wanted(event):
            return (event.name == name and event.seq > after
                    and (where is None or where(event)))
        return self._take(wanted, timeout, f"a {name} event")

    def next_message(self, timeout=DEFAULT_TIMEOUT) -> Message:
        return self.wait_for("message", timeout).value

    def messages(self, timeout=DEFAULT_TIMEOUT) -> Iterator[Message]:
        """The messages as they come, until none has come for `timeout`."""
        while True:
            try:
                yield self.next_message(timeout)
            except TimeoutError:
                return

    # --- callbacks: override in a subclass (they run on the I/O thread) -----
    def on_register_device(self, result, detail, login_info):
        pass

    def on_connection_changed(self, connected, result, detail):
        pass

    def on_register_app(self, result, detail, reg_info):
        pass

    def on_unregister_app(self, result, detail):
        pass

    def on_message(self, message):
        pass

    def on_subscribe(self, result, detail, topic):
        pass

    def on_unsubscribe(self, result, detail, topic):
        pass

    def on_set_alias(self, result, detail, alias):
        pass

    def on_unset_alias(self, result, detail, alias):
        pass

    # --- inside -------------------------------------------------------------
    def _deliver(self, name, result, detail, value, hook_args):
        failure = None
        try:
            getattr(self, _HOOKS[name])(*hook_args)
        except Exception as error:  # reported; the session goes on
            failure = error
        self._queue(Event(name, result, detail, value))
        if failure is not None:
            _log.error("tarvo_push: %s raised %r", _HOOKS[name], failure,
                       exc_info=failure)
            self.callback_errors.append(failure)
            self._queue(Event("callback_error", value=failure))

    def _queue(self, event):
        with self._cond:
            self._seq += 1
            self._events.append(dataclasses.replace(event, seq=self._seq))
            self._cond.notify_all()

    def _mark(self):
        with self._cond:
            return self._seq

    def _take(self, wanted, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for index, event in enumerate(self._events):
                    if wanted(event):
                        del self._events[index]
                        return event
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"no {what} within {timeout} s")
                self._cond.wait(remaining)

    def _answer(self, name, mark, wait, timeout, where=None):
        if not wait:
            return None
        event = self.wait_for(name, timeout, after=mark, where=where)
        if event.result != 0:
            raise TarvoError(event.result, name, event.detail)
        return event.value

    def _call(self, what, function, *args):
        if not self._handle:
            raise ValueError("the client is closed")
        return check(function(self._handle, *args), what)

    def _text_call(self, name, function, text, category, wait, timeout):
        data, kind = _native.encode(text), _native.encode(category)
        mark = self._mark()
        self._call(name, function, _native.string(data),
                   _native.string(kind))
        expected = data.decode("utf-8", "surrogateescape")
        self._answer(name, mark, wait, timeout,
                     where=lambda event: event.value == expected)

    def _list(self, what, function):
        out = ctypes.POINTER(_native.StringList)()
        self._call(what, function, ctypes.byref(out))
        try:
            items = out.contents
            return [_native.decode(items.items[i]) for i in range(items.count)]
        finally:
            lib.tarvo_free(ctypes.cast(out, ctypes.c_void_p))


@atexit.register
def _close_all():
    # Callbacks must not reach an interpreter that is shutting down.
    for client in list(_live):
        try:
            client.close()
        except TarvoError:
            pass
