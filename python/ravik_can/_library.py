"""ctypes binding of RAVDLL's eleven exports, and of the receive hand-over.

The library drives one link per process and calls back without a user
pointer, so the loaded library, the callback objects and the bus's link that
receives the callbacks live here, once per process.

Received frames reach the bus through the receive hand-over library
(libravik_can_receive, in the folder "ravik" beside RAVDLL when installed,
beside RAVDLL in a build tree) where there is one: it is RAVDLL's receive callback, gathers frames without Python's
interpreter lock and wakes the reader once per batch. Elsewhere (Windows)
the callback is a ctypes function that takes the interpreter lock per frame.
"""

import ctypes
import ctypes.util
import os
import queue
import re
import select
import struct
import sys
import threading
import time

# Error and notification codes of the error callback.
CONNECTED = 0
NOT_CONSTRUCTED = 1
NO_DRIVER = 2
NO_DEVICE = 3
OPEN_FAILED = 4
NO_ANSWER = 5
QUEUE_FULL = 6
TOO_LONG = 7
ALREADY_RUNNING = 9
WRONG_FIRMWARE = 10

REASONS = {
    CONNECTED: "connected",
    NOT_CONSTRUCTED: "the library is not constructed",
    NO_DRIVER: "the D2XX driver library cannot be loaded",
    NO_DEVICE: "the driver lists no RAVIK interface",
    OPEN_FAILED: "opening or configuring the interface failed",
    NO_ANSWER: "the interface stopped answering; the link is stopped",
    QUEUE_FULL: "the command queue has no room; the command was dropped",
    TOO_LONG: "the command is too long; the command was dropped",
    ALREADY_RUNNING: "a link is already running in this process",
    WRONG_FIRMWARE: "the interface has the wrong firmware version; the link is stopped",
}


def reason(code):
    return f"{REASONS.get(code, 'unknown error')} (code {code})"


if sys.platform == "win32":
    # Exports and callbacks use the Windows API calling convention.
    _Loader = ctypes.WinDLL
    _Callback = ctypes.WINFUNCTYPE
    _PLATFORM_NAME = "RAVDLL.dll"
elif sys.platform == "darwin":
    _Loader = ctypes.CDLL
    _Callback = ctypes.CFUNCTYPE
    _PLATFORM_NAME = "libRAVDLL.dylib"
else:
    _Loader = ctypes.CDLL
    _Callback = ctypes.CFUNCTYPE
    _PLATFORM_NAME = "libRAVDLL.so.1"

ReceiveCallback = _Callback(None, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint8),
                            ctypes.c_int32, ctypes.c_uint32)
ErrorCallback = _Callback(None, ctypes.c_int32)

_PROTOTYPES = {
    "Construct_Commdev": (ctypes.c_uint8, []),
    "Register_resive_event": (None, [ReceiveCallback]),
    "Register_error_event": (None, [ErrorCallback]),
    "Get_number_connected_device": (ctypes.c_int32, []),
    "Get_name_device": (None, [ctypes.POINTER(ctypes.c_char_p), ctypes.c_int32]),
    "Start_Commdev": (None, [ctypes.c_int32]),
    "Stop_Commdev": (None, []),
    "Send_CAN": (ctypes.c_uint8, [ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32]),
    "Select_line": (ctypes.c_uint8, [ctypes.c_uint32]),
    "Set_line_status": (ctypes.c_uint8, [ctypes.c_uint32]),
    "Set_BR": (ctypes.c_uint8, [ctypes.c_int32]),
}


# The receive hand-over library (python/receive/receive.h).
RECEIVE_LIBRARY = "libravik_can_receive.so"


class Received(ctypes.Structure):
    """Ravik_received: one frame as the hand-over gives it."""
    _fields_ = [("host_time", ctypes.c_double), ("identifier", ctypes.c_uint32),
                ("timestamp", ctypes.c_uint32), ("length", ctypes.c_int32),
                ("data", ctypes.c_uint8 * 8), ("reserved", ctypes.c_uint32)]


