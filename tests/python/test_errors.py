"""Construction and send failures; each case in a fresh interpreter, since
the library keeps one state per process."""

import json

import pytest

from conftest import run_python

PROBE = """
import json, can
try:
    bus = can.Bus(interface="ravik", **{kwargs})
    {after}
    bus.shutdown()
    print(json.dumps({{"raised": None}}))
except Exception as e:
    print(json.dumps({{"raised": type(e).__name__, "code": getattr(e, "error_code", None),
                      "text": str(e)}}))
"""

# At 1200 baud the acknowledgements come slowly and the library's queue fills;
# a send that may not wait (timeout 0) is refused at once.
FILL_QUEUE = """
    for i in range(2000):
        bus.send(can.Message(arbitration_id=i & 0x7FF, is_extended_id=False, data=bytes(8)), timeout=0)
"""
# A send with a time-out waits that long for room before it gives up.
FILL_QUEUE_WAITING = FILL_QUEUE.replace("timeout=0", "timeout=0.05")

# name, environment changes, bus arguments, code run on the bus, exception, error code, text
CASES = [
    ("no_driver", {"LD_LIBRARY_PATH": "/nonexistent"}, "channel=0", "",
     "CanInitializationError", 2, "D2XX driver"),
    ("no_device", {"RAVIK_SIM_DEVICES": "0"}, "channel=0", "",
     "CanInitializationError", 3, "no RAVIK interface"),
    ("index_out_of_range", {}, "channel=1", "",
     "CanInitializationError", 4, "no RAVIK interface 1"),
    ("open_fails", {"RAVIK_SIM_FAULT": "fail=FT_SetBaudRate"}, "channel=0", "",
     "CanInitializationError", 4, "opening or configuring"),
    ("wrong_firmware", {"RAVIK_SIM_FAULT": "version=0104"}, "channel=0", "",
     "CanInitializationError", 10, "wrong firmware"),
    ("no_answer", {"RAVIK_SIM_FAULT": "silent"}, "channel=0, connect_timeout=0.5", "",
     "CanInitializationError", 5, "did not answer"),
    ("no_library", {"RAVDLL_LIBRARY": "/nonexistent/libRAVDLL.so"}, "channel=0", "",
     "CanInterfaceNotImplementedError", None, "cannot load RAVDLL"),
    ("bad_bitrate", {}, "channel=0, bitrate=0", "",
     "ValueError", None, "bitrate"),
    ("queue_full", {"RAVIK_SIM_BAUD": "1200"}, "channel=0", FILL_QUEUE,
     "CanOperationError", 6, "queue has no room"),
    ("queue_full_after_timeout", {"RAVIK_SIM_BAUD": "1200"}, "channel=0", FILL_QUEUE_WAITING,
     "CanOperationError", 6, "not sent within 0.05 s"),
]


