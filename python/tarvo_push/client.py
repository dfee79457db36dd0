"""Client: one push session over the C interface, with its callbacks turned
into overridable methods and a queue of events."""

import asyncio
import atexit
import collections
import contextlib
import ctypes
import dataclasses
import logging
import select
import threading
import time
import weakref
from typing import (Any, AsyncIterator, Callable, Counter, Deque, Dict,
                    Generator, Iterator, List, Optional, Tuple, cast)

from . import _native
from ._native import lib
from .records import (AppInfo, ErrorDetail, LoginInfo, Message, RegInfo,
                      TarvoError, check, error_detail, from_native, to_native)

DEFAULT_TIMEOUT = 30.0
# Events a client keeps queued at most, unless given another bound.
DEFAULT_MAX_EVENTS = 10000

_log = logging.getLogger("tarvo_push")
_live: "weakref.WeakSet[Client]" = weakref.WeakSet()
# Set while a callback of any client runs on this thread.
_dispatch = threading.local()
# What a C callback is turned into: event name, result, detail, value and
# the arguments of the on_* method.
_Converted = Tuple[str, int, ErrorDetail, Any, Tuple[Any, ...]]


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


@dataclasses.dataclass(frozen=True)
class ConnectionState:
    """One reading of the connection (Client.connection_state). `state` is
    idle, resolving, connecting, logging_in, online, waiting or
    offline_no_network; `next_attempt_ms` the milliseconds to the next
    connection attempt (-1: none due; after a reported loss, the wait the
    next login puts before its attempt); `last_loss` the words naming the
    last loss ("kick", "stream error (conflict)", ...; empty before one)."""
    state: str
    next_attempt_ms: int
    last_loss: str


@dataclasses.dataclass(frozen=True)
class Stats:
    """Counters of a client since it was made (Client.stats): connection
    attempts and those that logged in, losses by reason (a name as
    tarvo_loss_reason_name gives it -> count, every reason present), the
    wait the next login puts before its attempt, the last keep-alive ping's
    round trip in microseconds (-1 before one was answered), bytes and
    message stanzas in and out, pushes received again and dropped, and
    actions waiting for a stream."""
    attempts: int
    logins: int
    losses: Dict[str, int]
    current_delay_ms: int
    last_ping_round_trip_us: int
    bytes_in: int
    bytes_out: int
    messages_in: int
    messages_out: int
    duplicates_dropped: int
    queued_actions: int


# Event name -> the method it calls.
_HOOKS: Dict[str, str] = {"register_device": "on_register_device",
          "connection": "on_connection_changed",
          "register_app": "on_register_app",
          "unregister_app": "on_unregister_app",
          "message": "on_message",
          "subscribe": "on_subscribe", "unsubscribe": "on_unsubscribe",
          "set_alias": "on_set_alias", "unset_alias": "on_unset_alias"}


