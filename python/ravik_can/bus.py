"""python-can bus for the RAVIK USB CAN interface, on top of RAVDLL."""

import atexit
import ctypes
import queue
import threading
import time

import can
from can.util import channel2int

from . import _library as lib_
from ._library import _State

EXTENDED_FLAG = 1 << 31
REMOTE_FLAG = 1 << 30
EXTENDED_MASK = 0x1FFFFFFF
STANDARD_MASK = 0x7FF


class RavikMessage(can.Message):
    """A received frame; `device_timestamp` is the interface's own clock in
    milliseconds (unsigned 32-bit, wraps), `timestamp` the host's time."""

    __slots__ = ("device_timestamp",)

    def __init__(self, *args, device_timestamp=0, **kwargs):
        super().__init__(*args, **kwargs)
        self.device_timestamp = device_timestamp


_LOST = object()    # queued when the link ends under the bus, to wake a reader
_CLOSED = object()  # queued by shutdown()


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


def message_fields(value):
    """(arbitration_id, is_extended_id, is_remote_frame) of a received identifier value."""
    extended = bool(value & EXTENDED_FLAG)
    return (value & (EXTENDED_MASK if extended else STANDARD_MASK), extended,
            bool(value & REMOTE_FLAG))


class RavikBus(can.BusABC):
    """The RAVIK interface `channel` (index in the driver's list, or "ravikN").

    Keyword arguments: `bitrate` (bit/s), `line`, `line_status` (passed to
    the interface after the link is up), `library` (path of RAVDLL; default
    RAVDLL_LIBRARY or the platform name), `connect_timeout` (seconds to wait
    for the interface's answer, default 5). One bus per process.
    """

    def __init__(self, channel=0, can_filters=None, bitrate=None, line=None,
                 line_status=None, library=None, connect_timeout=5.0, **kwargs):
        index = channel2int(channel)
        if index is None:
            raise ValueError(f"channel {channel!r} is not an interface index")
        if bitrate is not None and int(bitrate) <= 0:
            raise ValueError(f"bitrate {bitrate!r} must be positive")
        self.channel = index
        self._queue = queue.Queue()
        self._codes = []                 # every code reported while this bus was active
        self._code_seen = threading.Condition()
        self._lost = None                # code that ended the link (5 or 10)
        self._is_shutdown = False
        self._started = False
        self._description = None
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)
        try:
            self._lib = lib_.load(library)
        except OSError as e:
            raise can.CanInterfaceNotImplementedError(f"cannot load RAVDLL: {e}") from e

        with _State.lock:
            if _State.active is not None:
                raise can.CanInitializationError(
                    "a RAVIK bus is already open in this process; RAVDLL drives one link "
                    "per process, shut the other bus down first")
            _State.active = self
        try:
            self._open(index, connect_timeout)
            for value, export, name in ((bitrate, self._lib.Set_BR, "bitrate"),
                                        (line, self._lib.Select_line, "line"),
                                        (line_status, self._lib.Set_line_status, "line_status")):
                if value is not None:
                    self._command(export, int(value), name, can.CanInitializationError)
        except BaseException:
            self._close()
            raise

    # Called on the library's thread (or on the calling thread for codes reported by an export).
    def _on_receive(self, identifier, payload, timestamp):
        self._queue.put((time.time(), identifier, payload, timestamp))

    def _on_error(self, code):
        with self._code_seen:
            self._codes.append(code)
            if code in (lib_.NO_ANSWER, lib_.WRONG_FIRMWARE) and self._lost is None:
                self._lost = code
                self._queue.put(_LOST)
            self._code_seen.notify_all()

    def _open(self, index, timeout):
        lib = self._lib
        with _State.lock:
            if not lib.Construct_Commdev():
                code = self._codes[-1] if self._codes else None
                raise can.CanInitializationError(
                    f"cannot list the interfaces: {lib_.reason(code) if code is not None else 'the driver refused'}",
                    error_code=code)
            self._description = lib_.device_name(lib, index)
            if self._description is None:
                count = lib.Get_number_connected_device()
                raise can.CanInitializationError(
                    f"no RAVIK interface {index}: the driver lists {count}",
                    error_code=lib_.OPEN_FAILED)
            self.channel_info = f"RAVIK interface ravik{index}: {self._description}"
            first = len(self._codes)
            lib.Start_Commdev(index)
            self._started = True
        with self._code_seen:
            answered = self._code_seen.wait_for(
                lambda: any(c in (lib_.CONNECTED, lib_.NOT_CONSTRUCTED, lib_.OPEN_FAILED,
                                  lib_.NO_ANSWER, lib_.ALREADY_RUNNING, lib_.WRONG_FIRMWARE)
                            for c in self._codes[first:]), timeout)
            codes = self._codes[first:]
        if not answered:
            raise can.CanInitializationError(
                f"the interface did not answer within {timeout} s", error_code=lib_.NO_ANSWER)
        failure = next((c for c in codes if c != lib_.CONNECTED), None)
        if failure is not None and lib_.CONNECTED not in codes:
            raise can.CanInitializationError(f"cannot start the link: {lib_.reason(failure)}",
                                             error_code=failure)

    def _command(self, export, argument, what, error):
        with _State.lock:
            first = len(self._codes)
            accepted = export(argument)
        if not accepted:
            code = next((c for c in self._codes[first:] if c in (lib_.QUEUE_FULL, lib_.TOO_LONG)),
                        None)
            raise error(f"{what} refused: {lib_.reason(code) if code is not None else 'refused'}",
                        error_code=code)

    def _check_usable(self):
        if self._is_shutdown:
            raise can.CanOperationError("the bus is shut down")
        if self._lost is not None:
            raise can.CanOperationError(f"link lost: {lib_.reason(self._lost)}",
                                        error_code=self._lost)

    def send(self, msg, timeout=None):
        """Queues `msg` in the library; never waits (`timeout` is not used)."""
        self._check_usable()
        if msg.is_error_frame or msg.is_fd:
            raise can.CanOperationError("the RAVIK interface sends classic data and remote frames only")
        value = identifier_value(msg)
        if msg.is_remote_frame:
            # The interface takes the remote frame's DLC from the length; the bytes are not sent on CAN.
            length, data = msg.dlc, bytes(msg.dlc)
        else:
            data = bytes(msg.data)
            length = len(data)
        if not 0 <= length <= 8:
            raise ValueError(f"{length} data bytes: a CAN frame carries 0 to 8")
        buffer = (ctypes.c_uint8 * max(length, 1)).from_buffer_copy(data.ljust(max(length, 1), b"\0"))
        with _State.lock:
            first = len(self._codes)
            queued = self._lib.Send_CAN(value, buffer, length)
        if not queued:
            self._check_usable()
            code = next((c for c in self._codes[first:] if c in (lib_.QUEUE_FULL, lib_.TOO_LONG)),
                        None)
            raise can.CanOperationError(
                f"frame not sent: {lib_.reason(code) if code is not None else 'refused'}",
                error_code=code)

    def _recv_internal(self, timeout):
        if self._is_shutdown and self._queue.empty():
            raise can.CanOperationError("the bus is shut down")
        try:
            item = self._queue.get(block=timeout != 0, timeout=timeout or None)
        except queue.Empty:
            return None, False
        if item is _CLOSED:
            raise can.CanOperationError("the bus is shut down")
        if item is _LOST:
            self._queue.put(_LOST)  # every later read fails too
            raise can.CanOperationError(f"link lost: {lib_.reason(self._lost)}",
                                        error_code=self._lost)
        host_time, value, payload, device_time = item
        arbitration_id, extended, remote = message_fields(value)
        msg = RavikMessage(
            timestamp=host_time, arbitration_id=arbitration_id, is_extended_id=extended,
            is_remote_frame=remote, dlc=len(payload), data=b"" if remote else payload,
            channel=self.channel, is_rx=True, device_timestamp=device_time, check=False)
        return msg, False

    def _close(self):
        with _State.lock:
            if self._started:
                self._lib.Stop_Commdev()  # returns once the link thread has ended
                self._started = False
            if _State.active is self:
                _State.active = None

    def shutdown(self):
        if self._is_shutdown:
            return
        self._is_shutdown = True
        super().shutdown()
        self._close()
        self._queue.put(_CLOSED)

    @property
    def device_description(self):
        return self._description

    @staticmethod
    def _detect_available_configs():
        try:
            lib = lib_.load()
        except OSError:
            return []
        with _State.lock:
            # A running link keeps the list it was started from.
            if _State.active is None and not lib.Construct_Commdev():
                return []
            return [{"interface": "ravik", "channel": index, "description": description}
                    for index, description in lib_.devices(lib)]


@atexit.register
def _stop_at_exit():
    # The link thread must not call into an interpreter that is going away.
    bus = _State.active
    if bus is not None:
        bus.shutdown()
