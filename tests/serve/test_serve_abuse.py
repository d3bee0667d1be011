"""Bad clients against ravik-can serve while good ones keep receiving every
frame of the simulated interface's numbered traffic."""

import random
import re
import socket
import threading
import time

import can
import pytest

from eventually import eventually
from serve_fixture import Raw, Server, sequence

TRAFFIC = "2900"  # records/s: about what 500000 baud carries


def abuser(port, send, close="close"):
    """One bad connection: `send` bytes as they come, then close or half-close.
    It never reads, and takes little into its receive buffer."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    try:
        for chunk in send:
            try:
                s.sendall(chunk)
            except OSError:
                return  # dropped by the server, as it should be
        if close == "half":
            s.shutdown(socket.SHUT_WR)
            time.sleep(0.2)
        elif close == "linger":
            time.sleep(2)  # the server gets to read it all
    finally:
        s.close()


def random_bytes(seed):
    r = random.Random(seed)
    return [bytes(r.randrange(256) for _ in range(1024)) for _ in range(8)]


HANDSHAKE = b"< open ravik0 >< rawmode >"

# name, what the connection sends, and how it ends.
ABUSE = [
    ("random_bytes", lambda i: random_bytes(i), "close"),
    ("random_after_handshake", lambda i: [HANDSHAKE] + random_bytes(100 + i), "close"),
    ("overlong", lambda i: [b"< " + b"A" * 5000 + b" >"] * 4, "close"),
    ("overlong_without_end", lambda i: [HANDSHAKE, b"< send " + b"1" * 20000], "close"),
    ("unknown_commands", lambda i: [b"< frobnicate %d >" % n for n in range(30)], "close"),
    ("mid_line", lambda i: [HANDSHAKE, b"< send 123 2 11"], "close"),
    ("half_closed_mid_line", lambda i: [HANDSHAKE, b"< send 7FF 1 "], "half"),
    ("half_closed_after_open", lambda i: [b"< open ravik0 >"], "half"),
    ("echo_flood_never_read", lambda i: [b"< echo >" * 8192] * 8, "linger"),
]


def never_reading_raw_client(port, stop):
    """Raw mode, then no reads: the server's output to it fills up."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(HANDSHAKE)
    stop.wait(30)
    s.close()


# The echo floods of three rounds and the never-reading raw client.
SLOW_READERS = 3 * 2 + 1


def slow_drops(server):
    return len(re.findall("disconnected: reads too slowly", server.stderr()))


def test_bad_clients_never_disturb_good_ones():
    # Every connection comes from 127.0.0.1: the limit per address is lifted.
    with Server("--max-per-peer", "64", env={"RAVIK_SIM_TRAFFIC": TRAFFIC}) as server:
        good = Raw(server.port)
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=server.port, channel="ravik0")
        stop = threading.Event()
        sleeper = threading.Thread(target=never_reading_raw_client, args=(server.port, stop))
        sleeper.start()
        python_can_seen = []

        def python_can_reader():
            while not stop.is_set():
                m = bus.recv(timeout=0.5)
                if m is not None:
                    python_can_seen.append(int.from_bytes(bytes(m.data[:4]), "little"))

        reader = threading.Thread(target=python_can_reader)
        reader.start()
        seen = []
        try:
            # Three rounds of every kind of abuse, several connections at once.
            for round_ in range(3):
                threads = [threading.Thread(target=abuser, args=(server.port, make(round_ * 10 + k)),
                                            kwargs={"close": close})
                           for _, make, close in ABUSE for k in range(2)]
                for t in threads:
                    t.start()
                while any(t.is_alive() for t in threads):
                    seen += [sequence(w) for w in good.frames(500, timeout=0.2)]
                for t in threads:
                    t.join()
            # Long enough for the never-reading client to be found out.
            def found_out():
                if slow_drops(server) >= SLOW_READERS:
                    return True
                seen.extend(sequence(w) for w in good.frames(1000, timeout=0.2))
                return False

            eventually(found_out, 20, pause=0)  # each look reads for 0.2 s
            seen += [sequence(w) for w in good.frames(1000, timeout=0.5)]
        finally:
            stop.set()
            sleeper.join()
            reader.join()
            bus.shutdown()
            good.close()
        assert server.stop() == 0, server.stderr()

    err = server.stderr()
    assert "AddressSanitizer" not in err and "ThreadSanitizer" not in err, err
    # Every frame, none twice, none out of order, for both good clients.
    assert len(seen) > 2000, len(seen)
    assert seen == list(range(seen[0], seen[0] + len(seen)))
    assert len(python_can_seen) > 2000
    assert python_can_seen == list(range(python_can_seen[0], python_can_seen[0] + len(python_can_seen)))
    # The repeat offenders and the slow readers were dropped and counted.
    counts = re.search(r"(\d+) dropped for bad commands, (\d+) for reading too slowly", err)
    assert counts, err
    assert int(counts.group(1)) >= 3 * 2 * 2  # unknown commands and random bytes, each round
    assert slow_drops(server) >= SLOW_READERS