def _table(client: "Client") -> _native.Callbacks:
    """The C callback table of `client`, holding it only weakly so that a
    dropped client is collected and destroyed."""
    ref = weakref.ref(client)

    def trampoline(convert: Callable[..., _Converted]) -> Callable[..., None]:
        def call(*args: Any) -> None:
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

    def text_result(name: str) -> Any:
        def convert(_user: Any, result: int, error: Any,
                    text: Any) -> _Converted:
            detail, value = error_detail(error), _native.decode(text.contents)
            return name, result, detail, value, (result, detail, value)
        return _native.ON_TEXT_RESULT(trampoline(convert))

    def registered(_user: Any, result: int, error: Any,
                   login: Any) -> _Converted:
        detail = error_detail(error)
        info = from_native(login.contents, LoginInfo)
        return "register_device", result, detail, info, (result, detail, info)

    def connection(_user: Any, connected: int, result: int,
                   error: Any) -> _Converted:
        detail = error_detail(error)
        return ("connection", result, detail, bool(connected),
                (bool(connected), result, detail))

    def app_registered(_user: Any, result: int, error: Any,
                       reg: Any) -> _Converted:
        detail = error_detail(error)
        info = from_native(reg.contents, RegInfo)
        return "register_app", result, detail, info, (result, detail, info)

    def app_unregistered(_user: Any, result: int,
                         error: Any) -> _Converted:
        detail = error_detail(error)
        return "unregister_app", result, detail, None, (result, detail)

    def message(_user: Any, native: Any) -> _Converted:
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
    client's queue (next_event, wait_for, messages). An on_* method that
    returns True has handled its event: it is not queued (a long-running
    host that handles everything in its overrides queues nothing). The
    queue keeps the newest `max_events` events; older ones are dropped and
    counted in dropped_events. With wait=True an operation waits for its
    answer and raises TarvoError unless it succeeded (its answer is queued
    whatever the on_* method returns). An exception raised by an on_*
    method is logged, kept in callback_errors (the newest `max_events`)
    and queued as a callback_error event; the session goes on. As a
    context manager the client logs out and is destroyed on exit."""

    def __init__(self, *, max_events: int = DEFAULT_MAX_EVENTS) -> None:
        if max_events < 1:
            raise ValueError("max_events must be at least 1")
        self.max_events = max_events
        self.dropped_events = 0
        self.callback_errors: List[Exception] = []
        self._cond = threading.Condition()
        self._events: Deque[Event] = collections.deque()
        # Event name -> operations waiting for an answer of that name.
        self._awaited: Counter[str] = collections.Counter()
        self._seq = 0
        self._callbacks = _table(self)
        handle = lib.tarvo_client_create()
        if not handle:
            raise TarvoError(-3, "tarvo_client_create")
        self._handle: Optional[int] = handle
        # The descriptor of the host's loop once use_host_loop switched the
        # client: callbacks then run in dispatch(), on its caller's thread.
        self._host_fd: Optional[int] = None
        # The asyncio loop watching it for events(), until that ends or
        # close() takes the watch down (the descriptor closes with it).
        self._reader: Optional[asyncio.AbstractEventLoop] = None
        check(lib.tarvo_client_set_callbacks(handle,
                                             ctypes.byref(self._callbacks)),
              "set_callbacks")
        _live.add(self)

    @property
    def client_id(self) -> int:
        """The id the library's diagnostic records of this client carry
        (set_diagnostic_record_sink); 0 once closed."""
        return int(lib.tarvo_client_id(self._handle)) if self._handle else 0

    # --- life ---------------------------------------------------------------
    def close(self) -> None:
        """Stops the callbacks and ends the session; idempotent. Not from an
        on_* method of this client (TarvoError IN_CALLBACK)."""
        handle, self._handle = self._handle, None
        self._unwatch()
        if handle:
            result = lib.tarvo_client_destroy(handle)
            if result < 0:
                self._handle = handle
                check(result, "close")
        _live.discard(self)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        try:
            if self._handle and self.is_connected():
                self.logout(wait=True, timeout=10)
        except (TarvoError, TimeoutError) as error:
            _log.warning("tarvo_push: logout on exit: %s", error)
        finally:
            self.close()

    def __del__(self) -> None:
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
    def register_device(self, app: AppInfo, *, wait: bool = False,
                        timeout: float = DEFAULT_TIMEOUT) -> Optional[LoginInfo]:
        """Starts device registration; with wait, its LoginInfo."""
        native, _keep = to_native(app, _native.AppInfo)
        with self._awaiting("register_device", wait) as mark:
            self._call("register_device", lib.tarvo_client_register_device,
                       ctypes.byref(native))
            return cast(Optional[LoginInfo],
                        self._answer("register_device", mark, wait, timeout))

    def login(self, app: AppInfo, login_info: LoginInfo,
              reg_info: Optional[RegInfo] = None, *, wait: bool = False,
              timeout: float = DEFAULT_TIMEOUT) -> None:
        """Starts a login; with wait, until the connection is up."""
        native_app, keep_app = to_native(app, _native.AppInfo)
        native_login, keep_login = to_native(login_info, _native.LoginInfo)
        native_reg, keep_reg = to_native(reg_info or RegInfo(),
                                         _native.RegInfo)
        with self._awaiting("connection", wait) as mark:
            self._call("login", lib.tarvo_client_login,
                       ctypes.byref(native_app), ctypes.byref(native_login),
                       ctypes.byref(native_reg))
            if wait:
                event = self.wait_for("connection", timeout, after=mark)
                if not event.value:
                    raise TarvoError(event.result, "login", event.detail)

    def logout(self, *, wait: bool = False,
               timeout: float = DEFAULT_TIMEOUT) -> None:
        """Ends the session; with wait, until a connection is reported
        lost (when there was one)."""
        was_connected = self.is_connected()
        with self._awaiting("connection", wait and was_connected) as mark:
            self._call("logout", lib.tarvo_client_logout)
            if wait and was_connected:
                self.wait_for("connection", timeout, after=mark,
                              where=lambda event: not event.value)

    def is_connected(self) -> bool:
        return bool(self._call("is_connected", lib.tarvo_client_is_connected))

    def register_app(self, *, wait: bool = False,
                     timeout: float = DEFAULT_TIMEOUT) -> Optional[RegInfo]:
        """Registers the application; with wait, its RegInfo."""
        with self._awaiting("register_app", wait) as mark:
            self._call("register_app", lib.tarvo_client_register_app)
            return cast(Optional[RegInfo],
                        self._answer("register_app", mark, wait, timeout))

    def unregister_app(self, *, wait: bool = False,
                       timeout: float = DEFAULT_TIMEOUT) -> None:
        with self._awaiting("unregister_app", wait) as mark:
            self._call("unregister_app", lib.tarvo_client_unregister_app)
            self._answer("unregister_app", mark, wait, timeout)

    def set_alias(self, alias: str, category: str = "", *,
                  wait: bool = False,
                  timeout: float = DEFAULT_TIMEOUT) -> None:
        self._text_call("set_alias", lib.tarvo_client_set_alias, alias,
                        category, wait, timeout)

    def unset_alias(self, alias: str, category: str = "", *,
                    wait: bool = False,
                    timeout: float = DEFAULT_TIMEOUT) -> None:
        self._text_call("unset_alias", lib.tarvo_client_unset_alias, alias,
                        category, wait, timeout)

    def subscribe(self, topic: str, category: str = "", *,
                  wait: bool = False,
                  timeout: float = DEFAULT_TIMEOUT) -> None:
        self._text_call("subscribe", lib.tarvo_client_subscribe, topic,
                        category, wait, timeout)

    def unsubscribe(self, topic: str, category: str = "", *,
                    wait: bool = False,
                    timeout: float = DEFAULT_TIMEOUT) -> None:
        self._text_call("unsubscribe", lib.tarvo_client_unsubscribe, topic,
                        category, wait, timeout)

    def reconnect_now(self) -> None:
        """Cuts a pending reconnect delay short: a waiting attempt starts
        now; after a loss, the next login connects at once. Does nothing
        while logged in, while an attempt is under way and logged out."""
        self._call("reconnect_now", lib.tarvo_client_reconnect_now)

    def connection_state(self) -> ConnectionState:
        """Where the connection stands, as the library sees it now."""
        native = _native.ConnectionState()
        native.struct_size = ctypes.sizeof(native)
        self._call("state", lib.tarvo_client_state, ctypes.byref(native))
        return ConnectionState(
            _native.STATE_NAMES[native.state], native.next_attempt_ms,
            native.last_loss.decode("utf-8", "replace"))

    def stats(self) -> Stats:
        """The client's counters now."""
        native = _native.Stats()
        native.struct_size = ctypes.sizeof(native)
        self._call("stats", lib.tarvo_client_stats, ctypes.byref(native))
        losses: Dict[str, int] = {}
        for reason in range(_native.LOSS_REASON_COUNT):
            name: Optional[bytes] = lib.tarvo_loss_reason_name(reason)
            losses[name.decode() if name else str(reason)] = int(
                native.losses[reason])
        return Stats(int(native.attempts), int(native.logins), losses,
                     int(native.current_delay_ms),
                     int(native.last_ping_round_trip_us),
                     int(native.bytes_in), int(native.bytes_out),
                     int(native.messages_in), int(native.messages_out),
                     int(native.duplicates_dropped),
                     int(native.queued_actions))

    # --- the host's own loop ------------------------------------------------
    def use_host_loop(self) -> int:
        """Switches the client, for the rest of its life, to callbacks on
        the host's loop: from now on every on_* method runs (and every event
        is queued) inside dispatch(), on the thread that calls it, never on
        the library's I/O thread. Returns the descriptor that is readable
        while callbacks wait (watch it, never read or close it); the same on
        later calls. Operations with wait=True then dispatch while they
        wait, on their own thread. events() does all of this for asyncio."""
        if self._host_fd is None:
            fd = ctypes.c_int(-1)
            self._call("use_host_loop", lib.tarvo_client_use_host_loop,
                       ctypes.byref(fd))
            self._host_fd = int(fd.value)
        return self._host_fd

    def dispatch(self, most: int = 1 << 30) -> int:
        """Runs up to `most` queued callbacks on this thread; how many ran
        (0 before use_host_loop)."""
        return self._call("dispatch", lib.tarvo_client_dispatch, most)

    async def events(self, *, batch: int = 64) -> AsyncIterator[Event]:
        """The events as they come, on the running asyncio loop: switches
        the client to the host's loop, watches its descriptor with
        loop.add_reader and dispatches there, so every on_* method runs on
        the loop's thread. Queued events (of any name) are taken from the
        queue as they are yielded. Ends when the iteration is left or the
        client is closed (close() also takes the descriptor out of the
        loop; call it on the loop's thread)."""
        loop = asyncio.get_running_loop()
        fd = self.use_host_loop()
        arrived = asyncio.Event()

        def readable() -> None:
            if self._handle:
                self.dispatch(batch)
            arrived.set()

        if self._reader is not None:
            raise RuntimeError("events() is already being iterated")
        loop.add_reader(fd, readable)
        self._reader = loop
        try:
            # A close() inside the iteration ends it.
            while self._handle:
                with self._cond:
                    event = self._events.popleft() if self._events else None
                if event is not None:
                    yield event
                    continue
                # Only readable() queues events here (on this thread), and it
                # runs while this waits: none is missed.
                arrived.clear()
                await arrived.wait()
        finally:
            if self._reader is loop:
                self._unwatch()

    def _unwatch(self) -> None:
        """Takes the descriptor out of the asyncio loop watching it."""
        loop, self._reader = self._reader, None
        if loop is not None and self._host_fd is not None \
                and not loop.is_closed():
            loop.remove_reader(self._host_fd)

    def aliases(self) -> List[str]:
        """The aliases set successfully so far."""
        return self._list("aliases", lib.tarvo_client_aliases)

    def topics(self) -> List[str]:
        """The topics subscribed successfully so far."""
        return self._list("topics", lib.tarvo_client_topics)

    def connect(self, app: AppInfo, login_info: Optional[LoginInfo] = None,
                reg_info: Optional[RegInfo] = None,
                timeout: float = DEFAULT_TIMEOUT) -> Tuple[LoginInfo, RegInfo]:
        """The way in, waiting for each step: registers the device unless
        login_info is given, logs in, registers the application unless
        reg_info is given. The (LoginInfo, RegInfo) to keep."""
        if login_info is None:
            login_info = cast(LoginInfo, self.register_device(
                app, wait=True, timeout=timeout))
        self.login(app, login_info, reg_info, wait=True, timeout=timeout)
        if reg_info is None:
            reg_info = cast(RegInfo,
                            self.register_app(wait=True, timeout=timeout))
        return login_info, reg_info

    # --- events -----------------------------------------------------------
    def queued_events(self) -> int:
        """How many events are queued now."""
        with self._cond:
            return len(self._events)

    def next_event(self, timeout: float = DEFAULT_TIMEOUT) -> Event:
        """The oldest queued event; TimeoutError when none comes in time."""
        return self._take(lambda event: True, timeout, "an event")

    def wait_for(self, name: str, timeout: float = DEFAULT_TIMEOUT, *,
                 after: int = 0,
                 where: Optional[Callable[[Event], bool]] = None) -> Event:
        """Takes the oldest queued event of `name` (numbered after `after`,
        passing `where`) out of the queue, waiting for it; other events stay
        queued. TimeoutError when none comes in time."""
        def wanted(event: Event) -> bool:
            return (event.name == name and event.seq > after
                    and (where is None or where(event)))
        return self._take(wanted, timeout, f"a {name} event")

    def next_message(self, timeout: float = DEFAULT_TIMEOUT) -> Message:
        value: Message = self.wait_for("message", timeout).value
        return value

    def messages(self, timeout: float = DEFAULT_TIMEOUT) -> Iterator[Message]:
        """The messages as they come, until none has come for `timeout`."""
        while True:
            try:
                yield self.next_message(timeout)
            except TimeoutError:
                return

    # --- callbacks: override in a subclass (they run on the I/O thread) -----
    def on_register_device(self, result: int, detail: ErrorDetail,
                           login_info: LoginInfo) -> Optional[bool]:
        pass

    def on_connection_changed(self, connected: bool, result: int,
                              detail: ErrorDetail) -> Optional[bool]:
        pass

    def on_register_app(self, result: int, detail: ErrorDetail,
                        reg_info: RegInfo) -> Optional[bool]:
        pass

    def on_unregister_app(self, result: int,
                          detail: ErrorDetail) -> Optional[bool]:
        pass

    def on_message(self, message: Message) -> Optional[bool]:
        pass

    def on_subscribe(self, result: int, detail: ErrorDetail,
                     topic: str) -> Optional[bool]:
        pass

    def on_unsubscribe(self, result: int, detail: ErrorDetail,
                       topic: str) -> Optional[bool]:
        pass

    def on_set_alias(self, result: int, detail: ErrorDetail,
                     alias: str) -> Optional[bool]:
        pass

    def on_unset_alias(self, result: int, detail: ErrorDetail,
                       alias: str) -> Optional[bool]:
        pass

    # --- inside -------------------------------------------------------------
    def _deliver(self, name: str, result: int, detail: ErrorDetail,
                 value: Any, hook_args: Tuple[Any, ...]) -> None:
        failure: Optional[Exception] = None
        handled = False
        try:
            handled = getattr(self, _HOOKS[name])(*hook_args) is True
        except Exception as error:  # reported; the session goes on
            failure = error
        self._queue(Event(name, result, detail, value), handled)
        if failure is not None:
            _log.error("tarvo_push: %s raised %r", _HOOKS[name], failure,
                       exc_info=failure)
            with self._cond:
                self.callback_errors.append(failure)
                del self.callback_errors[:-self.max_events]
            self._queue(Event("callback_error", value=failure))

    def _queue(self, event: Event, handled: bool = False) -> None:
        with self._cond:
            self._seq += 1
            # A handled event is queued only for an operation waiting for it.
            if handled and self._awaited[event.name] <= 0:
                return
            if len(self._events) >= self.max_events:
                self._events.popleft()
                if self.dropped_events == 0:
                    _log.warning("tarvo_push: more than %d events queued; "
                                 "dropping the oldest (handle them in the "
                                 "on_* methods or take them from the queue)",
                                 self.max_events)
                self.dropped_events += 1
            self._events.append(dataclasses.replace(event, seq=self._seq))
            self._cond.notify_all()

    @contextlib.contextmanager
    def _awaiting(self, name: str, wait: bool) -> Generator[int, None, None]:
        """The mark before an operation; with `wait`, its answer is queued
        even when an on_* method handles it, until the block ends."""
        with self._cond:
            mark = self._seq
            if wait:
                self._awaited[name] += 1
        try:
            yield mark
        finally:
            if wait:
                with self._cond:
                    self._awaited[name] -= 1

    def _take(self, wanted: Callable[[Event], bool], timeout: float,
              what: str) -> Event:
        deadline = time.monotonic() + timeout
        if self._host_fd is not None:
            return self._take_dispatching(wanted, deadline, timeout, what)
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

    def _take_dispatching(self, wanted: Callable[[Event], bool],
                          deadline: float, timeout: float,
                          what: str) -> Event:
        """_take on the host's loop: the callbacks run here, while waiting."""
        fd = cast(int, self._host_fd)
        while True:
            with self._cond:
                for index, event in enumerate(self._events):
                    if wanted(event):
                        del self._events[index]
                        return event
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no {what} within {timeout} s")
            select.select([fd], [], [], remaining)
            self.dispatch()

    def _answer(self, name: str, mark: int, wait: bool, timeout: float,
                where: Optional[Callable[[Event], bool]] = None) -> Any:
        if not wait:
            return None
        event = self.wait_for(name, timeout, after=mark, where=where)
        if event.result != 0:
            raise TarvoError(event.result, name, event.detail)
        return event.value

    def _call(self, what: str, function: Callable[..., int],
              *args: Any) -> int:
        if not self._handle:
            raise ValueError("the client is closed")
        return check(function(self._handle, *args), what)

    def _text_call(self, name: str, function: Callable[..., int],
                   text: str, category: str, wait: bool,
                   timeout: float) -> None:
        data, kind = _native.encode(text), _native.encode(category)
        expected = data.decode("utf-8", "surrogateescape")
        with self._awaiting(name, wait) as mark:
            self._call(name, function, _native.string(data),
                       _native.string(kind))
            self._answer(name, mark, wait, timeout,
                         where=lambda event: bool(event.value == expected))

    def _list(self, what: str, function: Callable[..., int]) -> List[str]:
        out = ctypes.POINTER(_native.StringList)()
        self._call(what, function, ctypes.byref(out))
        try:
            items = out.contents
            return [_native.decode(items.items[i]) for i in range(items.count)]
        finally:
            lib.tarvo_free(ctypes.cast(out, ctypes.c_void_p))


@atexit.register
def _close_all() -> None:
    # Callbacks must not reach an interpreter that is shutting down.
    for client in list(_live):
        try:
            client.close()
        except TarvoError:
            pass
