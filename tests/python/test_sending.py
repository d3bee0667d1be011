"""Sending more frames than the library's command queue holds (about 70)."""

import os
import subprocess
import sys

import can
import pytest

from conftest import run_python, sim_log

COUNT = 1000


def numbered(i):
    return can.Message(arbitration_id=0x100 + (i % 0x100), is_extended_id=False,
                       data=i.to_bytes(4, "little") + b"\x5A\x5A\x5A\x5A")


def unescaped(frame):
    """The bytes of a written link frame, with the escape byte AE taken out."""
    tokens, out = iter(frame.split()), []
    for token in tokens:
        out.append(int(next(tokens) if token == "AE" else token, 16))
    return bytes(out)


@pytest.fixture(scope="module")
def bus():
    # Its own frames, at their confirmation: in send order, every one.
    with can.Bus(interface="ravik", channel=0, receive_own_messages=True) as bus:
        yield bus


@pytest.mark.parametrize("timeout", [1.0, None], ids=["timeout_1s", "no_timeout"])
def test_sends_wait_for_room_and_every_frame_loops_back_in_order(bus, timeout):
    for i in range(COUNT):
        bus.send(numbered(i), timeout=timeout)
    got = []
    while len(got) < COUNT:
        msg = bus.recv(timeout=10)
        assert msg is not None, f"{len(got)} of {COUNT} frames came back"
        got.append(int.from_bytes(msg.data[:4], "little"))
    assert got == list(range(COUNT))


# An interface that returns its frames shows when the last is out; for one that does not,
# shutdown gives the queue the time the link takes.
@pytest.mark.parametrize("loopback", ["1", "0"], ids=["returned", "not_returned"])
def test_can_player_plays_a_long_log_without_timestamps(tmp_path, loopback):
    path = str(tmp_path / "long.asc")
    with can.Logger(path) as writer:
        for i in range(500):
            msg = numbered(i)
            msg.timestamp = 1000.0 + i * 0.001
            writer.on_message_received(msg)
    log = str(tmp_path / "driver.log")
    env = dict(os.environ, RAVIK_SIM_LOG=log, RAVIK_SIM_LOOPBACK=loopback)
    played = subprocess.run(
        [sys.executable, "-m", "can.player", "-i", "ravik", "-c", "0", "--ignore-timestamps", path],
        env=env, capture_output=True, text=True, timeout=120)
    assert played.returncode == 0, played.stdout + played.stderr
    assert "Error" not in played.stderr, played.stderr
    # Each frame written once (a repeat writes the same bytes again), in the file's order.
    writes = [line.split(" = ")[0].split(" ", 2)[2] for line in sim_log(log)
              if line.startswith("FT_Write ")]
    frames = [w for i, w in enumerate(writes) if w.startswith("AC 02 ") and (i == 0 or writes[i - 1] != w)]
    numbers = [int.from_bytes(unescaped(f)[6:10], "little") for f in frames]
    assert numbers == list(range(500))


# shutdown() lets every frame handed over go out first, counted by the interface's
# acknowledgements: identical frames too, and on an interface that does not return them.
SHUTDOWN = """
import can
bus = can.Bus(interface="ravik", channel=0)
for _ in range({count}):
    bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\\x11\\x22\\x33\\x44"))
bus.shutdown()
"""
SHUTDOWN_WITH = """
import can
with can.Bus(interface="ravik", channel=0) as bus:
    for _ in range({count}):
        bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\\x11\\x22\\x33\\x44"))
"""


@pytest.mark.parametrize("code, count, loopback", [
    (SHUTDOWN, 1000, "1"), (SHUTDOWN, 1000, "0"), (SHUTDOWN_WITH, 300, "1"), (SHUTDOWN_WITH, 300, "0"),
], ids=["1000_returned", "1000_not_returned", "300_in_with_returned", "300_in_with_not_returned"])
def test_shutdown_sends_every_identical_frame(tmp_path, code, count, loopback):
    log = str(tmp_path / "driver.log")
    done = run_python(code.format(count=count), {"RAVIK_SIM_LOG": log, "RAVIK_SIM_LOOPBACK": loopback,
                                                 "RAVIK_SIM_BAUD": "500000"})
    assert done.returncode == 0, done.stderr
    # Each acknowledged frame written once: no repeats on the simulated interface.
    frame = "AC 02 23 01 00 00 11 22 33 44 AD"
    written = [line for line in sim_log(log) if line.startswith("FT_Write ") and frame in line]
    assert len(written) == count
