"""python-can's conventions for a bus: arguments, channel names, periodic
tasks at shutdown, dropped buses, the bus state, copies of messages, frames
that stream in. A bus reads its own frames here (receive_own_messages),
delivered at their confirmation through the same hand-over as received ones."""

import copy
import ctypes
import gc
import logging
import threading
import time

import can
import pytest

import ravik_can
from eventually import eventually
from frames import LOOPBACK, hand_over_source, same_frame


def sim_driver():
    # The simulated driver the library loaded (same name on the same search path).
    return ctypes.CDLL("libftd2xx.so")


def timing():
    return can.BitTiming(f_clock=8000000, brp=1, tseg1=5, tseg2=2, sjw=1)


# name, keyword arguments, exception, text in its message
REFUSED = [
    ("fd", dict(fd=True), ValueError, "CAN FD"),
    ("data_bitrate", dict(data_bitrate=2000000), ValueError, "data bit rate"),
    ("timing", dict(timing="timing"), ValueError, "give bitrate instead"),
    ("unknown_keyword", dict(poll_interval=0.01), TypeError, "poll_interval"),
    ("state_passive", dict(state=can.BusState.PASSIVE), ValueError, "ACTIVE"),
    ("bitrate_unreachable_low", dict(bitrate=10000), ValueError, "nearest the interface makes is 12500"),
    ("bitrate_off_by_more_than_1_percent", dict(bitrate=490000), ValueError, "500000"),
    ("bitrate_zero", dict(bitrate=0), ValueError, "positive"),
    ("bitrate_above_classic_can", dict(bitrate=2000000), ValueError, "nearest the interface makes is 1000000"),
    ("gather_time_negative", dict(gather_time=-0.001), ValueError, "gather_time must be from 0 to 1.0 s"),
    ("gather_time_unreadable", dict(gather_time="soon"), ValueError, "gather_time must be a number"),
    ("gather_time_boolean", dict(gather_time=True), ValueError,
     "gather_time must be a number of seconds, not True"),
]


