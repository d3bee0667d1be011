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


def test_bus_left_open_at_exit_stops_cleanly():
    result = run_python("import can; bus = can.Bus(interface='ravik', channel=0); print('open')")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "open"


CONFIG_PROBE = """
import json, can
try:
    with can.Bus() as bus:
        bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\\x11"))
        got = bus.recv(timeout=10)
        print(json.dumps({"raised": None, "back": got is not None and got.arbitration_id == 0x123}))
except Exception as e:
    print(json.dumps({"raised": type(e).__name__, "text": str(e)}))
"""

# name, lines of the configuration file's [default] section, exception, text in its message.
# python-can 4.1 passes the file's values as text; 4.6 turns numbers and truth values into their types.
CONFIGURATIONS = [
    ("as_python_can_writes_the_defaults",
     ["receive_own_messages = False", "fd = False", "single_handle = True", "state = ACTIVE",
      "bitrate = 500000", "line = 0x1203", "line_status = 1", "connect_timeout = 5.5"], None, None),
    ("truth_values_in_other_spellings", ["receive_own_messages = no", "fd = 0"], None, None),
    ("own_messages_asked_for", ["receive_own_messages = true"], "ValueError", "own frames"),
    ("own_messages_unreadable", ["receive_own_messages = perhaps"], "ValueError",
     "receive_own_messages must be True or False, not 'perhaps'"),
    ("state_passive", ["state = PASSIVE"], "ValueError", "listen-only"),
    ("line_unreadable", ["line = three"], "ValueError", "line must be a number, not 'three'"),
]


@pytest.mark.parametrize("lines, raised, text", [c[1:] for c in CONFIGURATIONS],
                         ids=[c[0] for c in CONFIGURATIONS])
def test_configuration_file(tmp_path, lines, raised, text):
    (tmp_path / "can.conf").write_text("\n".join(["[default]", "interface = ravik", "channel = 0"] + lines))
    result = run_python(CONFIG_PROBE, {"HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["raised"] == raised, outcome
    if raised is None:
        assert outcome["back"], outcome
    else:
        assert text in outcome["text"], outcome
