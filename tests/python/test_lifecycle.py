"""Opening, losing and shutting down buses; CTest runs this file with two
simulated interfaces."""

import threading
import time

import can
import pytest

import ravik_can
from ravik_can import _library
from frames import LOOPBACK, hand_over_source, same_frame


def test_lists_every_interface_with_its_description():
    assert can.detect_available_configs("ravik") == [
        {"interface": "ravik", "channel": 0, "description": "RAVIK USB-CAN A"},
        {"interface": "ravik", "channel": 1, "description": "RAVIK USB-CAN B"},
    ]


def test_listed_configurations_open_their_interface():
    # python-can documents the listed dictionaries as constructor input.
    for config in can.detect_available_configs("ravik"):
        with can.Bus(**config) as bus:
            assert bus.channel_info.endswith(config["description"])
            sent = LOOPBACK[0][1]
            bus.send(sent)
            assert same_frame(sent, bus.recv(timeout=10))


def test_channel_named_as_can_logger_passes_it_and_shutdown_twice():
    bus = can.Bus(interface="ravik", channel="1")  # can.logger -c 1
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
        _library._dispatch_error(_library.NO_ANSWER)
        reader.join(timeout=30)
        assert not reader.is_alive()
        assert reader_error and reader_error[0].error_code == 5
        with pytest.raises(can.CanOperationError, match="stopped answering") as e:
            bus.send(LOOPBACK[0][1])
        assert e.value.error_code == 5
    # Shut down: a new bus may open.
    with ravik_can.RavikBus(channel=0) as again:
        sent = LOOPBACK[5][1]
        again.send(sent)
        assert same_frame(sent, again.recv(timeout=10))


def test_a_reader_of_a_shut_down_bus_takes_none_of_the_next_bus_frames():
    with can.Bus(interface="ravik", channel=0) as first:
        old = hand_over_source(first)
    with can.Bus(interface="ravik", channel=0) as second:
        sent = LOOPBACK[2][1]
        second.send(sent)
        # The first bus's reader, blocked in poll() on the one hand-over, wakes as
        # the frame comes back: it must leave it to the second bus.
        assert old.poll.poll(10000)
        assert list(old.take(0)) == []
        assert same_frame(sent, second.recv(timeout=10))


@pytest.mark.parametrize("read_back", [True, False], ids=["read_back", "not_read"])
def test_shutdown_after_a_burst_waits_only_while_frames_are_queued(read_back):
    # The simulated interface returns what it sends: once the last frame is back, nothing
    # is left in the library's queue. 50 frames fit the queue, so no send waited for room.
    bus = can.Bus(interface="ravik", channel=0)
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
    # Not the 1.5-2 s the queue's worst case takes: the frames had come back, or came at once.
    assert took < 1.0, took
