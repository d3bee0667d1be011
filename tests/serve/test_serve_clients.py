"""python-can's socketcand interface and plain socketcand clients against
ravik-can serve on the simulated interface, which returns every sent frame:
every other client gets it once, the sender does not (as with socketcand)."""

import itertools
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import can
import pytest

from eventually import eventually
from serve_fixture import Raw, Server


@pytest.fixture(scope="module")
def server():
    # Remote frames as < rtr >: the plain clients here read them.
    with Server("--remote-frames") as s:
        yield s
        assert s.stop() == 0, s.stderr()


def socketcand_bus(server):
    return can.Bus(interface="socketcand", host="127.0.0.1", port=server.port, channel="ravik0")


# name, message python-can sends, frame text every other client gets, what python-can reads back
# (id, data); python-can's client writes a remote frame as a DLC without bytes, and
# passes over the protocol's "rtr" text it has no reader for (None).
FRAMES = [
    ("standard", can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x11\x22"),
     "frame 123 {t} 1122", (0x123, b"\x11\x22")),
    ("standard_full", can.Message(arbitration_id=0x7FF, is_extended_id=False, data=bytes(range(0xA8, 0xB0))),
     "frame 7FF {t} A8A9AAABACADAEAF", (0x7FF, bytes(range(0xA8, 0xB0)))),
    ("standard_empty", can.Message(arbitration_id=0x000, is_extended_id=False, data=b""),
     "frame 000 {t} ", (0x000, b"")),
    ("extended", can.Message(arbitration_id=0x1FFCABCD, is_extended_id=True, data=b"\xAC\xAD\xAE"),
     "frame 1FFCABCD {t} ACADAE", (0x1FFCABCD, b"\xAC\xAD\xAE")),
    ("extended_in_standard_range", can.Message(arbitration_id=0x00000801, is_extended_id=True, data=b"\x01"),
     "frame 00000801 {t} 01", (0x801, b"\x01")),
    ("remote_standard", can.Message(arbitration_id=0x456, is_extended_id=False, is_remote_frame=True, dlc=4),
     "rtr 456 {t} 4", None),
    ("remote_extended", can.Message(arbitration_id=0x18DAF110, is_extended_id=True, is_remote_frame=True, dlc=2),
     "rtr 18DAF110 {t} 2", None),
]


def frame_text(words):
    """A frame's words with its time replaced by {t}, after checking the time's form."""
    seconds, micros = words[2].split(".")
    assert len(micros) == 6 and abs(int(seconds) - time.time()) < 60, words
    return " ".join(words[:2] + ["{t}"] + words[3:])


@pytest.mark.parametrize("sent, text, got", [c[1:] for c in FRAMES], ids=[c[0] for c in FRAMES])
def test_python_can_frame_reaches_every_client(server, sent, text, got):
    watcher = Raw(server.port)
    sender = socketcand_bus(server)
    other = socketcand_bus(server)
    try:
        time.sleep(0.1)  # past the server's short hold after rawmode
        sender.send(sent)
        # Exactly once each, from the interface's returned frame; never back to the sender.
        words = watcher.frames(1)
        assert len(words) == 1 and frame_text(words[0]) == text
        assert watcher.frames(1, timeout=0.3) == []
        if got is not None:
            m = other.recv(timeout=10)
            assert m is not None
            assert (m.arbitration_id, bytes(m.data)) == got
            assert abs(m.timestamp - time.time()) < 60
        for bus in (sender, other):
            assert bus.recv(timeout=0.3) is None
    finally:
        sender.shutdown()
        other.shutdown()
        watcher.close()


def test_remote_frames_are_dropped_unless_asked_for():
    """socketcand passes no remote frames and python-can cannot read them: by default
    they are dropped, each client's first one said once on the server's stderr."""
    with Server() as s:
        watcher, other, sender = Raw(s.port), Raw(s.port), socketcand_bus(s)
        try:
            time.sleep(0.1)
            for _ in range(3):
                sender.send(can.Message(arbitration_id=0x456, is_extended_id=False, is_remote_frame=True, dlc=4))
            sender.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x11"))
            for c in (watcher, other):
                words = c.frames(1)
                assert words and frame_text(words[0]) == "frame 123 {t} 11", words
            notes = [line for line in s.err_lines if "remote frames are not passed on" in line]
            assert len(notes) == 2, s.stderr()  # once for each of the two plain clients
        finally:
            sender.shutdown()
            watcher.close()
            other.close()


