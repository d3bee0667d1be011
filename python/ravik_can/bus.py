"""python-can bus for the RAVIK USB CAN interface, on top of RAVDLL."""

import collections
import ctypes
import gc
import logging
import re
import threading
import time
import weakref

import can

from . import _library as lib_

# As python-can's own interfaces: "can.<interface>".
log = logging.getLogger("can.ravik")
# python-can's own, where BusABC.recv() logs each message received.
_RECEIVE_LOG = logging.getLogger("can.bus")
_UNKNOWN = object()

EXTENDED_FLAG = 1 << 31
REMOTE_FLAG = 1 << 30
EXTENDED_MASK = 0x1FFFFFFF
STANDARD_MASK = 0x7FF

# The interface's CAN controller runs from 40 MHz; Set_BR picks the nearest rate it can make.
_CLOCK = 40000000
# The bit-rate rule of every front end (can_library/client/bit_rate_rule.h): classic CAN's
# range, and a rate the interface makes within 1 %.
LOWEST_BITRATE = 10000
HIGHEST_BITRATE = 1000000
BITRATE_TOLERANCE_PERCENT = 1
BITRATE_TOLERANCE = BITRATE_TOLERANCE_PERCENT / 100

# A send that finds the library's command queue full waits this long, doubling up to the longest.
_SHORTEST_PAUSE = 0.0002
_LONGEST_PAUSE = 0.002

# While frames stream in, recv() takes what came this often (seconds): the link thread
# then wakes nobody, and the reader wakes once per this time rather than for each batch.
# Each wake-up costs the reader far more than the frames it brings (on a virtual
# machine 30-50 us of CPU), so 5 ms keeps a 2500 frames/s stream near 1 wake-up per
# 12 frames, for a delay that stays below the chip's own default latency timer (16 ms).
_GATHER_TIME = 0.005
_LONGEST_GATHER_TIME = 1.0

# How long shutdown() waits for a periodic task's thread to see that it was stopped.
_LONGEST_TASK_WAIT = 1.0

# shutdown() waits until the link has confirmed every frame handed over, in slices this
# long (so that Ctrl-C is heard), at most _LONGEST_DRAIN in all: a link whose interface
# stops acknowledging gives up by itself well before (ten repeats 2 s apart).
_DRAIN_SLICE_MS = 100
_LONGEST_DRAIN = 60.0

# Room for the reason a refused open gives (it names the interfaces listed).
_MESSAGE_SIZE = 512


class RavikMessage(can.Message):
    """A received frame; `device_timestamp` is the interface's own clock in
    milliseconds (unsigned 32-bit, wraps), `timestamp` the host's time."""

    __slots__ = ("device_timestamp",)

    def __init__(self, *args, device_timestamp=0, **kwargs):
        super().__init__(*args, **kwargs)
        self.device_timestamp = device_timestamp

    @classmethod
    def _received(cls, timestamp, arbitration_id, is_extended_id, is_remote_frame, dlc, data,
                  channel, device_timestamp, is_rx=True):
        """A received frame (is_rx False: the bus's own, sent) as
        can.Message(..., check=False) makes it, with `data` a bytearray, at a
        fraction of its cost: the slots set directly."""
        msg = _new_message(cls)
        msg.timestamp = timestamp
        msg.arbitration_id = arbitration_id
        msg.is_extended_id = is_extended_id
        msg.is_remote_frame = is_remote_frame
        msg.is_error_frame = False
        msg.channel = channel
        msg.dlc = dlc
        msg.data = data
        msg.is_fd = False
        msg.is_rx = is_rx
        msg.bitrate_switch = False
        msg.error_state_indicator = False
        msg.device_timestamp = device_timestamp
        return msg

    # can.Message's copies are plain Messages: keep the class and the device clock.
    def __copy__(self):
        return RavikMessage(
            timestamp=self.timestamp, arbitration_id=self.arbitration_id,
            is_extended_id=self.is_extended_id, is_remote_frame=self.is_remote_frame,
            is_error_frame=self.is_error_frame, channel=self.channel, dlc=self.dlc,
            data=self.data, is_fd=self.is_fd, is_rx=self.is_rx,
            bitrate_switch=self.bitrate_switch,
            error_state_indicator=self.error_state_indicator,
            device_timestamp=self.device_timestamp, check=False)

    def __deepcopy__(self, memo):
        copied = self.__copy__()
        copied.data = bytearray(self.data)
        return copied