# Received's layout, to read a batch in one go: (host_time, identifier, timestamp, length, data).
RECEIVED = struct.Struct("=dIIi8s4x")

_RECEIVE_PROTOTYPES = {
    "Ravik_receive_descriptor": (ctypes.c_int32, []),
    "Ravik_receive_take": (ctypes.c_int32, [ctypes.POINTER(Received), ctypes.c_int32]),
    "Ravik_receive_wake_on_frames": (None, [ctypes.c_int32]),
    "Ravik_receive_burst_gap": (None, [ctypes.c_int32]),
    "Ravik_receive_interrupt": (None, []),
    "Ravik_receive_reset": (None, []),
}

# Frames taken from the hand-over at a time.
BATCH = 256

# While frames are gathered, a pause this long (seconds; up to half as long again) ends
# a burst: its last frames are taken then rather than at the next gather time, as
# protocols that answer a burst (ISO-TP's flow control) need. A stream at the link's
# high rates has its frames well under 1 ms apart and never runs it out; at low rates,
# where frames come further apart, each is taken as it comes, which costs little there.
BURST_GAP = 0.002


class _State:
    """Everything the process shares with the one library instance."""

    lock = threading.RLock()  # held around every export call and around `active`
    library = None            # the loaded library
    path = None               # what it was loaded from
    active = None             # the open bus's link, which gets the callbacks, or None
    receive = None            # the receive hand-over library, or None: receive_callback
    receive_path = None       # where it was loaded from, or where it was looked for
    receive_callback = None   # the ctypes callback objects must stay alive
    error_callback = None


def _dispatch_receive(identifier, data, length, timestamp):
    # Runs on the library's link thread: copy the bytes (valid only during
    # this call) and hand them over; nothing else.
    link = _State.active
    if link is not None:
        payload = ctypes.string_at(data, length) if data and 0 < length <= 8 else b""
        link.frames.put((time.time(), identifier, timestamp, len(payload), payload))


def _dispatch_error(code):
    bus = _State.active
    if bus is not None:
        bus._on_error(code)


def _installed_library():
    """The RAVDLL installed in the same prefix as this package, if any.

    An installed copy of the package has _installed.py, written at install,
    with the library's place relative to the package folder."""
    try:
        from ravik_can._installed import LIBRARY
    except ImportError:
        return None
    path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY))
    return path if os.path.exists(path) else None


def library_choice(library=None):
    """(the library to load, how it was chosen): `library`, else RAVDLL_LIBRARY,
    else the one installed with this package, else the platform name."""
    if library:
        return os.fspath(library), "by the library argument"
    from_env = os.environ.get("RAVDLL_LIBRARY")
    if from_env:
        return from_env, "by RAVDLL_LIBRARY"
    installed = _installed_library()
    if installed:
        return installed, "as the copy installed with ravik_can"
    name = ctypes.util.find_library("RAVDLL") or _PLATFORM_NAME
    search = os.environ.get("LD_LIBRARY_PATH")
    return name, ("by name on the library search path (" +
                  (f"LD_LIBRARY_PATH={search}" if search else "LD_LIBRARY_PATH unset") +
                  "), as neither the library argument nor RAVDLL_LIBRARY names one and no copy "
                  "is installed with ravik_can")


def library_path(library=None):
    return library_choice(library)[0]


