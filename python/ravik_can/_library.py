"""ctypes binding of RAVDLL's link calls, and of the receive hand-over.

Each bus opens a link of its own (any number per process, one per
interface) with its callbacks and a context. Received frames reach the bus
through a receive hand-over of its own (libravik_can_receive, in the folder
"ravik" beside RAVDLL when installed, beside RAVDLL in a build tree) where
there is one: the link's callbacks are in it, gather frames without Python's
interpreter lock and wake the reader once per batch. Elsewhere (Windows)
the callbacks are ctypes functions that take the interpreter lock per frame.
What the process shares is only the loaded libraries.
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

# Link events and the legacy error codes the bus reports (error_code).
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
    ALREADY_RUNNING: "the interface is already open in this process",
    WRONG_FIRMWARE: "the interface has the wrong firmware version; the link is stopped",
}


def reason(code):
    return f"{REASONS.get(code, 'unknown error')} (code {code})"


# Results of the link calls (ravdll.h, RAVDLL_STATUS_*).
STATUS_OK = 0
STATUS_BAD_HANDLE = 1
STATUS_BAD_ARGUMENT = 2
STATUS_NO_DRIVER = 3
STATUS_LIST_FAILED = 4
STATUS_NO_MATCH = 5
STATUS_AMBIGUOUS = 6
STATUS_IN_USE = 7
STATUS_OPEN_FAILED = 8
STATUS_QUEUE_FULL = 9
STATUS_TOO_LONG = 10
STATUS_STOPPED = 11
STATUS_TIMEOUT = 12
STATUS_IN_CALLBACK = 13
STATUS_NO_RESOURCES = 14

# The error code a refused call is reported with (CanError.error_code), as the
# eleven exports' codes name the same failures.
STATUS_CODES = {
    STATUS_NO_DRIVER: NO_DRIVER,
    STATUS_NO_MATCH: OPEN_FAILED,
    STATUS_AMBIGUOUS: OPEN_FAILED,
    STATUS_IN_USE: ALREADY_RUNNING,
    STATUS_OPEN_FAILED: OPEN_FAILED,
    STATUS_QUEUE_FULL: QUEUE_FULL,
    STATUS_TOO_LONG: TOO_LONG,
}

FRAME_OWN = 0x1       # RAVDLL_FRAME_OWN: a received frame is the link's own, returned
RECEIVED_OWN = 0x1    # RAVIK_RECEIVED_OWN: a handed-over frame is the bus's own, confirmed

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



class Interface(ctypes.Structure):
    """Ravdll_interface: one attached interface as the driver lists it."""
    _fields_ = [("description", ctypes.c_char * 64), ("serial", ctypes.c_char * 16),
                ("location", ctypes.c_uint32), ("index", ctypes.c_int32)]


class Frame(ctypes.Structure):
    """Ravdll_frame: a frame handed to a link's callback."""
    _fields_ = [("identifier", ctypes.c_uint32), ("length", ctypes.c_int32),
                ("data", ctypes.c_uint8 * 8), ("timestamp", ctypes.c_uint32),
                ("flags", ctypes.c_uint32), ("sequence", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32), ("host_time_us", ctypes.c_int64)]


FrameCallback = _Callback(None, ctypes.c_void_p, ctypes.POINTER(Frame))
EventCallback = _Callback(None, ctypes.c_void_p, ctypes.c_int32)


class Callbacks(ctypes.Structure):
    """Ravdll_callbacks."""
    _fields_ = [("received", FrameCallback), ("confirmed", FrameCallback), ("event", EventCallback)]


Link = ctypes.c_size_t  # Ravdll_link: pointer-sized

_PROTOTYPES = {
    "Ravdll_list_interfaces": (ctypes.c_int32, [ctypes.POINTER(ctypes.c_int32)]),
    "Ravdll_get_interface": (ctypes.c_int32, [ctypes.c_int32, ctypes.POINTER(Interface)]),
    "Ravdll_choose_interface": (ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32),
                                                 ctypes.c_char_p, ctypes.c_int32]),
    "Ravdll_open_link": (ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(Callbacks), ctypes.c_void_p,
                                          ctypes.POINTER(Link), ctypes.c_char_p, ctypes.c_int32]),
    "Ravdll_close_link": (ctypes.c_int32, [Link]),
    "Ravdll_send_frame": (ctypes.c_int32, [Link, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint8),
                                           ctypes.c_int32, ctypes.POINTER(ctypes.c_uint32)]),
    "Ravdll_set_bit_rate": (ctypes.c_int32, [Link, ctypes.c_int32]),
    "Ravdll_select_line": (ctypes.c_int32, [Link, ctypes.c_uint32]),
    "Ravdll_set_line_status": (ctypes.c_int32, [Link, ctypes.c_uint32]),
    "Ravdll_wait_sent": (ctypes.c_int32, [Link, ctypes.c_int32]),
    "Ravdll_status_text": (ctypes.c_char_p, [ctypes.c_int32]),
}