def cyclic_flooder(port, index):
    """BCM mode, 40 cyclic sends at 10 ms (more than the link carries), then a burst of 100 sends."""
    c = Raw(port, mode=None)
    base = 0x100 * (index + 1)
    c.send("".join(f"< add 0 10000 {base + k:03X} 1 {k:x} >" for k in range(40)))
    c.send("".join(f"< send {base + 0x80:03X} 1 {k:x} >" for k in range(100)))
    return c, base


def test_cyclic_floods_never_lock_the_server():
    """At the link's real speed: clients that ask for more cyclic load than the link carries."""
    with Server(env={"RAVIK_SIM_BAUD": "500000"}) as server:
        watcher = Raw(server.port, source="127.0.0.99")
        flooders = [cyclic_flooder(server.port, i) for i in range(3)]
        for c, base in flooders:
            # Still read and answered: what fits is taken, the rest refused.
            c.send("< echo >")
            replies = []
            while not replies or replies[-1] != "< echo >":
                replies.append(c.reply(timeout=5))
                assert replies[-1] is not None, replies
            refused = [r for r in replies if r.startswith("< error ")]
            assert refused and all("cannot carry more cyclic sends" in r for r in refused), replies
            assert 0 < 40 - len(refused) < 40  # some taken
            c.send(f"< delete {base:03X} >< echo >")  # the first one was taken
            assert c.reply(timeout=5) == "< echo >"
        seen = {w[1] for w in watcher.frames(3000, timeout=3)}
        assert all(any(int(i, 16) >> 8 == n + 1 for i in seen) for n in range(3)), seen
        for c, _ in flooders:
            c.close()
        time.sleep(1)
        watcher.frames(100000, timeout=0.1)  # what was on its way
        assert watcher.frames(1, timeout=1) == []  # none of theirs any more
        # Every slot is free again: 14 fresh clients, from addresses of their own.
        fresh = [Raw(server.port, source=f"127.0.0.{10 + i}") for i in range(14)]
        for c in fresh:
            c.send("< echo >")
            assert c.reply() == "< echo >"
            c.close()
        watcher.close()
        assert server.stop() == 0, server.stderr()


# name, what the client writes after its greeting, the errors it gets before the server closes.
CUT_OFF = [
    ("unknown_commands", "< open ravik0 >" + "< frob >" * 10, 10),
    ("second_opens", "< open ravik0 >" + "< open ravik0 >" * 10, 10),
    ("misplaced", "< rawmode >" * 10, 10),
]


@pytest.mark.parametrize("send, errors", [c[1:] for c in CUT_OFF], ids=[c[0] for c in CUT_OFF])
def test_cut_off_after_ten_bad_commands_with_every_reply(send, errors):
    with Server() as server:
        c = Raw(server.port, handshake=False)
        assert c.read() == "< hi >"
        c.send(send + "< echo >")  # the echo comes after the cut
        replies = []
        while (m := c.read(timeout=5)) is not None:
            replies.append(m)
        assert [r for r in replies if r.startswith("< error ")] == replies[-errors:]
        assert len(replies[-errors:]) == errors and "< echo >" not in replies, replies
        c.close()
        assert server.stop() == 0


def test_half_closed_client_gets_every_reply():
    with Server() as server:
        c = Raw(server.port)
        # More replies than the kernel holds: most still wait in the server at the half-close.
        c.send("< echo >" * 20000)
        c.sock.shutdown(socket.SHUT_WR)
        replies = []
        while (m := c.reply(timeout=5)) is not None:
            replies.append(m)
        assert replies == ["< echo >"] * 20000
        c.close()
        assert server.stop() == 0


def test_connections_that_open_no_bus_give_up_their_slot():
    with Server("--max-clients", "1", wait_connected=False) as server:
        idle = Raw(server.port, handshake=False)
        started = time.monotonic()
        assert idle.read() == "< hi >"
        assert idle.closed_by_server(timeout=10)
        assert 4 < time.monotonic() - started < 7
        idle.close()
        Raw(server.port).close()  # its slot is free
        assert server.stop() == 0


def test_clients_per_address_are_limited():
    with Server() as server:
        mine = [Raw(server.port) for _ in range(8)]
        extra = Raw(server.port, handshake=False)
        assert extra.read() == "< error too many clients from 127.0.0.1 >"
        assert extra.closed_by_server()
        other = Raw(server.port, source="127.0.0.2")  # another address still gets in
        for c in mine + [extra, other]:
            c.close()
        assert server.stop() == 0