_new_message = can.Message.__new__

# The slots _received sets: a python-can whose messages have others builds them through __init__.
_RECEIVED_SLOTS = {"timestamp", "arbitration_id", "is_extended_id", "is_remote_frame",
                   "is_error_frame", "channel", "dlc", "data", "is_fd", "is_rx", "bitrate_switch",
                   "error_state_indicator", "device_timestamp"}


def _slots(cls):
    return {name for klass in cls.__mro__ for name in getattr(klass, "__slots__", ())
            if name not in ("__weakref__", "__dict__")}


if _slots(RavikMessage) != _RECEIVED_SLOTS or RavikMessage.__dictoffset__:
    def _received_through_init(cls, timestamp, arbitration_id, is_extended_id, is_remote_frame,
                                dlc, data, channel, device_timestamp, is_rx=True):
        return cls(timestamp=timestamp, arbitration_id=arbitration_id,
                   is_extended_id=is_extended_id, is_remote_frame=is_remote_frame, dlc=dlc,
                   data=data, channel=channel, is_rx=is_rx, device_timestamp=device_timestamp,
                   check=False)

    RavikMessage._received = classmethod(_received_through_init)


def nearest_bitrate(rate):
    """The bit rate Set_BR(rate) makes: the first closest candidate, the largest
    prescaler first, then the shortest segments."""
    best, best_error = None, 0x7FFFFFFF
    for prescaler in range(64, 0, -1):
        for segment in range(1, 9):
            candidate = _CLOCK // (2 * prescaler * (3 * segment + 1))
            if abs(candidate - rate) < best_error:
                best, best_error = candidate, abs(candidate - rate)
    return best


def bitrate_verdict(rate):
    """(accepted, nearest): the rate the interface makes from LOWEST_BITRATE to
    HIGHEST_BITRATE nearest `rate`, and whether `rate` is in that range and made
    within BITRATE_TOLERANCE_PERCENT; candidates in Set_BR's order, ties to the first."""
    best, best_error = 0, None
    for prescaler in range(64, 0, -1):
        for segment in range(1, 9):
            candidate = _CLOCK // (2 * prescaler * (3 * segment + 1))
            if not LOWEST_BITRATE <= candidate <= HIGHEST_BITRATE:
                continue
            if best_error is None or abs(candidate - rate) < best_error:
                best, best_error = candidate, abs(candidate - rate)
    accepted = (LOWEST_BITRATE <= rate <= HIGHEST_BITRATE
                and best_error * 100 <= rate * BITRATE_TOLERANCE_PERCENT)
    return accepted, best


def bitrate_refusal(rate):
    """Why the interface cannot run at `rate`, in the words of every front end
    (can_library/client/bit_rate_rule.cpp); empty when it can."""
    accepted, nearest = bitrate_verdict(rate)
    if accepted:
        return ""
    head = f"bit rate {rate} cannot be made: "
    made = f"the nearest the interface makes is {nearest} bit/s"
    if not LOWEST_BITRATE <= rate <= HIGHEST_BITRATE:
        return f"{head}classic CAN runs at {LOWEST_BITRATE} to {HIGHEST_BITRATE} bit/s; {made}"
    return f"{head}{made}, more than {BITRATE_TOLERANCE_PERCENT} % away"


