"""ctypes binding of RAVDLL's eleven exports.

The library drives one link per process and calls back without a user
pointer, so the loaded library, the callback objects and the bus's link that
receives the callbacks live here, once per process.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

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


class _State:
    """Everything the process shares with the one library instance."""

    lock = threading.RLock()  # held around every export call and around `active`
    library = None            # the loaded library
    path = None               # what it was loaded from
    active = None             # the open bus's link, which gets the callbacks, or None
    receive_callback = None   # the ctypes callback objects must stay alive
    error_callback = None


def _dispatch_receive(identifier, data, length, timestamp):
    # Runs on the library's link thread: copy the bytes (valid only during
    # this call) and hand them over; nothing else.
    bus = _State.active
    if bus is not None:
        payload = ctypes.string_at(data, length) if data and 0 < length <= 8 else b""
        bus._on_receive(identifier, payload, timestamp)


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


def library_path(library=None):
    """The library to load: `library`, else RAVDLL_LIBRARY, else the one
    installed with this package, else the platform name."""
    if library:
        return os.fspath(library)
    from_env = os.environ.get("RAVDLL_LIBRARY")
    if from_env:
        return from_env
    return _installed_library() or ctypes.util.find_library("RAVDLL") or _PLATFORM_NAME


def load(library=None):
    """Loads RAVDLL once per process and registers the dispatching callbacks.

    Raises OSError when the library cannot be loaded or lacks an export."""
    path = library_path(library)
    with _State.lock:
        if _State.library is not None:
            if path != _State.path and library is not None:
                raise OSError(f"RAVDLL is already loaded from {_State.path}; cannot also load {path}")
            return _State.library
        lib = _Loader(path)
        for name, (result, arguments) in _PROTOTYPES.items():
            try:
                function = getattr(lib, name)
            except AttributeError as e:
                raise OSError(f"{path} has no export {name}") from e
            function.restype = result
            function.argtypes = arguments
        _State.receive_callback = ReceiveCallback(_dispatch_receive)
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