@pytest.mark.parametrize("kwargs, error, text", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_unsupported_arguments_are_refused(kwargs, error, text):
    if kwargs.get("timing") == "timing":
        kwargs = dict(timing=timing())
    with pytest.raises(error, match=text):
        can.Bus(interface="ravik", channel=0, **kwargs)


# What python-can's programs and configuration pass, and rates Set_BR meets within 1 %.
ACCEPTED = [
    ("cli_defaults", dict(channel=0, single_handle=True, fd=False, can_filters=None, timing=None)),
    # python-can 4.6's programs also pass these unset (4.1's configuration cannot carry them).
    ("unset_by_newer_cli", dict(channel=0, bitrate=None, data_bitrate=None, direct=True)),
    ("legacy_bustype", dict(channel="0", bustype="ravik")),
    ("state_active_own_messages_off", dict(channel=0, state=can.BusState.ACTIVE,
                                           receive_own_messages=False)),
    ("own_messages_on", dict(channel=0, receive_own_messages=True)),
    ("bitrate_rounded_95000", dict(channel=0, bitrate=95000)),  # makes 95238 bit/s
    ("bitrate_text_from_config", dict(channel=0, bitrate="250000")),
    ("gather_time_text_from_config", dict(channel=0, gather_time="0.005")),
]


@pytest.mark.parametrize("kwargs", [r[1] for r in ACCEPTED], ids=[r[0] for r in ACCEPTED])
def test_arguments_python_can_passes_are_accepted(kwargs):
    if kwargs.pop("direct", False):
        opened = ravik_can.RavikBus(**kwargs)
    else:
        opened = can.Bus(**dict({"interface": "ravik"} if "bustype" not in kwargs else {}, **kwargs))
    with opened as bus:
        assert bus.state == can.BusState.ACTIVE


# python-can's configuration turns a text "0" into 0 on its way (4.6), "ravik0" stays.
@pytest.mark.parametrize("channel, open_bus", [
    ("ravik0", lambda c: can.Bus(interface="ravik", channel=c, receive_own_messages=True)),
    (0, lambda c: can.Bus(interface="ravik", channel=c, receive_own_messages=True)),
    ("0", lambda c: ravik_can.RavikBus(channel=c, receive_own_messages=True)),
], ids=["ravik0", "index", "index_text"])
def test_messages_name_the_channel_as_given(channel, open_bus):
    with open_bus(channel) as bus:
        sent = LOOPBACK[0][1]
        bus.send(sent)
        got = bus.recv(timeout=10)
        assert same_frame(sent, got)
        assert got.channel == channel and bus.channel == channel


# Channel names of other interfaces, as copied from their configuration, are not
# read as an index (python-can's channel2int makes "can0" 0 and "PCAN_USBBUS1" 1).
@pytest.mark.parametrize("channel", ["can0", "vcan1", "PCAN_USBBUS1", "ravik", "ravik-1", "0x1", "", -1, True,
                                     1.0, None, "serial:"], ids=lambda c: repr(c))
def test_channels_of_other_interfaces_are_refused(channel):
    with pytest.raises(ValueError, match=r"is not a RAVIK interface: give its index \(0 or \"0\"\), "
                                         r"its name \(\"ravik0\"\) or its serial number \(\"serial:S\"\)"):
        ravik_can.RavikBus(channel=channel)


def test_copies_keep_the_device_timestamp():
    with can.Bus(interface="ravik", channel=0, receive_own_messages=True) as bus:
        bus.send(LOOPBACK[1][1])
        got = bus.recv(timeout=10)
    for copied in (copy.copy(got), copy.deepcopy(got)):
        assert isinstance(copied, ravik_can.RavikMessage)
        assert copied.device_timestamp == got.device_timestamp
        assert copied.equals(got)
    deep = copy.deepcopy(got)
    deep.data[0] ^= 0xFF
    assert got.data[0] != deep.data[0]


def _numbered(i):
    return can.Message(arbitration_id=0x100, is_extended_id=False, data=i.to_bytes(4, "little"))


def test_frames_that_stream_in_are_gathered_by_default():
    with can.Bus(interface="ravik", channel=0) as bus:
        source = hand_over_source(bus)
        assert source.gather_time == 0.005


def test_while_frames_are_gathered_the_end_of_a_burst_brings_its_last_frame():
    # A gather time far above a loaded machine's pauses: what brings a frame that
    # comes back alone while gathering is the end of its burst, not the gather time.
    with can.Bus(interface="ravik", channel=0, receive_own_messages=True, gather_time=1.0) as bus:
        source = hand_over_source(bus)
        waited = []
        for i in range(4):
            start = time.monotonic()
            bus.send(_numbered(i))
            msg = bus.recv(timeout=10)
            assert msg is not None and int.from_bytes(msg.data[:4], "little") == i
            waited.append(time.monotonic() - start)
            if i == 1:
                assert source.gathering  # two takes less than the gather time apart
        assert max(waited[2:]) < 0.5, waited


# Gathering starts with two takes less than gather_time apart: a time far
# above a loaded machine's pauses between two takes, unlike the default's 5 ms.
@pytest.mark.parametrize("gather_time", [0.2, 0], ids=["gathering", "off"])
def test_a_stream_is_gathered_and_a_frame_after_it_wakes_the_reader_again(gather_time):
    with can.Bus(interface="ravik", channel=0, receive_own_messages=True, gather_time=gather_time) as bus:
        source = hand_over_source(bus)
        sender = threading.Thread(target=lambda: [bus.send(_numbered(i)) for i in range(300)])
        sender.start()
        got, gathered = [], False
        while len(got) < 300:
            msg = bus.recv(timeout=10)
            assert msg is not None, f"{len(got)} of 300 frames came back"
            got.append(int.from_bytes(msg.data[:4], "little"))
            gathered = gathered or source.gathering
        sender.join()
        assert got == list(range(300))
        # While they streamed in, the link thread left the reader alone (unless turned off).
        assert gathered == (gather_time > 0)
        # A wait that brings nothing ends the gathering within its time-out...
        start = time.monotonic()
        assert bus.recv(timeout=0.2) is None
        assert time.monotonic() - start < 5
        assert not source.gathering
        # ...and the next frame wakes the reader.
        bus.send(_numbered(300))
        assert int.from_bytes(bus.recv(timeout=10).data[:4], "little") == 300


def test_periodic_task_ends_with_the_bus(caplog):
    caplog.set_level(logging.ERROR)
    with can.Bus(interface="ravik", channel=0, receive_own_messages=True) as bus:
        task = bus.send_periodic(LOOPBACK[0][1], 0.2)
        assert bus.recv(timeout=10) is not None  # it runs
    # Stopped by the base class before the link went down, and its thread has ended.
    assert task.thread is not None and not task.thread.is_alive()
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR], caplog.text


