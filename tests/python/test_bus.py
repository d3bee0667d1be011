"""A bus on the simulated interface, driven through python-can's own API; a
second bus on the second simulated interface, on the same CAN bus, receives
what it sends (CTest runs this file with two interfaces on one bus)."""

import time

import select

import can
import pytest

import ravik_can
from conftest import PER_FRAME_CALLBACK, run_python, sim_log
from frames import LOOPBACK, same_frame


@pytest.fixture(scope="module")
def bus():
    # Through python-can's entry point lookup, as users open it.
    bus = can.Bus(interface="ravik", channel=0, bitrate=500000, line=0x1203, line_status=1)
    yield bus
    bus.shutdown()


@pytest.fixture(scope="module")
def peer(bus):
    peer = can.Bus(interface="ravik", channel="ravik1")
    yield peer
    peer.shutdown()


@pytest.mark.parametrize("sent", [m for _, m in LOOPBACK], ids=[n for n, _ in LOOPBACK])
def test_frames_reach_the_other_bus(bus, peer, sent):
    bus.send(sent)
    got = peer.recv(timeout=10)
    assert got is not None
    assert same_frame(sent, got), got
    assert got.is_rx and got.channel == "ravik1"
    # The interface returns what it sent: the bus delivers none of its own frames unless asked.
    assert bus.recv(timeout=0.05) is None
    assert isinstance(got, ravik_can.RavikMessage)
    assert isinstance(got.timestamp, float) and abs(got.timestamp - time.time()) < 60  # host clock, seconds
    assert 0 <= got.device_timestamp < 2**32


def test_frames_come_through_the_receive_hand_over_where_it_is_built(bus, peer):
    expected = "CallbackFrames" if PER_FRAME_CALLBACK else "HandOverFrames"
    assert type(bus._link.frames).__name__ == expected
    # Each bus has its own.
    assert peer._link.frames is not bus._link.frames


def test_device_timestamps_follow_the_device_clock(bus, peer):
    stamps = []
    for _, sent in LOOPBACK[:3]:
        bus.send(sent)
        stamps.append(peer.recv(timeout=10).device_timestamp)
    assert stamps == sorted(stamps)


def test_settings_reach_the_interface_after_the_connect_command(bus, peer):
    bus.send(LOOPBACK[0][1])
    assert peer.recv(timeout=10) is not None  # queued behind the settings
    writes = [line.split(" = ")[0].split(" ", 2)[2] for line in sim_log()
              if line.startswith("FT_Write 0 ")]
    assert writes[0] == "AC 00 AD"
    # Set_BR(500000) registers, line 0x1203 -> 03, status 1, in that order.
    settings = [w for w in writes if w in ("AC 06 09 80 40 AD", "AC 01 03 AD", "AC 04 01 AD")]
    assert settings == ["AC 06 09 80 40 AD", "AC 01 03 AD", "AC 04 01 AD"]


def test_identifies_the_interface(bus, peer):
    assert bus.channel_info == "RAVIK interface ravik0: RAVIK USB-CAN A"
    assert bus.device_description == "RAVIK USB-CAN A"
    assert bus.serial_number == "RVK0000A" and peer.serial_number == "RVK0000B"
    # Open links keep their interfaces listed.
    assert can.detect_available_configs("ravik") == [
        {"interface": "ravik", "channel": 0, "description": "RAVIK USB-CAN A", "serial": "RVK0000A"},
        {"interface": "ravik", "channel": 1, "description": "RAVIK USB-CAN B", "serial": "RVK0000B"}]


def test_a_second_bus_on_an_open_interface_is_refused(bus, peer):
    for channel in (0, "serial:RVK0000B"):
        with pytest.raises(can.CanInitializationError, match="in use") as refused:
            can.Bus(interface="ravik", channel=channel)
        assert refused.value.error_code == 9
    # The open ones are untouched.
    bus.send(LOOPBACK[0][1])
    assert peer.recv(timeout=10) is not None


def test_filters_apply_to_received_frames(bus, peer):
    peer.set_filters([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}])
    try:
        for arbitration_id in (0x124, 0x123):
            bus.send(can.Message(arbitration_id=arbitration_id, is_extended_id=False, data=b"\x01"))
        assert peer.recv(timeout=10).arbitration_id == 0x123
        # Also among frames taken together.
        for arbitration_id in (0x123, 0x124, 0x123):
            bus.send(can.Message(arbitration_id=arbitration_id, is_extended_id=False, data=b"\x02"))
        time.sleep(0.5)
        assert [peer.recv(timeout=10).arbitration_id for _ in range(2)] == [0x123, 0x123]
    finally:
        peer.set_filters(None)