# The receive hand-over library (python/receive/receive.h).
RECEIVE_LIBRARY = "libravik_can_receive.so"


class Received(ctypes.Structure):
    """Ravik_received: one frame as the hand-over gives it."""
    _fields_ = [("host_time", ctypes.c_double), ("identifier", ctypes.c_uint32),
                ("timestamp", ctypes.c_uint32), ("length", ctypes.c_int32),
                ("data", ctypes.c_uint8 * 8), ("flags", ctypes.c_uint32)]


# Received's layout, to read a batch in one go: (host_time, identifier, timestamp, length, data, flags).
RECEIVED = struct.Struct("=dIIi8sI")

_RECEIVE_PROTOTYPES = {
    "Ravik_receive_open": (ctypes.c_void_p, [ctypes.c_int32]),
    "Ravik_receive_close": (None, [ctypes.c_void_p]),
    "Ravik_receive_descriptor": (ctypes.c_int32, [ctypes.c_void_p]),
    "Ravik_receive_take": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(Received), ctypes.c_int32]),
    "Ravik_receive_wake_on_frames": (None, [ctypes.c_void_p, ctypes.c_int32]),
    "Ravik_receive_burst_gap": (None, [ctypes.c_void_p, ctypes.c_int32]),
    "Ravik_receive_interrupt": (None, [ctypes.c_void_p]),
}
# The link's callbacks in it, their context the hand-over.
_RECEIVE_CALLBACKS = ("Ravik_receive_received", "Ravik_receive_confirmed")

# Frames taken from the hand-over at a time.
BATCH = 256

# While frames are gathered, a pause this long (seconds; up to half as long again) ends
# a burst: its last frames are taken then rather than at the next gather time, as
# protocols that answer a burst (ISO-TP's flow control) need. A stream at the link's
# high rates has its frames well under 1 ms apart and never runs it out; at low rates,
# where frames come further apart, each is taken as it comes, which costs little there.
BURST_GAP = 0.002


class _State:
    """The libraries the process loads once."""

    lock = threading.Lock()  # held while they are loaded
    library = None           # RAVDLL
    path = None              # what it was loaded from
    receive = None           # the receive hand-over library, or None: per-frame callbacks
    receive_path = None      # where it was loaded from, or where it was looked for
    receive_callbacks = None  # its two link callbacks, as FrameCallback values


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
    """The receive hand-over library, its link callbacks and its path, or (None, None,
    where it was looked for) where there is none that works."""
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
            callbacks = [FrameCallback(ctypes.cast(getattr(hand_over, name), ctypes.c_void_p).value)
                         for name in _RECEIVE_CALLBACKS]
        except (OSError, AttributeError):
            continue
        probe = hand_over.Ravik_receive_open(0)
        if probe:
            hand_over.Ravik_receive_close(probe)
            return hand_over, callbacks, path
    return None, None, candidates


def receive_path():
    """How received frames reach the bus, in words."""
    if _State.receive is not None:
        return f"through the receive hand-over {_State.receive_path}"
    looked = ", ".join(_State.receive_path or []) or "nowhere (RAVDLL's file is not known)"
    return f"through the per-frame callback (no receive hand-over at {looked})"


def load(library=None):
    """Loads RAVDLL once per process. Raises OSError, saying what was tried, when
    the library cannot be loaded or lacks a call."""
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
                raise OSError(f"{path} has no export {name}: a RAVDLL older than its link calls") from e
            function.restype = result
            function.argtypes = arguments
        _State.receive, _State.receive_callbacks, _State.receive_path = \
            _load_receive(loaded_file(lib.Ravdll_open_link))
        _State.library = lib
        _State.path = path
        return lib


def status_text(lib, status):
    text = lib.Ravdll_status_text(status)
    return text.decode("utf-8", "replace") if text else f"status {status}"


def interfaces(lib):
    """(status, [Interface]) of the attached interfaces, listed afresh."""
    count = ctypes.c_int32()
    status = lib.Ravdll_list_interfaces(ctypes.byref(count))
    if status != STATUS_OK:
        return status, []
    listed = []
    for i in range(count.value):
        info = Interface()
        if lib.Ravdll_get_interface(i, ctypes.byref(info)) == STATUS_OK:
            listed.append(info)
    return STATUS_OK, listed


def text(field):
    return field.decode("latin-1")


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


