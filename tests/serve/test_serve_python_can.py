"""python-can's socketcand interface against ravik-can serve, run with each
python-can the build finds (Debian's 4.1, and 4.6 where a copy lies beside
the checkout): own frames, link loss and the logger's command line."""

import os
import signal
import subprocess
import sys
import tempfile
import time

import can
import pytest

from serve_fixture import Raw, Server

VERSION = tuple(int(x) for x in can.__version__.split(".")[:2])


def bus_for(server):
    return can.Bus(interface="socketcand", host="127.0.0.1", port=server.port, channel="ravik0")


def test_a_sender_does_not_get_its_own_frames():
    with Server() as server:
        sender, other = bus_for(server), bus_for(server)
        try:
            time.sleep(0.1)
            sender.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01"))
            m = other.recv(timeout=5)
            assert m is not None and m.arbitration_id == 0x123
            assert sender.recv(timeout=0.5) is None
        finally:
            sender.shutdown()
            other.shutdown()
        assert server.stop() == 0


def test_link_loss_ends_python_can_with_a_connection_error():
    with Server(env={"RAVIK_SIM_FAULT": "unplug=2"}) as server:
        bus = bus_for(server)
        keep_busy = Raw(server.port)
        keep_busy.send("< add 0 100000 123 0 >")  # the link finds the loss at once
        got = []
        try:
            with pytest.raises(can.CanError) as failure:
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    m = bus.recv(timeout=1)
                    if m is not None:
                        got.append(m)
        finally:
            bus.shutdown()
            keep_busy.close()
        assert "Connection reset" in str(failure.value)
        # 4.6 reads the bus-off error frame before it; 4.1 passes it over.
        errors = [m for m in got if m.is_error_frame]
        if VERSION >= (4, 6):
            assert len(errors) == 1 and errors[0].arbitration_id == 0x40, got
        assert server.wait(timeout=30) == 1


DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "socketcand.md")


def logger_command(port, log):
    """The can.logger command line docs/socketcand.md gives for this python-can."""
    wanted = f"# python-can {VERSION[0]}.{VERSION[1]}"
    lines = [line for line in open(DOCS) if "can.logger" in line and wanted in line]
    assert len(lines) == 1, f"docs/socketcand.md gives no can.logger form for {wanted}"
    words = lines[0].split("#")[0].replace("29536", str(port)).split()
    assert words[:3] == ["python3", "-m", "can.logger"], words
    return [sys.executable, *words[1:], "-f", log]


def test_logger_command_from_the_docs():
    with Server() as server, tempfile.TemporaryDirectory(prefix="ravik-serve-") as folder:
        log = os.path.join(folder, "traffic.asc")
        logger = subprocess.Popen(logger_command(server.port, log), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        sender = Raw(server.port)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and logger.poll() is None:
                sender.send("< send 5A0 2 be ef >")
                time.sleep(0.05)
                if os.path.exists(log) and "BE EF" in open(log).read().upper():
                    break
        finally:
            sender.close()
            logger.send_signal(signal.SIGINT)
            out, err = logger.communicate(timeout=20)
        assert os.path.exists(log) and "BE EF" in open(log).read().upper(), (out, err)
        assert server.stop() == 0
