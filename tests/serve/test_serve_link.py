"""ravik-can serve's start-up failures, link loss, --keep-going, shutdown
with clients attached, the beacon and --no-loopback."""

import os
import re
import signal
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import can
import pytest

from serve_fixture import RAVIK_CAN, Raw, Server

# name, environment changes, extra arguments, exit code, text on stderr
START_FAILURES = [
    ("no_driver", {"LD_LIBRARY_PATH": "/nonexistent"}, [], 3, "D2XX driver library cannot be loaded"),
    ("no_device", {"RAVIK_SIM_DEVICES": "0"}, [], 3, "no interface attached"),
    ("device_out_of_range", {}, ["--device", "1"], 3, "no interface 1 (1 attached)"),
    ("open_fails", {"RAVIK_SIM_FAULT": "fail=FT_SetBaudRate"}, [], 3, "opening or configuring"),
    ("wrong_firmware", {"RAVIK_SIM_FAULT": "version=0104"}, [], 2, "wrong firmware"),
    ("no_answer", {"RAVIK_SIM_FAULT": "silent"}, [], 1, "no answer from the interface"),
    ("no_library", {}, ["--library", "/nonexistent/libRAVDLL.so"], 3, "cannot load /nonexistent"),
    ("not_an_address", {}, ["--listen", "nowhere:1"], 3, "not an IP address"),
    ("bad_listen_form", {}, ["--listen", "127.0.0.1"], 64, "--listen needs a valid value"),
    ("bad_bitrate", {}, ["--bitrate", "fast"], 64, "--bitrate needs a valid value"),
    ("unknown_option", {}, ["--frob"], 64, "unknown option '--frob'"),
    ("operand", {}, ["more"], 64, "takes no operands"),
]


@pytest.mark.parametrize("env, args, code, text", [c[1:] for c in START_FAILURES],
                         ids=[c[0] for c in START_FAILURES])
def test_start_failures_exit_with_ravik_can_codes(env, args, code, text):
    full = dict(os.environ, **env)
    result = subprocess.run([RAVIK_CAN, "serve", "--listen", "127.0.0.1:0", *args], env=full,
                            capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == code, result.stderr
    assert text in result.stderr, result.stderr


def test_port_in_use_is_a_setup_failure():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run([RAVIK_CAN, "serve", "--listen", f"127.0.0.1:{port}"],
                                capture_output=True, text=True, timeout=60)
    assert result.returncode == 3
    assert "cannot listen on 127.0.0.1:%d" % port in result.stderr


def test_help_says_it_listens_on_loopback():
    result = subprocess.run([RAVIK_CAN, "serve", "--help"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0
    assert "no authentication" in result.stdout and "127.0.0.1" in result.stdout
    assert "--no-loopback" in result.stdout


BUS_OFF = re.compile(r"^< error 20000040 \d+\.\d{6} >$")


def test_link_loss_resets_every_client():
    """As socketcand passes on a bus-off: an error frame, then a reset that clients read as a failed connection."""
    with Server(env={"RAVIK_SIM_FAULT": "unplug=3"}) as server:
        clients = [Raw(server.port), Raw(server.port, mode="bcmmode"), Raw(server.port, mode=None)]
        # Traffic makes the link find the loss at once, not at its next keep-alive.
        clients[0].send("< add 0 100000 123 0 >")
        for c in clients[:2]:
            assert BUS_OFF.match(c.reply(timeout=60) or ""), c.buffer
        for c in clients:
            assert c.reset_by_server()
            c.close()
        assert server.wait(timeout=30) == 1, server.stderr()
    assert "interface stopped answering" in server.stderr()


@pytest.mark.parametrize("env", [{"RAVIK_SIM_DEVICES": "0"}, {"RAVIK_SIM_FAULT": "silent"},
                                 {"RAVIK_SIM_FAULT": "fail=FT_SetBaudRate"}, {"RAVIK_SIM_FAULT": "version=0104"}],
                         ids=["no_device", "no_answer", "open_fails", "wrong_firmware"])
def test_keep_going_waits_for_an_interface_that_is_not_there_yet(env):
    """--keep-going's rule, the gateway's too: nothing the interface does ends the server."""
    with Server("--keep-going", env=env, wait_connected=False) as server:
        assert server.port, server.stderr()
        c = Raw(server.port)
        time.sleep(8)
        assert server.proc.poll() is None, server.stderr()
        c.send("< echo >")
        m = c.reply(timeout=5)
        while m is not None and BUS_OFF.match(m):  # the clients are told that the bus is off
            m = c.reply(timeout=5)
        assert m == "< echo >"
        assert server.stop() == 0, server.stderr()
        c.close()
    if env.get("RAVIK_SIM_DEVICES") == "0":
        assert "no interface attached; waiting for it (--keep-going)" in server.stderr()
    assert len(server.err_lines) <= 4, server.stderr()  # the retries are quiet


def test_device_chosen_by_serial_number():
    """--device serial:S follows the interface wherever the driver lists it."""
    env = {"RAVIK_SIM_DEVICES": "2", "RAVIK_SIM_SERIALS": "A1,B2", "RAVIK_SIM_ORDER": "reverse"}
    with Server("--device", "serial:A1", env=env) as server:
        c = Raw(server.port, handshake=False)
        assert c.reply() == "< hi >"
        c.send("< open ravik1 >")
        assert c.reply() == "< ok >"
        c.close()
        assert server.stop() == 0


def test_keep_going_keeps_the_clients_and_retries_quietly():
    with Server("--keep-going", env={"RAVIK_SIM_FAULT": "unplug=2"}) as server:
        raw, bcm = Raw(server.port), Raw(server.port, mode="bcmmode")
        raw.send("< add 0 100000 123 0 >")
        for c in (raw, bcm):
            assert BUS_OFF.match(c.reply(timeout=60) or ""), c.buffer
        time.sleep(4)  # several retries of an interface that stays away
        for c in (raw, bcm):
            c.send("< echo >")
            assert c.reply() == "< echo >"
            c.send("< send 124 0 >")  # taken, and lost, as on a controller off the bus
        assert Raw(server.port).read(timeout=0.2) is None  # a new client is served
        err = server.stderr()
        # The loss, once: its code and that the link is being restarted.
        assert len(server.err_lines) == 2, err
        assert err.count("restarting the link") == 1, err
        assert server.stop() == 0, err
        for c in (raw, bcm):
            assert c.closed_by_server()
            c.close()


def test_shutdown_with_clients_attached():
    with Server() as server:
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=server.port, channel="ravik0")
        raw = Raw(server.port)
        greeting_only = Raw(server.port, handshake=False)
        mid_line = Raw(server.port)
        mid_line.send("< send 123 2 1")
        raw.send("< add 0 5000 111 1 1 >")
        assert mid_line.frames(2)
        started = time.monotonic()
        assert server.stop(signal.SIGTERM) == 0, server.stderr()
        assert time.monotonic() - started < 5
        for c in (raw, greeting_only, mid_line):
            assert c.closed_by_server()
            c.close()
        bus.shutdown()
    assert "4 clients served" in server.stderr()


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT],
                         ids=lambda s: signal.Signals(s).name)