_CHANNEL = re.compile(r"(?:ravik)?([0-9]+)", re.ASCII)
_SERIAL_CHANNEL = re.compile(r"serial:(\S+)", re.ASCII)


def interface_selector(channel, serial=None):
    """(selector, index or None) of the interface a `channel` names: N, "N" or
    "ravikN" (the Nth interface listed), "serial:S" (the one whose serial number is
    S); `serial` chooses by serial number whatever the channel's index. Anything
    else (another interface's channel name, copied from its configuration) is
    refused, rather than read as an index."""
    index = None
    if isinstance(channel, int) and not isinstance(channel, bool) and channel >= 0:
        index = channel
    elif isinstance(channel, str):
        named = _CHANNEL.fullmatch(channel.strip())
        by_serial = _SERIAL_CHANNEL.fullmatch(channel.strip())
        if named:
            index = int(named.group(1))
        elif by_serial and serial is None:
            serial = by_serial.group(1)
    if index is None and serial is None:
        raise ValueError(f"channel {channel!r} is not a RAVIK interface: give its index "
                         f"(0 or \"0\"), its name (\"ravik0\") or its serial number (\"serial:S\")")
    if serial is not None:
        serial = str(serial).strip()
        if not serial or any(c.isspace() for c in serial):
            raise ValueError(f"serial {serial!r} is not a serial number")
        return f"serial:{serial}", None
    return f"index:{index}", index


def identifier_value(msg):
    """The 32-bit identifier value Send_CAN takes (and the loopback returns)."""
    if msg.is_extended_id:
        if not 0 <= msg.arbitration_id <= EXTENDED_MASK:
            raise ValueError(f"extended identifier 0x{msg.arbitration_id:X} out of range")
        value = msg.arbitration_id | EXTENDED_FLAG
    else:
        if not 0 <= msg.arbitration_id <= STANDARD_MASK:
            raise ValueError(f"standard identifier 0x{msg.arbitration_id:X} out of range")
        value = msg.arbitration_id
    return value | REMOTE_FLAG if msg.is_remote_frame else value


class _Link:
    """The link a bus opened, and what its callbacks reach: the frame source and
    the link's events. It holds no reference to its bus, so a bus that is
    dropped without shutdown() can be collected, and its finalizer closes the
    link (also at the interpreter's exit)."""

    def __init__(self, lib, own_frames, gather_time):
        self.lib = lib
        self.frames = lib_.frame_source(own_frames, gather_time)
        self.changed = threading.Condition()  # notified on the link's events
        self.connected = False
        self.failure = None  # event that ended the start (5, 10)
        self.lost = None     # event that ended a connected link (5 or 10)
        self.handle = lib_.Link(0)
        # Kept alive as long as the link: the library calls them.
        self.on_event = lib_.EventCallback(self._on_event)
        self.callbacks, self.context = self.frames.callbacks(self.on_event)
        self.closing = threading.Lock()

    # On the link's thread.
    def _on_event(self, context, code):
        with self.changed:
            if code == lib_.CONNECTED:
                self.connected = True
            else:
                if self.failure is None:
                    self.failure = code
                if self.connected and self.lost is None:
                    self.lost = code
                    self.frames.interrupt()  # wakes a reader
                    log.warning("link lost: %s", lib_.reason(code))
            self.changed.notify_all()

    def open(self, selector):
        """(status, reason) of opening the link on the interface `selector` chooses."""
        message = ctypes.create_string_buffer(_MESSAGE_SIZE)
        status = self.lib.Ravdll_open_link(selector.encode(), ctypes.byref(self.callbacks), self.context,
                                           ctypes.byref(self.handle), message, _MESSAGE_SIZE)
        return status, message.value.decode("utf-8", "replace")

    def close(self):
        # Idempotent; also the finalizer of a bus that was never shut down. Returns once
        # the link's thread has ended: no callback runs afterwards.
        with self.closing:
            if self.handle.value:
                self.lib.Ravdll_close_link(self.handle)
                self.handle.value = 0

    def wait_sent(self, longest):
        """Waits until the link confirmed every frame handed over; False when it did
        not within `longest` seconds or the link stopped."""
        deadline = time.monotonic() + longest
        while True:
            status = self.lib.Ravdll_wait_sent(self.handle, _DRAIN_SLICE_MS)
            if status != lib_.STATUS_TIMEOUT:
                return status == lib_.STATUS_OK
            if time.monotonic() >= deadline:
                return False