def test_handshake_bytes_and_echo(server):
    c = Raw(server.port, handshake=False)
    try:
        # Each reply is a read of its own: python-can compares whole reads.
        assert c.sock.recv(256) == b"< hi >"
        c.send("< echo >")
        assert c.sock.recv(256) == b"< echo >"
        c.send("< open ravik0 >")
        assert c.sock.recv(256) == b"< ok >"
        c.send("< rawmode >")
        assert c.sock.recv(256) == b"< ok >"
        c.send("< echo >")
        assert c.read() == "< echo >"
    finally:
        c.close()


# What a client writes, and the send it stands for, as the frame that comes back.
SEND_FORMS = [
    ("lowercase_single_digits", "< send 1a 3 1 a ff >", "frame 01A {t} 010AFF"),
    ("padded", "< send 00000123 2 11 22 >", "frame 00000123 {t} 1122"),
    ("large_id_is_extended", "< send 12345 1 7 >", "frame 00012345 {t} 07"),
    ("extra_white_space", "<  send\t7ff 1  80  >", "frame 7FF {t} 80"),
    ("no_data", "< send 100 0 >", "frame 100 {t} "),
    ("remote_by_length", "< send 456 3 >", "rtr 456 {t} 3"),
    ("sendrtr", "< sendrtr 456 4 >", "rtr 456 {t} 4"),
    ("sendrtr_extended", "< sendrtr 18DAF110 0 >", "rtr 18DAF110 {t} 0"),
]


@pytest.mark.parametrize("command, text", [c[1:] for c in SEND_FORMS], ids=[c[0] for c in SEND_FORMS])
def test_send_forms(server, command, text):
    c, watcher = Raw(server.port), Raw(server.port)
    try:
        c.send(command)
        words = watcher.frames(1)
        assert len(words) == 1 and frame_text(words[0]) == text
        assert c.frames(1, timeout=0.3) == []  # not back to the sender
    finally:
        c.close()
        watcher.close()


def test_two_clients_receive_each_others_frames(server):
    a, b = socketcand_bus(server), socketcand_bus(server)
    try:
        time.sleep(0.1)
        for i in range(20):
            (a if i % 2 else b).send(can.Message(arbitration_id=0x200 + i, is_extended_id=False, data=bytes([i])))
        for bus, first in ((a, 0), (b, 1)):
            got = []
            while len(got) < 10:
                m = bus.recv(timeout=10)
                assert m is not None, got
                got.append(m.arbitration_id)
            assert got == [0x200 + i for i in range(first, 20, 2)]  # the other's, in order
            assert bus.recv(timeout=0.3) is None
    finally:
        a.shutdown()
        b.shutdown()


def test_each_clients_order_is_kept_past_a_full_queue(server):
    """More frames than RAVDLL's queue holds, from two clients at once: all come through, each in order."""
    count = 300
    a, b = Raw(server.port), Raw(server.port)
    try:
        burst = {c: "".join(f"< send {base + (i >> 8):03X} 1 {i & 0xFF:x} >" for i in range(count))
                 for c, base in ((a, 0x300), (b, 0x400))}
        a.send(burst[a])
        b.send(burst[b])
        for c, other in ((a, 0x400), (b, 0x300)):
            words = c.frames(count, timeout=60)
            assert len(words) == count
            assert c.frames(1, timeout=0.3) == []  # none of its own
            for base in (other,):
                mine = [(int(w[1], 16) - base) << 8 | int(w[3], 16) for w in words
                        if base <= int(w[1], 16) < base + 0x100]
                assert mine == list(range(count))
    finally:
        a.close()
        b.close()


def test_cyclic_add_update_delete(server):
    c = Raw(server.port)
    watcher = Raw(server.port)
    try:
        c.send("< add 0 20000 321 2 aa bb >")
        first = watcher.frames(3, timeout=5)
        assert [w[1:2] + w[3:] for w in first] == [["321", "AABB"]] * 3
        c.send("< update 321 2 cc dd >")
        eventually(lambda: watcher.frames(1)[0][3] == "CCDD", 5, pause=0)  # each look reads a frame
        assert watcher.frames(1)[0][3] == "CCDD"
        c.send("< delete 321 >")
        time.sleep(0.2)
        watcher.frames(100, timeout=0.2)  # what was already under way
        assert watcher.frames(1, timeout=0.5) == []
        # An identifier without a cyclic send, and a too short interval, are refused.
        c.send("< delete 321 >")
        assert c.reply().startswith("< error ")
        c.send("< add 0 10 321 0 >")
        assert c.reply().startswith("< error ")
    finally:
        c.close()
        watcher.close()