def test_received_frames_are_logged_as_python_can_logs_them(bus, peer, caplog):
    # python-can's BusABC.recv() logs each message at its RECV_LOGGING_LEVEL (9) on "can.bus".
    caplog.set_level(bus.RECV_LOGGING_LEVEL, logger="can.bus")
    for _, sent in LOOPBACK[:2]:
        bus.send(sent)
    time.sleep(0.5)  # both there: the first recv() takes them together
    got = [peer.recv(timeout=10) for _ in LOOPBACK[:2]]
    logged = [r.getMessage() for r in caplog.records if r.name == "can.bus"]
    assert logged == [f"Received: {m}" for m in got]


@pytest.mark.parametrize("msg, error", [
    (can.Message(arbitration_id=0x800, is_extended_id=False), ValueError),
    (can.Message(arbitration_id=0x20000000, is_extended_id=True), ValueError),
    (can.Message(arbitration_id=0x1, is_error_frame=True), can.CanOperationError),
    (can.Message(arbitration_id=0x1, is_fd=True, data=bytes(12)), can.CanOperationError),
], ids=["standard_id_too_big", "extended_id_too_big", "error_frame", "fd_frame"])
def test_unsendable_frames_are_refused(bus, msg, error):
    with pytest.raises(error):
        bus.send(msg)


@pytest.mark.parametrize("extension", [".asc", ".blf"])
def test_notifier_logs_received_frames_that_python_can_reads_back(bus, peer, tmp_path, extension):
    path = str(tmp_path / f"received{extension}")
    writer = can.Logger(path)
    seen = can.BufferedReader()
    notifier = can.Notifier(peer, [writer, seen], timeout=0.1)
    sent = [m for _, m in LOOPBACK]
    for m in sent:
        bus.send(m)
    for _ in sent:
        assert seen.get_message(timeout=10) is not None
    notifier.stop()  # stops the writer too
    read = list(can.LogReader(path))
    assert len(read) == len(sent)
    for s, r in zip(sent, read):
        assert r.arbitration_id == s.arbitration_id and r.is_extended_id == s.is_extended_id
        assert r.is_remote_frame == s.is_remote_frame and r.dlc == s.dlc
        if not s.is_remote_frame:
            assert bytes(r.data) == bytes(s.data)


# Own frames: python-can's receive_own_messages, as the virtual and socketcan interfaces give them.
@pytest.mark.parametrize("loopback", ["1", "0"], ids=["interface_returns", "interface_does_not_return"])
def test_own_frames_only_when_asked_for_timestamped_at_confirmation(loopback):
    result = run_python(OWN_FRAMES, {"RAVIK_SIM_LOOPBACK": loopback})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["own", "peer", "none"], result.stdout + result.stderr


OWN_FRAMES = """
import time, can
with can.Bus(interface="ravik", channel=0, receive_own_messages=True) as own, \\
        can.Bus(interface="ravik", channel=1) as peer:
    sent = can.Message(arbitration_id=0x321, is_extended_id=False, data=b"\\x01\\x02")
    before = time.time()
    own.send(sent)
    mine = own.recv(timeout=10)
    assert mine is not None and not mine.is_rx and mine.channel == 0
    assert mine.arbitration_id == 0x321 and bytes(mine.data) == b"\\x01\\x02"
    assert before <= mine.timestamp <= time.time()
    print("own")
    got = peer.recv(timeout=10)
    assert got is not None and got.is_rx and got.arbitration_id == 0x321
    print("peer")
    peer.send(can.Message(arbitration_id=0x322, is_extended_id=False, data=b"\\x03"))
    assert own.recv(timeout=10).arbitration_id == 0x322
    # The peer, not asking, gets none of its own frames, whatever the interface returns.
    assert peer.recv(timeout=0.3) is None
    assert own.recv(timeout=0.1) is None
    print("none")
"""


def test_the_receive_descriptor_is_readable_while_frames_wait(bus, peer):
    descriptor = peer.fileno()
    if PER_FRAME_CALLBACK:
        assert descriptor == -1
        return
    poller = select.poll()
    poller.register(descriptor, select.POLLIN)
    assert not poller.poll(0)
    bus.send(LOOPBACK[0][1])
    assert poller.poll(10000)
    assert same_frame(LOOPBACK[0][1], peer.recv(timeout=0))
    assert not poller.poll(0)


def test_an_interface_is_chosen_by_its_serial_number(bus):
    # RAVIK_SIM_ORDER lists the second device first: the serial number follows the device.
    result = run_python(BY_SERIAL, {"RAVIK_SIM_ORDER": "1,0"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("|") == ["RVK0000B", "RAVIK interface ravik0: RAVIK USB-CAN B",
                                        "RVK0000A", "RAVIK interface ravik1: RAVIK USB-CAN A\n"]


BY_SERIAL = """
import can
with can.Bus(interface="ravik", channel="serial:RVK0000B") as b, \\
        can.Bus(interface="ravik", channel=1, serial="RVK0000A") as a:
    print(b.serial_number, b.channel_info, a.serial_number, a.channel_info, sep="|")
"""