class RavikBus(can.BusABC):
    """The RAVIK interface `channel`: its index in the driver's list (N, "N",
    "ravikN") or its serial number ("serial:S", or `serial=S`).

    Keyword arguments: `bitrate` (bit/s), `line`, `line_status` (passed to
    the interface after the link is up), `library` (path of RAVDLL; default
    RAVDLL_LIBRARY or the platform name), `connect_timeout` (seconds to wait
    for the interface's answer, default 5), `gather_time` (seconds: while
    frames stream in, recv() takes them this often, so that a received frame
    waits at most this much longer and the stream costs a fraction of the
    CPU; default 0.005; 0: each batch the link delivers wakes the reader),
    `receive_own_messages` (the bus's own frames, is_rx False, when the
    interface acknowledged them). Any number of buses per process, one per
    interface. Values may be text, as python-can's configuration files give them.
    """

    def __init__(self, channel=0, can_filters=None, bitrate=None, line=None,
                 line_status=None, library=None, connect_timeout=5.0,
                 gather_time=_GATHER_TIME, *, fd=False,
                 data_bitrate=None, timing=None, receive_own_messages=False,
                 single_handle=None, state=None, description=None, serial=None, **kwargs):
        # `description` comes with the dictionaries of detect_available_configs(): not needed.
        selector, index = interface_selector(channel, serial)
        own_frames = _check_arguments(bitrate, fd, data_bitrate, timing, receive_own_messages, state,
                                      kwargs)
        line, line_status = _number(line, "line"), _number(line_status, "line_status")
        connect_timeout = _seconds(connect_timeout, "connect_timeout")
        gather_time = _seconds(gather_time, "gather_time")
        if not 0 <= gather_time <= _LONGEST_GATHER_TIME:
            raise ValueError(f"gather_time must be from 0 to {_LONGEST_GATHER_TIME} s, not {gather_time}")
        self.channel = channel  # as the user named it, for msg.channel and logs
        self._index = index
        self._description = None
        self._serial = None
        self._closed = False
        self._link = None
        self._ready = collections.deque()  # received messages taken from the link's source
        self._taking = threading.Lock()    # one thread takes at a time, in order
        super().__init__(channel=channel, can_filters=can_filters)
        try:
            lib = lib_.load(library)
        except OSError as e:
            raise can.CanInterfaceNotImplementedError(f"cannot load RAVDLL: {e}") from e

        link = _Link(lib, own_frames, gather_time)
        self._link = link
        self._finalizer = weakref.finalize(self, link.close)
        try:
            self._open(selector, connect_timeout)
            for value, export, name in ((bitrate, lib.Ravdll_set_bit_rate, "bitrate"),
                                        (line, lib.Ravdll_select_line, "line"),
                                        (line_status, lib.Ravdll_set_line_status, "line_status")):
                if value is not None:
                    self._command(export, int(value), name)
        except BaseException:
            self.shutdown()
            raise
        log.debug("%s: link up; bitrate %s, line %s, line status %s", self.channel_info,
                  bitrate, line, line_status)

    def _open(self, selector, timeout):
        link = self._link
        lib = link.lib
        status, listed = lib_.interfaces(lib)
        if status != lib_.STATUS_OK:
            code = lib_.STATUS_CODES.get(status)
            raise can.CanInitializationError(
                f"cannot list the interfaces: {lib_.reason(code) if code else lib_.status_text(lib, status)}",
                error_code=code)
        if not listed:
            raise can.CanInitializationError(f"cannot open {selector}: {lib_.reason(lib_.NO_DEVICE)}",
                                             error_code=lib_.NO_DEVICE)
        status, why = link.open(selector)
        if status == lib_.STATUS_IN_USE:
            # A bus dropped inside a reference cycle is only finalized by the collector.
            gc.collect()
            status, why = link.open(selector)
        if status != lib_.STATUS_OK:
            code = lib_.STATUS_CODES.get(status)
            if status == lib_.STATUS_NO_MATCH and self._index is not None:
                text = f"no RAVIK interface {self._index}: the driver lists {len(listed)} ({why})"
            elif status == lib_.STATUS_OPEN_FAILED:
                text = f"cannot open {selector}: {lib_.reason(code)}"
            else:
                text = f"cannot open {selector}: {why or lib_.status_text(lib, status)}"
            raise can.CanInitializationError(text, error_code=code)
        chosen = ctypes.c_int32(-1)
        lib.Ravdll_choose_interface(selector.encode(), ctypes.byref(chosen), None, 0)
        info = next((i for i in listed if i.index == chosen.value), None)
        if info is not None:
            self._index = info.index
            self._description = lib_.text(info.description)
            self._serial = lib_.text(info.serial) or None
        self.channel_info = f"RAVIK interface ravik{self._index}: {self._description}"
        with link.changed:
            answered = link.changed.wait_for(
                lambda: link.connected or link.failure is not None, timeout)
            failure = link.failure
        if not answered:
            raise can.CanInitializationError(
                f"the interface did not answer within {timeout} s", error_code=lib_.NO_ANSWER)
        if failure is not None and not link.connected:
            raise can.CanInitializationError(f"cannot start the link: {lib_.reason(failure)}",
                                             error_code=failure)

    def _command(self, export, argument, what):
        status = export(self._link.handle, argument)
        if status != lib_.STATUS_OK:
            code = lib_.STATUS_CODES.get(status)
            raise can.CanInitializationError(
                f"{what} refused: {lib_.reason(code) if code else lib_.status_text(self._link.lib, status)}",
                error_code=code)

    def _check_usable(self):
        if self._closed:
            raise can.CanOperationError("the bus is shut down")
        lost = self._link.lost
        if lost is not None:
            raise can.CanOperationError(f"link lost: {lib_.reason(lost)}", error_code=lost)

    @property
    def state(self):
        """ERROR once the link is lost (the interface stopped answering or has
        the wrong firmware), else ACTIVE. The interface has no other states."""
        link = self._link
        return can.BusState.ERROR if link is not None and link.lost is not None \
            else can.BusState.ACTIVE

    @state.setter
    def state(self, new_state):
        # What can.logger --active / --passive set.
        if new_state == can.BusState.PASSIVE:
            raise can.CanOperationError(_NO_LISTEN_ONLY)
        if new_state != can.BusState.ACTIVE:
            raise can.CanOperationError(f"the RAVIK interface's state cannot be set to {new_state.name}")

    def send(self, msg, timeout=None):
        """Hands `msg` to the library's command queue. While the queue is full,
        waits up to `timeout` seconds for room (None: as long as it takes,
        0: not at all), then raises CanOperationError (error_code 6)."""
        self._check_usable()
        if msg.is_error_frame or msg.is_fd:
            raise can.CanOperationError("the RAVIK interface sends classic data and remote frames only")
        value = identifier_value(msg)
        if msg.is_remote_frame:
            # The interface takes the remote frame's DLC from the length, and no data.
            length, buffer, data = msg.dlc, None, b""
        else:
            data = bytes(msg.data)
            length = len(data)
            buffer = (ctypes.c_uint8 * length).from_buffer_copy(data) if length else None
        if not 0 <= length <= 8:
            raise ValueError(f"{length} data bytes: a CAN frame carries 0 to 8")
        link = self._link
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        pause = _SHORTEST_PAUSE
        while True:
            status = link.lib.Ravdll_send_frame(link.handle, value, buffer, length, None)
            if status == lib_.STATUS_OK:
                return
            self._check_usable()
            code = lib_.STATUS_CODES.get(status)
            if status != lib_.STATUS_QUEUE_FULL:
                if status == lib_.STATUS_STOPPED:
                    code = link.lost or link.failure or lib_.NO_ANSWER
                raise can.CanOperationError(
                    f"frame not sent: {lib_.reason(code) if code else lib_.status_text(link.lib, status)}",
                    error_code=code)
            # The link thread frees room as the interface acknowledges; a lost link wakes us.
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise can.CanOperationError(
                    f"frame not sent within {timeout} s: {lib_.reason(code)}", error_code=code)
            with link.changed:
                if link.lost is None:
                    link.changed.wait(lib_.timer_rounded(pause if left is None else min(pause, left)))
            pause = min(2 * pause, _LONGEST_PAUSE)

    def recv(self, timeout=None):
        # python-can's recv() without its calls per message, for a message taken
        # already while nothing filters or logs what is received; else its own.
        if (self._ready and getattr(self, "_filters", _UNKNOWN) is None
                and not _RECEIVE_LOG.isEnabledFor(self.RECV_LOGGING_LEVEL)):
            try:
                return self._ready.popleft()
            except IndexError:  # another thread took it
                pass
        return super().recv(timeout)

    def _recv_internal(self, timeout):
        ready = self._ready
        deadline = None
        while True:
            if ready:
                try:
                    return ready.popleft(), False
                except IndexError:  # another thread took it
                    continue
            if deadline is None and timeout is not None:
                deadline = time.monotonic() + timeout
            if self._closed:
                raise can.CanOperationError("the bus is shut down")
            link = self._link
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not self._take(left):
                if link.lost is not None:  # every later read fails too
                    raise can.CanOperationError(f"link lost: {lib_.reason(link.lost)}",
                                                error_code=link.lost)
                if left is not None and time.monotonic() >= deadline:
                    return None, False

    def _take(self, timeout):
        """Moves the frames the link received into the ready messages, waiting up to
        `timeout` seconds for the first; False when none came."""
        deadline = time.monotonic() + timeout if timeout else None
        if not self._taking.acquire(timeout=-1 if timeout is None else timeout):
            return False
        try:
            if self._closed:
                return False
            frames = self._link.frames.take(
                max(0.0, deadline - time.monotonic()) if deadline is not None else timeout)
            channel, append, received = self.channel, self._ready.append, RavikMessage._received
            took = False
            for host_time, value, device_time, length, data, flags in frames:
                took = True
                remote = (value & REMOTE_FLAG) != 0
                extended = (value & EXTENDED_FLAG) != 0
                append(received(host_time, value & (EXTENDED_MASK if extended else STANDARD_MASK),
                                extended, remote, length, bytearray() if remote else bytearray(data[:length]),
                                channel, device_time, not flags & lib_.RECEIVED_OWN))
            return took
        finally:
            self._taking.release()

    def fileno(self):
        """The descriptor that is readable while received frames wait (python-can's
        Notifier and asyncio wait on it), or -1 where frames come through the
        per-frame callbacks. Frames are no longer gathered once it was asked for:
        each makes it readable."""
        frames = self._link.frames
        if frames.descriptor >= 0 and frames.gather_time:
            with self._taking:
                frames.set_gather_time(0.0)
        return frames.descriptor

    def shutdown(self):
        if self._closed:
            return
        # The base class stops the periodic tasks while the link still carries their frames
        # (from python-can 4.3 on it skips that for a bus that already reads as shut down).
        tasks = list(getattr(self, "_periodic_tasks", ()))
        super().shutdown()
        for task in tasks:
            thread = getattr(task, "thread", None)
            if thread is not None and thread is not threading.current_thread():
                thread.join(min(getattr(task, "period", 0.0), _LONGEST_TASK_WAIT) + 0.1)
        link = self._link
        if link is not None:
            # Every frame handed over goes out before the link stops: counted by the
            # interface's acknowledgements, not guessed.
            if link.connected and link.lost is None and not link.wait_sent(_LONGEST_DRAIN):
                log.warning("%s: shut down with frames the interface did not acknowledge",
                            self.channel_info)
            self._finalizer()  # closes the link: no callback runs afterwards
            while self._take(0):  # what came before the stop stays readable
                pass
            self._closed = True
            link.frames.retire()  # wakes a reader, which finds the bus shut down
        self._closed = True

    @property
    def serial_number(self):
        """The interface's serial number, as the driver lists it (None: it has none)."""
        return self._serial

    @property
    def device_description(self):
        return self._description

    @staticmethod
    def _detect_available_configs():
        try:
            lib = lib_.load()
        except OSError as e:
            log.warning("no RAVIK interface listed: cannot load RAVDLL: %s", e)
            return []
        status, listed = lib_.interfaces(lib)
        if status != lib_.STATUS_OK:
            log.warning("no RAVIK interface listed: %s", lib_.status_text(lib, status))
            return []
        # Each opens its interface: can.Bus(**config), by the serial number where there is one.
        return [dict({"interface": "ravik", "channel": info.index, "description": lib_.text(info.description)},
                     **({"serial": lib_.text(info.serial)} if info.serial else {}))
                for info in listed]