def test_cyclic_send_ends_with_its_client(server):
    c = Raw(server.port)
    watcher = Raw(server.port)
    try:
        c.send("< add 0 10000 322 0 >")
        assert len(watcher.frames(2, timeout=5)) == 2
        c.close()
        time.sleep(0.3)
        watcher.frames(100, timeout=0.2)
        assert watcher.frames(1, timeout=0.5) == []
    finally:
        watcher.close()


# Commands the server answers with an error, and what the error says.
REFUSED = [
    ("wrong_bus", None, "< open can0 >", "no bus can0"),
    ("before_open", None, "< rawmode >", "open a bus first"),
    ("open_twice", "raw", "< open ravik0 >", "already"),
    ("unknown", "raw", "< sendx 123 0 >", "unknown command"),
    ("not_served", "raw", "< subscribe 0 0 123 >", "not served"),
    ("not_served_here", "raw", "< isotpmode >", "isotpmode is not served by this server"),
    ("bcm_in_raw_mode", "raw", "< filter 0 0 123 0 >", "filter is not served in raw mode"),
    ("too_many_bytes", "raw", "< send 123 1 11 22 >", "do not match"),
    ("id_too_large", "raw", "< send 20000000 0 >", "bad identifier"),
    ("dlc_too_large", "raw", "< send 123 9 1 2 3 4 5 6 7 8 9 >", "bad data length"),
    ("bad_byte", "raw", "< send 123 1 100 >", "bad data byte"),
]