def test_every_stop_signal_clears_the_lines_and_closes_the_device(sig, tmp_path):
    """A closed terminal, Ctrl-C, kill and Ctrl-\\ all end the server through its stop path."""
    log = tmp_path / "driver.log"
    with Server(env={"RAVIK_SIM_LOG": str(log)}) as server:
        raw = Raw(server.port)
        assert server.stop(sig) == 0, server.stderr()
        assert raw.closed_by_server()
        raw.close()
    calls = [line.split(" ")[0] for line in log.read_text().splitlines()]
    assert calls[-1] == "FT_Close", calls[-8:]
    cleared = max(i for i, c in enumerate(calls) if c == "FT_ClrDtr")
    assert "FT_ClrRts" in calls[cleared:], calls[-8:]
    assert not {"FT_Read", "FT_Write"} & set(calls[cleared:]), calls[-8:]


def test_beacon_announces_the_bus():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(10)
        beacon_port = listener.getsockname()[1]
        with Server("--beacon", "--beacon-port", str(beacon_port), wait_connected=False) as server:
            data = listener.recv(2048).decode("utf-8")
            assert server.stop() == 0
    root = ET.fromstring(data)
    assert root.tag == "CANBeacon" and root.attrib["type"] == "SocketCAN"
    assert [b.attrib["name"] for b in root.iter("Bus")] == ["ravik0"]
    assert root.find("URL").text == f"can://127.0.0.1:{server.port}"


def test_beacon_leaves_from_the_listening_address():
    """A server on 127.0.0.2 beacons from 127.0.0.2, and says that loopback stays on this machine."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(10)
        beacon_port = listener.getsockname()[1]
        with Server("--beacon", "--beacon-port", str(beacon_port), wait_connected=False,
                    listen="127.0.0.2:0") as server:
            data, source = listener.recvfrom(2048)
            assert server.stop() == 0
    assert source[0] == "127.0.0.2"
    assert ET.fromstring(data.decode()).find("URL").text == f"can://127.0.0.2:{server.port}"
    assert "cannot be found from other machines" in server.stderr()


@pytest.mark.parametrize("args, env", [(["--no-loopback"], {"RAVIK_SIM_LOOPBACK": "0"}), ([], {})],
                         ids=["passed_by_the_server", "returned_by_the_interface"])
def test_receive_own_returns_the_senders_frames(args, env):
    with Server("--receive-own", *args, env=env) as server:
        sender, other = Raw(server.port), Raw(server.port)
        try:
            sender.send("< send 123 1 42 >")
            for c in (sender, other):
                got = c.frames(2, timeout=1)
                assert [w[1:2] + w[3:] for w in got] == [["123", "42"]]  # once each
        finally:
            sender.close()
            other.close()
        assert server.stop() == 0


def test_no_loopback_passes_sent_frames_to_the_others():
    with Server("--no-loopback", env={"RAVIK_SIM_LOOPBACK": "0"}) as server:
        sender, other = Raw(server.port), Raw(server.port)
        try:
            sender.send("< send 123 1 42 >")
            got = other.frames(2, timeout=2)
            assert [w[1:2] + w[3:] for w in got] == [["123", "42"]]  # once
            assert sender.frames(1, timeout=0.5) == []  # not its own back
        finally:
            sender.close()
            other.close()
        assert server.stop() == 0