@pytest.mark.parametrize("in_a_cycle", [False, True], ids=["dropped", "dropped_in_a_cycle"])
def test_a_dropped_bus_frees_the_interface(in_a_cycle):
    bus = can.Bus(interface="ravik", channel=0)
    if in_a_cycle:
        bus.myself = bus  # only the collector finds it
    del bus
    # As a re-run notebook cell opens it again.
    with can.Bus(interface="ravik", channel=0, receive_own_messages=True) as again:
        sent = LOOPBACK[3][1]
        again.send(sent)
        assert same_frame(sent, again.recv(timeout=10))
    gc.collect()


# The state to set, and the text of the refusal (None: accepted).
STATES = [
    ("active", can.BusState.ACTIVE, None),
    ("passive", can.BusState.PASSIVE, "no listen-only"),
    ("error", can.BusState.ERROR, "cannot be set to ERROR"),
]


@pytest.mark.parametrize("state, refusal", [r[1:] for r in STATES], ids=[r[0] for r in STATES])
def test_bus_state_can_be_set_to_what_the_interface_is(state, refusal):
    with can.Bus(interface="ravik", channel=0, receive_own_messages=True) as bus:
        if refusal is None:
            bus.state = state
        else:
            with pytest.raises(can.CanOperationError, match=refusal):
                bus.state = state
        assert bus.state == can.BusState.ACTIVE
        sent = LOOPBACK[0][1]
        bus.send(sent)
        assert same_frame(sent, bus.recv(timeout=10))


def test_lost_link_reads_as_error_state(caplog):
    caplog.set_level(logging.DEBUG, logger="can.ravik")
    with can.Bus(interface="ravik", channel=0) as bus:
        assert bus.state == can.BusState.ACTIVE
        # python-can's interfaces log under "can.<interface>".
        assert [r for r in caplog.records if r.name == "can.ravik" and "ravik0" in r.getMessage()]
        sim_driver().ravik_sim_unplug(0)
        try:
            bus.send(LOOPBACK[0][1])  # goes unacknowledged: the link gives up after its repeats
        except can.CanOperationError as early:  # or the link found the interface gone first
            assert early.error_code == 5
        eventually(lambda: bus.state == can.BusState.ERROR, 60, pause=0.05)
        assert bus.state == can.BusState.ERROR
        with pytest.raises(can.CanOperationError) as sent:
            bus.send(LOOPBACK[0][1])
        assert sent.value.error_code == 5
        with pytest.raises(can.CanOperationError) as read:
            bus.recv(timeout=1)
        assert read.value.error_code == 5
    lost = [r for r in caplog.records if r.name == "can.ravik" and r.levelno == logging.WARNING]
    assert len(lost) == 1 and "stopped answering" in lost[0].getMessage(), caplog.text