@pytest.mark.parametrize("state, command, text", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_commands_get_an_error(server, state, command, text):
    c = Raw(server.port, handshake=state == "raw")
    try:
        if state is None:
            assert c.read() == "< hi >"
        c.send(command)
        reply = c.read()
        assert reply.startswith("< error ") and text in reply, reply
        c.send("< echo >")  # still served
        assert c.read() == "< echo >"
    finally:
        c.close()


def test_python_can_logger_records_traffic(server):
    with tempfile.TemporaryDirectory(prefix="ravik-serve-") as folder:
        log = os.path.join(folder, "traffic.asc")
        logger = subprocess.Popen(
            [sys.executable, "-m", "can.logger", "-i", "socketcand", "-c", "ravik0",
             "--host=127.0.0.1", f"--port={server.port}", "-f", log],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            sender = Raw(server.port)
            # The logger is up once it gets traffic: send until its file shows a frame.
            sent = itertools.count()

            def logged():
                sender.send(f"< send 5{next(sent) % 16:X}0 2 be ef >")
                time.sleep(0.05)
                return os.path.exists(log) and "BEEF" in open(log).read().upper().replace(" ", "")

            eventually(logged, 30, pause=0)
            sender.close()
        finally:
            logger.send_signal(signal.SIGINT)
            out, err = logger.communicate(timeout=20)
        text = open(log).read().upper()
        assert "BE EF" in text, (out, err)


def test_clients_beyond_the_limit_are_refused():
    with Server("--max-clients", "2", wait_connected=False) as s:
        kept = [Raw(s.port), Raw(s.port)]
        extra = Raw(s.port, handshake=False)
        assert extra.read() == "< error too many clients >"
        assert extra.closed_by_server()
        # The server gives the place up as it lets the client go.
        kept[0].sock.shutdown(socket.SHUT_WR)
        assert kept[0].closed_by_server()
        kept[0].close()
        again = Raw(s.port)  # a place is free again
        for c in kept[1:] + [again, extra]:
            c.close()
        assert s.stop() == 0
        assert "1 refused" in s.stderr()


def test_a_flooding_client_does_not_hold_up_another():
    """At the link's real speed: a frame sent while another client has 2000 waiting goes out in turn."""
    with Server(env={"RAVIK_SIM_BAUD": "500000"}) as s:
        flood, single, watcher = Raw(s.port), Raw(s.port), Raw(s.port)
        try:
            flood.send("".join(f"< send 600 2 {i >> 8:x} {i & 0xFF:x} >" for i in range(2000)))
            words = watcher.frames(100, timeout=30)  # the flood is under way
            single.send("< send 7AB 1 1 >")
            words += watcher.frames(2001 - len(words), timeout=60)
            assert len(words) == 2001
            flood_seen = [int(w[3], 16) for w in words if w[1] == "600"]
            assert flood_seen == list(range(2000))
            # Behind at most what was queued already (64 waiting in the server, 73 in
            # RAVDLL's queue, what was read meanwhile), not behind the whole flood.
            position = [w[1] for w in words].index("7AB")
            assert 100 <= position < 100 + 400, position
        finally:
            for c in (flood, single, watcher):
                c.close()
        assert s.stop() == 0


# BCM-mode watches: what the watching client asks for, the frames another client sends
# (one every 20 ms), and which of them (by index) the watcher gets.
WATCHES = [
    ("subscribe_every_frame", "< subscribe 0 0 321 >",
     ["321 1 1", "322 1 2", "321 1 3"], [0, 2]),
    ("subscribe_throttled_keeps_the_newest", "< subscribe 0 200000 321 >",
     ["321 1 1", "321 1 2", "321 1 3"], [0, 2]),
    ("filter_on_masked_change", "< filter 0 0 321 2 ff 00 >",
     ["321 2 1 1", "321 2 1 2", "321 2 2 2", "321 1 2"], [0, 2, 3]),
    ("filter_without_mask_bytes", "< filter 0 0 321 1 >",
     ["321 1 1", "321 1 1"], [0, 1]),
    ("muxfilter_per_value", "< muxfilter 0 0 321 3 ff 00 00 00 00 00 00 00 01 ff 00 00 00 00 00 00 "
     "02 00 ff 00 00 00 00 00 >",
     ["321 3 1 5 5", "321 3 1 5 6", "321 3 2 5 6", "321 3 2 5 7", "321 3 2 6 7", "321 3 3 9 9",
      "321 3 1 6 6"], [0, 2, 3, 6]),
    ("unsubscribe_ends_it", "< subscribe 0 0 321 >< unsubscribe 321 >",
     ["321 1 1"], []),
]


@pytest.mark.parametrize("ask, sends, expected", [c[1:] for c in WATCHES], ids=[c[0] for c in WATCHES])
def test_bcm_watches(server, ask, sends, expected):
    watcher, sender = Raw(server.port, mode=None), Raw(server.port)
    try:
        watcher.send(ask + "< echo >")
        assert watcher.reply() == "< echo >"
        for s in sends:
            sender.send(f"< send {s} >")
            time.sleep(0.02)
        got = [" ".join([w[1], str(len(w[3]) // 2)] + [str(int(w[3][i:i + 2], 16)) for i in range(0, len(w[3]), 2)])
               for w in watcher.frames(len(expected) + 1, timeout=1)]
        assert got == [sends[i] for i in expected]
    finally:
        watcher.close()
        sender.close()


def test_control_mode_statistics(server):
    c, sender = Raw(server.port, mode="controlmode"), Raw(server.port)
    try:
        c.send("< statistics 100 >")
        first = c.read(timeout=2)
        sender.send("< send 123 2 11 22 >")
        stats = [first]

        # rx bytes, rx frames, tx bytes, tx frames of the bus, every 100 ms.
        def counts(m):
            return [int(x) for x in m[len("< stat "):-2].split()]

        def next_shows_the_frame():
            m = c.read(timeout=2)
            assert m is not None
            stats.append(m)
            return m.startswith("< stat ") and [b - a for a, b in zip(counts(first), counts(m))] == [2, 1, 2, 1]

        # Until the frame went out and came back: then the statistics stop.
        assert eventually(next_shows_the_frame, 20, pause=0), stats
        c.send("< statistics 0 >< echo >")
        while (m := c.read(timeout=2)) != "< echo >":
            assert m is not None
            stats.append(m)
        numbers = [counts(m) for m in stats]
        assert all(m.startswith("< stat ") and len(n) == 4 for m, n in zip(stats, numbers)), stats
        assert numbers[-1][0] - numbers[0][0] == 2 and numbers[-1][1] - numbers[0][1] == 1
        assert numbers[-1][2] - numbers[0][2] == 2 and numbers[-1][3] - numbers[0][3] == 1
        assert c.read(timeout=0.3) is None  # stopped
        # Control mode takes no frames; BCM commands are refused by name.
        c.send("< send 123 0 >")
        assert "send is not served in control mode" in c.read()
        c.send("< sendrtr 123 1 >")
        assert c.read() == "< error sendrtr is not served in control mode >"
        c.send("< bcmmode >< statistics 100 >")
        assert c.read() == "< ok >"
        assert "statistics is not served in BCM mode" in c.read()
    finally:
        c.close()
        sender.close()