_NO_LISTEN_ONLY = "the RAVIK interface has no listen-only (PASSIVE) state; it is always ACTIVE"

# Truth values as configuration files write them.
_TRUTH = {"true": True, "yes": True, "on": True, "1": True,
          "false": False, "no": False, "off": False, "0": False}


def _flag(value, name):
    if isinstance(value, str):
        if value.strip().lower() not in _TRUTH:
            raise ValueError(f"{name} must be True or False, not {value!r}")
        return _TRUTH[value.strip().lower()]
    return bool(value)


def _number(value, name):
    """An integer argument, also as text ("0x1203")."""
    if value is None or isinstance(value, int):
        return value
    try:
        return int(value, 0) if isinstance(value, str) else int(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None


def _seconds(value, name):
    if isinstance(value, bool):  # a number, to Python
        raise ValueError(f"{name} must be a number of seconds, not {value!r}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number of seconds, not {value!r}") from None


def _check_arguments(bitrate, fd, data_bitrate, timing, receive_own_messages, state, unknown):
    """Refuses what the interface cannot do instead of ignoring it; returns whether
    the bus's own frames are asked for."""
    if unknown:
        raise TypeError(f"the ravik interface does not take {', '.join(sorted(unknown))}")
    if _flag(fd, "fd"):
        raise ValueError("the RAVIK interface has no CAN FD (fd=True)")
    if data_bitrate is not None:
        raise ValueError("the RAVIK interface has no CAN FD data bit rate (data_bitrate)")
    if timing is not None:
        raise ValueError("the RAVIK interface chooses its own bit timing: give bitrate instead of timing")
    if isinstance(state, str):  # python-can 4.1's configuration files
        state = can.BusState.__members__.get(state.strip().upper(), state)
    if state == can.BusState.PASSIVE:
        raise ValueError(_NO_LISTEN_ONLY)
    if state is not None and state != can.BusState.ACTIVE:
        raise ValueError(f"the RAVIK interface is always in the ACTIVE state, not {state}")
    if bitrate is not None:
        rate = int(bitrate)
        if rate <= 0:
            raise ValueError(f"bitrate {bitrate!r} must be positive")
        refusal = bitrate_refusal(rate)
        if refusal:
            raise ValueError(refusal)
    return _flag(receive_own_messages, "receive_own_messages")
