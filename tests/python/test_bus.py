"""One bus on the simulated interface, driven through python-can's own API."""

import time

import can
import pytest

import ravik_can
from conftest import PER_FRAME_CALLBACK, sim_log
from frames import LOOPBACK, same_frame


@pytest.fixture(scope="module")
def bus():
    # Through python-can's entry point lookup, as users open it.
    bus = can.Bus(interface="ravik", channel=0, bitrate=500000, line=0x1203, line_status=1)
    yield bus
    bus.shutdown()


@pytest.mark.parametrize("sent", [m for _, m in LOOPBACK], ids=[n for n, _ in LOOPBACK])
def test_loopback(bus, sent):
    bus.send(sent)
    got = bus.recv(timeout=10)
    assert got is not None
    assert same_frame(sent, got), got
    assert got.is_rx and got.channel == 0
    assert isinstance(got, ravik_can.RavikMessage)
    assert isinstance(got.timestamp, float) and abs(got.timestamp - time.time()) < 60  # host clock, seconds
    assert 0 <= got.device_timestamp < 2**32


def test_frames_come_through_the_receive_hand_over_where_it_is_built(bus):
    expected = "CallbackFrames" if PER_FRAME_CALLBACK else "HandOverFrames"
    assert type(bus._link.frames).__name__ == expected


def test_device_timestamps_follow_the_device_clock(bus):
    stamps = []
    for _, sent in LOOPBACK[:3]:
        bus.send(sent)
        stamps.append(bus.recv(timeout=10).device_timestamp)
    assert stamps == sorted(stamps)


def test_settings_reach_the_interface_after_the_connect_command(bus):
    bus.send(LOOPBACK[0][1])
    assert bus.recv(timeout=10) is not None  # queued behind the settings
    writes = [line.split(" = ")[0].split(" ", 2)[2] for line in sim_log() if line.startswith("FT_Write ")]
    assert writes[0] == "AC 00 AD"
    # Set_BR(500000) registers, line 0x1203 -> 03, status 1, in that order.
    settings = [w for w in writes if w in ("AC 06 09 80 40 AD", "AC 01 03 AD", "AC 04 01 AD")]
    assert settings == ["AC 06 09 80 40 AD", "AC 01 03 AD", "AC 04 01 AD"]


def test_identifies_the_interface(bus):
    assert bus.channel_info == "RAVIK interface ravik0: RAVIK USB-CAN A"
    assert bus.device_description == "RAVIK USB-CAN A"
    assert can.detect_available_configs("ravik") == [
        {"interface": "ravik", "channel": 0, "description": "RAVIK USB-CAN A"}]


def test_second_bus_in_the_process_is_refused(bus):
    with pytest.raises(can.CanInitializationError, match="already open"):
        can.Bus(interface="ravik", channel=0)
    # The first one is untouched.
    bus.send(LOOPBACK[0][1])
    assert bus.recv(timeout=10) is not None


def test_filters_apply_to_received_frames(bus):
    bus.set_filters([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}])
    try:
        for arbitration_id in (0x124, 0x123):
            bus.send(can.Message(arbitration_id=arbitration_id, is_extended_id=False, data=b"\x01"))
        assert bus.recv(timeout=10).arbitration_id == 0x123
        # Also among frames taken together.
        for arbitration_id in (0x123, 0x124, 0x123):
            bus.send(can.Message(arbitration_id=arbitration_id, is_extended_id=False, data=b"\x02"))
        time.sleep(0.5)
        assert [bus.recv(timeout=10).arbitration_id for _ in range(2)] == [0x123, 0x123]
    finally:
        bus.set_filters(None)


def test_received_frames_are_logged_as_python_can_logs_them(bus, caplog):
    # python-can's BusABC.recv() logs each message at its RECV_LOGGING_LEVEL (9) on "can.bus".
    caplog.set_level(bus.RECV_LOGGING_LEVEL, logger="can.bus")
    for _, sent in LOOPBACK[:2]:
        bus.send(sent)
    time.sleep(0.5)  # both back: the first recv() takes them together
    got = [bus.recv(timeout=10) for _ in LOOPBACK[:2]]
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
def test_notifier_logs_received_frames_that_python_can_reads_back(bus, tmp_path, extension):
    path = str(tmp_path / f"received{extension}")
    writer = can.Logger(path)
    seen = can.BufferedReader()
    notifier = can.Notifier(bus, [writer, seen], timeout=0.1)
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
