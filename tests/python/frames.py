"""Frames sent through the simulated interface's loopback: one row per case."""

import can
import pytest

LOOPBACK = [
    ("standard", can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x11\x22")),
    ("standard_full", can.Message(arbitration_id=0x7FF, is_extended_id=False, data=bytes(range(0xA8, 0xB0)))),
    ("standard_empty", can.Message(arbitration_id=0x000, is_extended_id=False, data=b"")),
    ("extended", can.Message(arbitration_id=0x1FFCABCD, is_extended_id=True, data=b"\xAC\xAD\xAE")),
    ("extended_low", can.Message(arbitration_id=0x00000001, is_extended_id=True, data=b"\x01")),
    ("remote_standard", can.Message(arbitration_id=0x456, is_extended_id=False, is_remote_frame=True, dlc=4)),
    ("remote_extended", can.Message(arbitration_id=0x18DAF110, is_extended_id=True, is_remote_frame=True, dlc=0)),
]


def same_frame(sent, got):
    return (got.arbitration_id == sent.arbitration_id and got.is_extended_id == sent.is_extended_id
            and got.is_remote_frame == sent.is_remote_frame and got.dlc == sent.dlc
            and bytes(got.data) == (b"" if sent.is_remote_frame else bytes(sent.data)))


def hand_over_source(bus):
    """The bus's receive hand-over; skips the test where frames come through the per-frame callback."""
    source = bus._link.frames
    if type(source).__name__ != "HandOverFrames":
        pytest.skip("frames come through the per-frame callback")
    return source
