"""python-can bus for the RAVIK USB CAN interface, on top of RAVDLL."""

import atexit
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
from ._library import _State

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

# The library's command queue holds about this many frames, and stopping the link drops
# them: shutdown() gives those handed over last the time the link takes to send them.
# An interface that returns the frames it sent tells when they are out; for one that
# does not, the time per frame is learnt while sends wait for room; until then this guess.
_QUEUE_FRAMES = 73
_GUESSED_FRAME_TIME = 0.02
_LONGEST_DRAIN = 2.0
# The most frames the queue can hold at once (1024 bytes with one kept free, 6 for a
# frame without data), and one in flight: a frame handed over before that many later
# ones is out.
_ECHO_WINDOW = (1024 - 1) // 6 + 1


class RavikMessage(can.Message):
    """A received frame; `device_timestamp` is the interface's own clock in
    milliseconds (unsigned 32-bit, wraps), `timestamp` the host's time."""

    __slots__ = ("device_timestamp",)

    def __init__(self, *args, device_timestamp=0, **kwargs):
        super().__init__(*args, **kwargs)
        self.device_timestamp = device_timestamp

    @classmethod
    def _received(cls, timestamp, arbitration_id, is_extended_id, is_remote_frame, dlc, data,
                  channel, device_timestamp):
        """A received frame as can.Message(..., is_rx=True, check=False) makes it, with
        `data` a bytearray, at a fraction of its cost: the slots set directly."""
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
        msg.is_rx = True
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
                                dlc, data, channel, device_timestamp):
        return cls(timestamp=timestamp, arbitration_id=arbitration_id,
                   is_extended_id=is_extended_id, is_remote_frame=is_remote_frame, dlc=dlc,
                   data=data, channel=channel, is_rx=True, device_timestamp=device_timestamp,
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


def interface_index(channel):
    """The interface index a `channel` names: N, "N" or "ravikN". Anything else
    (another interface's channel name, copied from its configuration) is refused,
    rather than read as an index."""
    if isinstance(channel, int) and not isinstance(channel, bool) and channel >= 0:
        return channel
    if isinstance(channel, str):
        named = _CHANNEL.fullmatch(channel.strip())
        if named:
            return int(named.group(1))
    raise ValueError(f"channel {channel!r} is not a RAVIK interface: give its index "
                     f"(0 or \"0\") or its name (\"ravik0\")")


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


class _Drain:
    """How many handed-over frames may still be in the library's queue, and
    how long the link takes per frame (learnt while the queue is full)."""

    def __init__(self):
        self.frames = 0.0
        self.since = 0.0
        self.frame_time = _GUESSED_FRAME_TIME
        self.last_accept = None
        self.refused = False

    def left(self, now):
        return max(0.0, self.frames - (now - self.since) / self.frame_time)

    def accepted(self):
        now = time.monotonic()
        if self.refused and self.last_accept is not None:
            # While the queue is full, each frame taken makes room for the next.
            self.frame_time = 0.75 * self.frame_time + 0.25 * (now - self.last_accept)
            self.frames = _QUEUE_FRAMES
        else:
            self.frames = min(_QUEUE_FRAMES, self.left(now) + 1)
        self.since = self.last_accept = now
        self.refused = False

    def wait_time(self):
        left = self.left(time.monotonic())
        # With a margin: the time per frame is an estimate.
        return min(1.5 * left * self.frame_time + 0.05, _LONGEST_DRAIN) if left > 0 else 0.0


class _Link:
    """The link a bus started: what the library's callbacks reach.

    It holds no reference to its bus, so a bus that is dropped without
    shutdown() can be collected, and its finalizer stops the link."""

    def __init__(self, lib):
        self.lib = lib
        self.frames = None  # the received frames' source, once the link is this process's
        self.changed = threading.Condition()  # notified on codes 0, 5 and 10
        self.connected = False
        self.failure = None      # code that ended or refused the start (4, 5, 9, 10, ...)
        self.lost = None         # code that ended a connected link (5 or 10)
        self.started = False
        # Codes 1-4, 6, 7 and 9 are reported on the calling thread before the export returns.
        self.reported = threading.local()

    # Called on the library's thread (or on the calling thread for codes reported by an export).
    def _on_error(self, code):
        self.reported.code = code
        if code not in (lib_.CONNECTED, lib_.NO_ANSWER, lib_.WRONG_FIRMWARE):
            return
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

    def call(self, export, *arguments):
        """(result, code reported during the call or None), under the library's lock."""
        with _State.lock:
            self.reported.code = None
            result = export(*arguments)
            return result, self.reported.code

    def close(self):
        # Idempotent; also the finalizer of a bus that was never shut down.
        with _State.lock:
            if self.started:
                self.lib.Stop_Commdev()  # returns once the link thread has ended
                self.started = False
            if _State.active is self:
                _State.active = None


def _claim(link, gather_time):
    """Makes `link` the one that gets the callbacks; False while another live bus holds it."""
    for attempt in range(2):
        if attempt:
            # A bus dropped inside a reference cycle is only finalized by the collector.
            gc.collect()
        with _State.lock:
            if _State.active is None:
                link.frames = lib_.frame_source(gather_time)
                _State.active = link
                return True
    return False


class RavikBus(can.BusABC):
    """The RAVIK interface `channel` (index in the driver's list, or "ravikN").

    Keyword arguments: `bitrate` (bit/s), `line`, `line_status` (passed to
    the interface after the link is up), `library` (path of RAVDLL; default
    RAVDLL_LIBRARY or the platform name), `connect_timeout` (seconds to wait
    for the interface's answer, default 5), `gather_time` (seconds: while
    frames stream in, recv() takes them this often, so that a received frame
    waits at most this much longer and the stream costs a fraction of the
    CPU; default 0.005; 0: each batch the link delivers wakes the reader).
    One bus per process. Values may be text, as python-can's configuration
    files give them.
    """

    def __init__(self, channel=0, can_filters=None, bitrate=None, line=None,
                 line_status=None, library=None, connect_timeout=5.0,
                 gather_time=_GATHER_TIME, *, fd=False,
                 data_bitrate=None, timing=None, receive_own_messages=False,
                 single_handle=None, state=None, description=None, **kwargs):
        # `description` comes with the dictionaries of detect_available_configs(): not needed.
        index = interface_index(channel)
        _check_arguments(bitrate, fd, data_bitrate, timing, receive_own_messages, state, kwargs)
        line, line_status = _number(line, "line"), _number(line_status, "line_status")
        connect_timeout = _seconds(connect_timeout, "connect_timeout")
        gather_time = _seconds(gather_time, "gather_time")
        if not 0 <= gather_time <= _LONGEST_GATHER_TIME:
            raise ValueError(f"gather_time must be from 0 to {_LONGEST_GATHER_TIME} s, not {gather_time}")
        self.channel = channel  # as the user named it, for msg.channel and logs
        self._index = index
        self._description = None
        self._closed = False
        self._link = None
        self._drain = _Drain()
        self._ready = collections.deque()  # received messages taken from the link's source
        self._taking = threading.Lock()    # one thread takes and matches at a time, in order
        # (identifier value, length, data) of frames handed over and not seen back yet
        self._unechoed = collections.deque(maxlen=_ECHO_WINDOW)
        self._echoing = False  # a frame handed over has come back: the interface returns them
        super().__init__(channel=channel, can_filters=can_filters)
        try:
            lib = lib_.load(library)
        except OSError as e:
            raise can.CanInterfaceNotImplementedError(f"cannot load RAVDLL: {e}") from e

        link = _Link(lib)
        if not _claim(link, gather_time):
            raise can.CanInitializationError(
                "a RAVIK bus is already open in this process; RAVDLL drives one link "
                "per process, shut the other bus down first")
        self._link = link
        self._finalizer = weakref.finalize(self, link.close)
        try:
            self._open(index, connect_timeout)
            for value, export, name in ((bitrate, lib.Set_BR, "bitrate"),
                                        (line, lib.Select_line, "line"),
                                        (line_status, lib.Set_line_status, "line_status")):
                if value is not None:
                    self._command(export, int(value), name)
        except BaseException:
            self.shutdown()
            raise
        log.debug("%s: link up; bitrate %s, line %s, line status %s", self.channel_info,
                  bitrate, line, line_status)

    def _open(self, index, timeout):
        link = self._link
        lib = link.lib
        constructed, code = link.call(lib.Construct_Commdev)
        if not constructed:
            raise can.CanInitializationError(
                "cannot list the interfaces: "
                f"{lib_.reason(code) if code is not None else 'the driver refused'}",
                error_code=code)
        with _State.lock:
            self._description = lib_.device_name(lib, index)
            count = lib.Get_number_connected_device()
        if self._description is None:
            raise can.CanInitializationError(
                f"no RAVIK interface {index}: the driver lists {count}",
                error_code=lib_.OPEN_FAILED)
        self.channel_info = f"RAVIK interface ravik{index}: {self._description}"
        with _State.lock:
            _, code = link.call(lib.Start_Commdev, index)
            link.started = code is None  # 1, 4 and 9 leave the library stopped (9: another link)
        if code is not None:
            raise can.CanInitializationError(f"cannot start the link: {lib_.reason(code)}",
                                             error_code=code)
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
        accepted, code = self._link.call(export, argument)
        if not accepted:
            raise can.CanInitializationError(
                f"{what} refused: {lib_.reason(code) if code is not None else 'refused'}",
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
        sent = (value, length, data)
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        pause = _SHORTEST_PAUSE
        while True:
            with _State.lock:
                # Listed before it can come back; the sends of all threads pass here in turn.
                self._unechoed.append(sent)
                queued, code = link.call(link.lib.Send_CAN, value, buffer, length)
                if not queued and self._unechoed and self._unechoed[-1] is sent:
                    self._unechoed.pop()  # (a frame from elsewhere that looked the same took it off)
            if queued:
                self._drain.accepted()
                return
            self._check_usable()
            if code != lib_.QUEUE_FULL:
                raise can.CanOperationError(
                    f"frame not sent: {lib_.reason(code) if code is not None else 'refused'}",
                    error_code=code)
            # The link thread frees room as the interface acknowledges; a lost link wakes us.
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise can.CanOperationError(
                    f"frame not sent within {timeout} s: {lib_.reason(code)}", error_code=code)
            self._drain.refused = True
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
        `timeout` seconds for the first; False when none came. Frames that come
        back as handed over are struck off the unechoed ones."""
        deadline = time.monotonic() + timeout if timeout else None
        if not self._taking.acquire(timeout=-1 if timeout is None else timeout):
            return False
        try:
            if self._closed:  # the source may be another bus's now
                return False
            frames = self._link.frames.take(
                max(0.0, deadline - time.monotonic()) if deadline is not None else timeout)
            channel, append, unechoed, received = (self.channel, self._ready.append,
                                                   self._unechoed, RavikMessage._received)
            took = False
            for host_time, value, device_time, length, data in frames:
                took = True
                remote = (value & REMOTE_FLAG) != 0
                data = bytearray() if remote else bytearray(data[:length])
                if unechoed:
                    self._struck_off((value, length, data))
                extended = (value & EXTENDED_FLAG) != 0
                append(received(host_time, value & (EXTENDED_MASK if extended else STANDARD_MASK),
                                extended, remote, length, data, channel, device_time))
            return took
        finally:
            self._taking.release()

    def _struck_off(self, received):
        unechoed = self._unechoed
        if unechoed[0] == received:
            unechoed.popleft()
            self._echoing = True
        elif self._echoing and received in unechoed:
            # The ones before it did not come back, but have gone out.
            while unechoed.popleft() != received:
                pass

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
            if link.connected and link.lost is None:
                self._let_queue_drain()
            with _State.lock:  # no other bus takes the source over meanwhile
                self._finalizer()
                if link.frames is not None:
                    while self._take(0):  # what came before the stop stays readable
                        pass
                    self._closed = True
                    link.frames.retire()  # wakes a reader, which finds the bus shut down
        self._closed = True

    def _let_queue_drain(self):
        """Waits while frames handed over may still be in the library's queue: with an
        interface that returns them, until the last has come back (at most
        _LONGEST_DRAIN); with one that does not, the time the link takes to send them."""
        start = time.monotonic()
        estimate = start + self._drain.wait_time()
        while self._unechoed and self._link.lost is None:
            left = (start + _LONGEST_DRAIN if self._echoing else estimate) - time.monotonic()
            if left <= 0:
                if self._echoing:
                    log.debug("shutdown: %d frames handed over did not come back", len(self._unechoed))
                return
            self._take(left)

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
        with _State.lock:
            # A running link keeps the list it was started from.
            if _State.active is None and not lib.Construct_Commdev():
                return []
            return [{"interface": "ravik", "channel": index, "description": description}
                    for index, description in lib_.devices(lib)]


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
    """Refuses what the interface cannot do instead of ignoring it."""
    if unknown:
        raise TypeError(f"the ravik interface does not take {', '.join(sorted(unknown))}")
    if _flag(fd, "fd"):
        raise ValueError("the RAVIK interface has no CAN FD (fd=True)")
    if data_bitrate is not None:
        raise ValueError("the RAVIK interface has no CAN FD data bit rate (data_bitrate)")
    if timing is not None:
        raise ValueError("the RAVIK interface chooses its own bit timing: give bitrate instead of timing")
    if _flag(receive_own_messages, "receive_own_messages"):
        raise ValueError("the RAVIK interface does not tell its own frames from others "
                         "(receive_own_messages=True)")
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


@atexit.register
def _stop_at_exit():
    # The link thread must not call into an interpreter that is going away.
    link = _State.active
    if link is not None:
        link.close()