@pytest.mark.parametrize("env, kwargs, after, raised, code, text",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_failure_raises(env, kwargs, after, raised, code, text):
    result = run_python(PROBE.format(kwargs=f"dict({kwargs})", after=after or "pass"), env)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["raised"] == raised, outcome
    assert outcome["code"] == code, outcome
    assert text in outcome["text"], outcome


def test_detect_without_driver_lists_nothing():
    result = run_python("import can; print(can.detect_available_configs('ravik'))",
                        {"LD_LIBRARY_PATH": "/nonexistent"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


# python-can lists nothing for an interface whose library is missing; the log says what was tried.
@pytest.mark.parametrize("env, tried", [
    ({"RAVDLL_LIBRARY": None}, "libRAVDLL.so.1, chosen by name on the library search path (LD_LIBRARY_PATH="),
    ({"RAVDLL_LIBRARY": "/nonexistent/libRAVDLL.so"}, "/nonexistent/libRAVDLL.so, chosen by RAVDLL_LIBRARY: "),
], ids=["by_name", "named_by_the_environment"])
def test_detect_without_library_logs_what_was_tried(env, tried):
    result = run_python("import logging, can; logging.basicConfig(format='%(name)s %(levelname)s %(message)s'); "
                        "print(can.detect_available_configs('ravik'))", env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"
    logged = [line for line in result.stderr.splitlines() if line.startswith("can.ravik WARNING ")]
    assert len(logged) == 1, result.stderr
    assert f"no RAVIK interface listed: cannot load RAVDLL: {tried}" in logged[0], logged


# A coarse system timer (RAVIK_TIMER_GRANULARITY_US plays Windows') rounds recv()'s wait up to its step.
TIMED_RECEIVE = """
import time, can
from ravik_can import _library
if {per_frame}:
    _library._receive_candidates = lambda ravdll_file: []
with can.Bus(interface="ravik", channel=0, gather_time={gather}) as bus:
    for _ in range(3):
        start = time.monotonic()
        assert bus.recv(timeout=0.01) is None
        print(time.monotonic() - start)
    print(type(bus._link.frames).__name__)
"""


@pytest.mark.parametrize("per_frame, gather", [(False, 0.005), (False, 0), (True, 0.005)],
                         ids=["hand_over", "hand_over_gather_0", "per_frame_callback"])
def test_receive_waits_round_up_to_the_timer_granularity(per_frame, gather):
    result = run_python(TIMED_RECEIVE.format(per_frame=per_frame, gather=gather),
                        {"RAVIK_TIMER_GRANULARITY_US": "300000"})
    assert result.returncode == 0, result.stderr
    *waits, source = result.stdout.split()
    assert source == ("CallbackFrames" if per_frame else "HandOverFrames")
    assert min(float(w) for w in waits) >= 0.3, waits


def test_bus_left_open_at_exit_stops_cleanly():
    result = run_python("import can; bus = can.Bus(interface='ravik', channel=0); print('open')")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "open"


# The bus from the file sends; a second interface on the same CAN bus receives, and the
# bus itself gets its own frame only when the file asks for it.
CONFIG_PROBE = """
import json, can
try:
    with can.Bus() as bus, can.Bus(interface="ravik", channel=1) as peer:
        bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\\x11"))
        got = peer.recv(timeout=10)
        own = bus.recv(timeout=0.3)
        print(json.dumps({"raised": None, "back": got is not None and got.arbitration_id == 0x123,
                          "own": own is not None and not own.is_rx and own.arbitration_id == 0x123}))
except Exception as e:
    print(json.dumps({"raised": type(e).__name__, "text": str(e)}))
"""

# name, lines of the configuration file's [default] section, exception or whether own frames
# come, text in its message. python-can 4.1 passes the file's values as text; 4.6 turns numbers
# and truth values into their types.
CONFIGURATIONS = [
    ("as_python_can_writes_the_defaults",
     ["receive_own_messages = False", "fd = False", "single_handle = True", "state = ACTIVE",
      "bitrate = 500000", "line = 0x1203", "line_status = 1", "connect_timeout = 5.5"], False, None),
    ("truth_values_in_other_spellings", ["receive_own_messages = no", "fd = 0"], False, None),
    ("own_messages_asked_for", ["receive_own_messages = true"], True, None),
    ("own_messages_asked_for_otherwise", ["receive_own_messages = on"], True, None),
    ("own_messages_unreadable", ["receive_own_messages = perhaps"], "ValueError",
     "receive_own_messages must be True or False, not 'perhaps'"),
    ("state_passive", ["state = PASSIVE"], "ValueError", "listen-only"),
    ("line_unreadable", ["line = three"], "ValueError", "line must be a number, not 'three'"),
]


@pytest.mark.parametrize("lines, raised, text", [c[1:] for c in CONFIGURATIONS],
                         ids=[c[0] for c in CONFIGURATIONS])
def test_configuration_file(tmp_path, lines, raised, text):
    (tmp_path / "can.conf").write_text("\n".join(["[default]", "interface = ravik", "channel = 0"] + lines))
    result = run_python(CONFIG_PROBE, {"HOME": str(tmp_path), "RAVIK_SIM_DEVICES": "2", "RAVIK_SIM_BUS": "1"})
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    if isinstance(raised, bool):
        assert outcome["raised"] is None, outcome
        assert outcome["back"] and outcome["own"] == raised, outcome
    else:
        assert outcome["raised"] == raised, outcome
        assert text in outcome["text"], outcome
