"""Bad clients against ravik-can serve while good ones keep receiving every
frame of the simulated interface's numbered traffic."""

import random
import re
import socket
import threading
import time

import can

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
    with Server(env={"RAVIK_SIM_TRAFFIC": TRAFFIC}) as server:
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
