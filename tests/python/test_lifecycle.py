"""Opening, losing and shutting down buses; CTest runs this file with two
simulated interfaces on one CAN bus."""

import threading
import time

import can
import pytest

import ravik_can
from ravik_can import _library
from frames import LOOPBACK, hand_over_source, same_frame


def test_lists_every_interface_with_its_description_and_serial_number():
    assert can.detect_available_configs("ravik") == [
        {"interface": "ravik", "channel": 0, "description": "RAVIK USB-CAN A", "serial": "RVK0000A"},
        {"interface": "ravik", "channel": 1, "description": "RAVIK USB-CAN B", "serial": "RVK0000B"},
    ]


def test_listed_configurations_open_their_interface_all_at_once():
    # python-can documents the listed dictionaries as constructor input.
    configs = can.detect_available_configs("ravik")
    buses = [can.Bus(**config) for config in configs]
    try:
        for bus, config in zip(buses, configs):
            assert bus.channel_info.endswith(config["description"])
            assert bus.serial_number == config["serial"]
        # What one sends, the other receives.
        for sender, receiver in (buses, reversed(buses)):
            sent = LOOPBACK[0][1]
            sender.send(sent)
            assert same_frame(sent, receiver.recv(timeout=10))
    finally:
        for bus in buses:
            bus.shutdown()


def test_channel_named_as_can_logger_passes_it_and_shutdown_twice():
    bus = can.Bus(interface="ravik", channel="1", receive_own_messages=True)  # can.logger -c 1
    assert bus.channel_info == "RAVIK interface ravik1: RAVIK USB-CAN B"
    sent = LOOPBACK[3][1]
    bus.send(sent)
    assert same_frame(sent, bus.recv(timeout=10))
    bus.shutdown()
    bus.shutdown()  # harmless
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send(sent)
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.recv(timeout=0)


def test_link_lost_fails_send_and_wakes_a_blocked_reader():
    with can.Bus(interface="ravik", channel=0) as bus:
        # What the library's link thread reports when the interface stops answering.
        reader_error = []

        def read():
            try:
                bus.recv(timeout=None)
            except can.CanOperationError as e:
                reader_error.append(e)

        reader = threading.Thread(target=read)
        reader.start()
        bus._link._on_event(None, _library.NO_ANSWER)  # as the link's thread reports it
        reader.join(timeout=30)
        assert not reader.is_alive()
        assert reader_error and reader_error[0].error_code == 5
        with pytest.raises(can.CanOperationError, match="stopped answering") as e:
            bus.send(LOOPBACK[0][1])
        assert e.value.error_code == 5
    # Shut down: a new bus may open.
    with ravik_can.RavikBus(channel=0, receive_own_messages=True) as again:
        sent = LOOPBACK[5][1]
        again.send(sent)
        assert same_frame(sent, again.recv(timeout=10))


def test_a_reader_of_a_shut_down_bus_takes_none_of_the_next_bus_frames():
    with can.Bus(interface="ravik", channel=0) as first:
        old = hand_over_source(first)
    with can.Bus(interface="ravik", channel=0, receive_own_messages=True) as second:
        assert hand_over_source(second) is not old  # each bus has its own
        sent = LOOPBACK[2][1]
        second.send(sent)
        # The first bus's reader, woken when it was shut down, finds nothing.
        assert old.poll.poll(0)
        assert list(old.take(0)) == []
        assert same_frame(sent, second.recv(timeout=10))


@pytest.mark.parametrize("read_back", [True, False], ids=["read_back", "not_read"])
def test_shutdown_after_a_burst_waits_only_while_frames_are_queued(read_back):
    # Once the last frame is confirmed, nothing is left in the library's queue. 50 frames
    # fit the queue, so no send waited for room.
    bus = can.Bus(interface="ravik", channel=0, receive_own_messages=True)
    for i in range(50):
        bus.send(can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=i.to_bytes(2, "little")))
    got = [bus.recv(timeout=10) for _ in range(50)] if read_back else []
    start = time.monotonic()
    bus.shutdown()
    took = time.monotonic() - start
    if not read_back:
        # Whatever came back before the stop stays readable.
        with pytest.raises(can.CanOperationError, match="shut down"):
            while True:
                got.append(bus.recv(timeout=0))
    assert [int.from_bytes(m.data, "little") for m in got] == list(range(50))
    # Not the 1.5-2 s the queue's worst case takes: the frames had been confirmed, or were at once.
    assert took < 1.0, took