class HandOverFrames:
    """The frames the bus's receive hand-over gathered; the reader waits in
    poll() on its descriptor. The hand-over is the context of the link's
    callbacks; it is freed with this object, once nobody can use it.

    While frames stream in (two takes with frames less than `gather_time`
    apart), the link thread stops waking the reader for each batch it
    delivers: the reader takes what came every `gather_time` seconds
    instead, until a wait brings none. Each wake-up costs far more than
    the frames it brings, so a stream costs a fraction of the CPU, and a
    frame waits at most `gather_time` longer; the last frames of a burst, at
    most 1.5 BURST_GAP once it has ended. 0: every batch wakes the reader."""

    def __init__(self, library, own_frames, gather_time):
        self.library = library
        self.hand_over = library.Ravik_receive_open(1 if own_frames else 0)
        if not self.hand_over:
            raise OSError("the receive hand-over's descriptors cannot be made")
        self.buffer = (Received * BATCH)()
        self.bytes = memoryview(self.buffer).cast("B")
        self.descriptor = library.Ravik_receive_descriptor(self.hand_over)
        self.poll = select.poll()
        self.poll.register(self.descriptor, select.POLLIN)
        self.gathering = False  # frames do not wake the reader
        self.last = None        # when frames were last taken (time.monotonic())
        self.full = False       # the last take filled the batch: more wait
        self.set_gather_time(gather_time)

    def callbacks(self, on_event):
        """The link's callbacks and their context."""
        received, confirmed = _State.receive_callbacks
        return Callbacks(received, confirmed, on_event), self.hand_over

    def set_gather_time(self, gather_time):
        """By the one taker, as take()."""
        self.library.Ravik_receive_burst_gap(self.hand_over, round(1e6 * min(BURST_GAP, gather_time)))
        self.gather_time = gather_time
        if self.gathering and not gather_time:
            self.gathering = False
            self.library.Ravik_receive_wake_on_frames(self.hand_over, 1)

    def take(self, timeout):
        """The waiting frames (host_time, identifier, timestamp, length, data, flags), at
        most BATCH, after waiting up to `timeout` seconds (None: no limit) for
        the first; none after the time-out or an interruption. One taker at a time."""
        if timeout != 0 and not self.full:
            if self.gathering:
                # An interruption or the end of a burst ends this wait early.
                self.poll.poll(1000 * timer_rounded(self.gather_time if timeout is None
                                                    else min(self.gather_time, timeout)))
            elif not self.poll.poll(None if timeout is None else 1000 * timer_rounded(timeout)):
                return []
        library = self.library
        n = library.Ravik_receive_take(self.hand_over, self.buffer, BATCH)
        self.full = n == BATCH
        if n:
            now = time.monotonic()
            if not self.gathering and self.last is not None and now - self.last < self.gather_time:
                self.gathering = True
                library.Ravik_receive_wake_on_frames(self.hand_over, 0)
            self.last = now
        elif self.gathering:
            self.gathering = False
            library.Ravik_receive_wake_on_frames(self.hand_over, 1)  # at once if frames came meanwhile
        return RECEIVED.iter_unpack(self.bytes[:n * RECEIVED.size].tobytes()) if n else []

    def interrupt(self):
        self.library.Ravik_receive_interrupt(self.hand_over)

    retire = interrupt  # the hand-over is this link's own

    def __del__(self):
        # Nobody takes from it any more, and its link is closed (the link holds this object).
        if getattr(self, "hand_over", None):
            self.library.Ravik_receive_close(self.hand_over)
            self.hand_over = None


class CallbackFrames:
    """The frames the link's ctypes callbacks put, one at a time, as take() gives
    them: the interface's returns of the link's own frames left out, the bus's
    own frames at their confirmation where asked for."""

    def __init__(self, own_frames, gather_time):
        self.queue = queue.SimpleQueue()
        self.own_frames = own_frames
        self.gather_time = 0.0
        self.descriptor = -1

    def set_gather_time(self, gather_time):
        pass  # each frame wakes the reader

    def callbacks(self, on_event):
        self.kept = (FrameCallback(self._received), FrameCallback(self._confirmed), on_event)
        return Callbacks(*self.kept), None

    # On the link's thread: copy the frame (valid only during the call) and hand it over.
    def _received(self, context, frame):
        frame = frame.contents
        if not frame.flags & FRAME_OWN:
            self._put(frame, 0)

    def _confirmed(self, context, frame):
        if self.own_frames:
            self._put(frame.contents, RECEIVED_OWN)

    def _put(self, frame, flags):
        length = frame.length if 0 <= frame.length <= 8 else 0
        self.queue.put((frame.host_time_us / 1e6, frame.identifier, frame.timestamp, length,
                        bytes(frame.data)[:length], flags))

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


def frame_source(own_frames, gather_time):
    """Where a new link's received frames come from: a hand-over of its own where
    the receive library is loaded, else the per-frame callbacks."""
    if _State.receive is not None:
        try:
            return HandOverFrames(_State.receive, own_frames, gather_time)
        except OSError:
            pass
    return CallbackFrames(own_frames, gather_time)