class _Dl_info(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def loaded_file(function):
    """The file the loader took the library holding `function` (a ctypes function)
    from, whatever name it was asked for by; None where that cannot be told."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
    except (OSError, AttributeError):
        return None
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Dl_info)]
    dladdr.restype = ctypes.c_int
    info = _Dl_info()
    if not dladdr(ctypes.cast(function, ctypes.c_void_p), ctypes.byref(info)) or not info.dli_fname:
        return None
    return os.path.abspath(os.fsdecode(info.dli_fname))


def _receive_candidates(ravdll_file):
    """Where the receive hand-over may be, for RAVDLL loaded from `ravdll_file`: in
    the folder "ravik" beside it (installed), beside it (a build tree); beside
    the file a link of that name leads to, too."""
    if sys.platform == "win32" or not ravdll_file:
        return []
    folders = []
    for path in (ravdll_file, os.path.realpath(ravdll_file)):
        folder = os.path.dirname(path)
        if folder not in folders:
            folders.append(folder)
    return [os.path.join(folder, where, RECEIVE_LIBRARY) for folder in folders for where in ("ravik", "")]


def _load_receive(ravdll_file):
    """The receive hand-over library and its callback, or (None, None) where there is
    none that works; then where it was looked for."""
    candidates = _receive_candidates(ravdll_file)
    for path in candidates:
        if not os.path.exists(path):
            continue
        try:
            hand_over = ctypes.CDLL(path)
            for name, (result, arguments) in _RECEIVE_PROTOTYPES.items():
                function = getattr(hand_over, name)
                function.restype = result
                function.argtypes = arguments
            frame = ctypes.cast(hand_over.Ravik_receive_frame, ctypes.c_void_p).value
        except (OSError, AttributeError):
            continue
        if hand_over.Ravik_receive_descriptor() >= 0:
            return hand_over, ReceiveCallback(frame), path
    return None, None, candidates


def receive_path():
    """How received frames reach the bus, in words."""
    if _State.receive is not None:
        return f"through the receive hand-over {_State.receive_path}"
    looked = ", ".join(_State.receive_path or []) or "nowhere (RAVDLL's file is not known)"
    return f"through the per-frame callback (no receive hand-over at {looked})"


def load(library=None):
    """Loads RAVDLL once per process and registers the dispatching callbacks.

    Raises OSError, saying what was tried, when the library cannot be loaded or
    lacks an export."""
    path, how = library_choice(library)
    with _State.lock:
        if _State.library is not None:
            if path != _State.path and library is not None:
                raise OSError(f"RAVDLL is already loaded from {_State.path}; cannot also load {path}")
            return _State.library
        try:
            lib = _Loader(path)
        except OSError as e:
            raise OSError(f"{path}, chosen {how}: {e}") from e
        for name, (result, arguments) in _PROTOTYPES.items():
            try:
                function = getattr(lib, name)
            except AttributeError as e:
                raise OSError(f"{path} has no export {name}") from e
            function.restype = result
            function.argtypes = arguments
        _State.receive, frame, _State.receive_path = _load_receive(loaded_file(lib.Construct_Commdev))
        _State.receive_callback = frame or ReceiveCallback(_dispatch_receive)
        _State.error_callback = ErrorCallback(_dispatch_error)
        lib.Register_resive_event(_State.receive_callback)
        lib.Register_error_event(_State.error_callback)
        _State.library = lib
        _State.path = path
        return lib


def device_name(lib, index):
    name = ctypes.c_char_p()
    lib.Get_name_device(ctypes.byref(name), index)
    return name.value.decode("latin-1") if name.value is not None else None


def devices(lib):
    """(index, description) of every interface the last construction listed."""
    return [(i, device_name(lib, i)) for i in range(lib.Get_number_connected_device())]


def _timer_granularity():
    """RAVIK_TIMER_GRANULARITY_US in seconds, 0 when unset or invalid, by the rule of
    device_access/timed_wait.h: 1 to 1000000 microseconds."""
    text = os.environ.get("RAVIK_TIMER_GRANULARITY_US", "")
    us = int(text) if re.fullmatch(r"\s*[+-]?[0-9]+", text, re.ASCII) else 0
    return us / 1e6 if 0 < us <= 1000000 else 0.0


# A coarse system timer (Windows' 15.6 ms by default) rounds every timed wait up to its
# step; RAVIK_TIMER_GRANULARITY_US plays such a timer, as it does for the C programs.
TIMER_GRANULARITY = _timer_granularity()


def timer_rounded(seconds):
    """A timed wait of `seconds` (None: no limit) as the system timer gives it."""
    if seconds is None or seconds <= 0 or not TIMER_GRANULARITY:
        return seconds
    return -(-seconds // TIMER_GRANULARITY) * TIMER_GRANULARITY


_WAKE = object()  # put by CallbackFrames.interrupt()

# The hand-over is one per process: held around each take from it and around a new
# link's reset, so that a reader of a bus that was shut down, waking late, never
# takes the next link's frames.
_HAND_OVER_LOCK = threading.Lock()


class HandOverFrames:
    """The frames the receive hand-over gathered; the reader waits in poll()
    on its descriptor. Made for each new link, which empties the hand-over.

    While frames stream in (two takes with frames less than `gather_time`
    apart), the link thread stops waking the reader for each batch it
    delivers: the reader takes what came every `gather_time` seconds
    instead, until a wait brings none. Each wake-up costs far more than
    the frames it brings, so a stream costs a fraction of the CPU, and a
    frame waits at most `gather_time` longer; the last frames of a burst, at
    most 1.5 BURST_GAP once it has ended. 0: every batch wakes the reader."""

    def __init__(self, hand_over, gather_time):
        self.hand_over = hand_over
        self.buffer = (Received * BATCH)()
        self.bytes = memoryview(self.buffer).cast("B")
        self.poll = select.poll()
        self.poll.register(hand_over.Ravik_receive_descriptor(), select.POLLIN)
        self.retired = False  # the link is gone: what the hand-over holds is another's
        with _HAND_OVER_LOCK:
            hand_over.Ravik_receive_reset()
            hand_over.Ravik_receive_burst_gap(round(1e6 * min(BURST_GAP, gather_time)))
        self.gather_time = gather_time
        self.gathering = False  # frames do not wake the reader
        self.last = None        # when frames were last taken (time.monotonic())
        self.full = False       # the last take filled the batch: more wait

    def take(self, timeout):
        """The waiting frames (host_time, identifier, timestamp, length, data), at
        most BATCH, after waiting up to `timeout` seconds (None: no limit) for
        the first; none after the time-out or an interruption. One taker at a time."""
        if timeout != 0 and not self.full:
            if self.gathering:
                # An interruption or the end of a burst ends this wait early.
                self.poll.poll(1000 * timer_rounded(self.gather_time if timeout is None
                                                    else min(self.gather_time, timeout)))
            elif not self.poll.poll(None if timeout is None else 1000 * timer_rounded(timeout)):
                return []
        with _HAND_OVER_LOCK:
            if self.retired:
                return []
            n = self.hand_over.Ravik_receive_take(self.buffer, BATCH)
            self.full = n == BATCH
            if n:
                now = time.monotonic()
                if not self.gathering and self.last is not None and now - self.last < self.gather_time:
                    self.gathering = True
                    self.hand_over.Ravik_receive_wake_on_frames(0)
                self.last = now
            elif self.gathering:
                self.gathering = False
                self.hand_over.Ravik_receive_wake_on_frames(1)  # at once if frames came meanwhile
        return RECEIVED.iter_unpack(self.bytes[:n * RECEIVED.size].tobytes()) if n else []

    def interrupt(self):
        self.hand_over.Ravik_receive_interrupt()

    def retire(self):
        """The bus is shut down: wakes its reader, which takes nothing more from here."""
        with _HAND_OVER_LOCK:
            self.retired = True
            self.interrupt()


class CallbackFrames:
    """The frames _dispatch_receive put, one at a time, as take() gives them."""

    def __init__(self):
        self.queue = queue.SimpleQueue()

    def put(self, frame):
        self.queue.put(frame)

    def take(self, timeout):
        try:
            item = self.queue.get(timeout != 0, timer_rounded(timeout))
        except queue.Empty:
            return []
        frames = []
        while item is not _WAKE:
            frames.append(item)
            if len(frames) == BATCH:
                return frames
            try:
                item = self.queue.get_nowait()
            except queue.Empty:
                return frames
        self.queue.put(_WAKE)  # every later take returns at once too
        return frames

    def interrupt(self):
        self.queue.put(_WAKE)

    retire = interrupt  # the queue is this link's own


def frame_source(gather_time):
    """Where the next link's received frames come from (gather_time: HandOverFrames)."""
    return HandOverFrames(_State.receive, gather_time) if _State.receive is not None \
        else CallbackFrames()
