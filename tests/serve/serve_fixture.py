"""ravik-can serve as a subprocess on the simulated interface, and a plain
socketcand client that shows the protocol's bytes.

CTest sets RAVIK_CAN (the program) and LD_LIBRARY_PATH (the simulated driver)."""

import os
import queue
import re
import select
import signal
import socket
import subprocess
import threading
import time

RAVIK_CAN = os.environ.get("RAVIK_CAN", "ravik-can")


class Server:
    """`ravik-can serve` on an ephemeral loopback port; its output is collected by threads."""

    def __init__(self, *args, env=None, wait_connected=True, listen="127.0.0.1:0"):
        full_env = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = value
        self.proc = subprocess.Popen([RAVIK_CAN, "serve", "--listen", listen, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=full_env, text=True)
        self.out = queue.Queue()
        self.err_lines = []
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out.put)),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err_lines.append))]
        for t in self._threads:
            t.daemon = True
            t.start()
        self.port = None
        line = self.next_line(r"serving ravik\d+ on .*:(\d+)$", timeout=20)
        if line:
            self.port = int(re.search(r":(\d+)$", line).group(1))
        if self.port and wait_connected:
            assert self.next_line(r"connected$", timeout=20), self.stderr()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def next_line(self, pattern, timeout):
        """The next stdout line matching `pattern` within `timeout` s, else None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.out.get(timeout=0.1)
            except queue.Empty:
                if self.proc.poll() is not None and self.out.empty():
                    return None  # it has ended
                continue
            if re.search(pattern, line):
                return line
        return None

    def stderr(self):
        return "\n".join(self.err_lines)

    def wait(self, timeout=30):
        """Exit code once the program ends by itself."""
        rc = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        return rc

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


class Raw:
    """A socketcand client on a plain socket: every message as text."""

    def __init__(self, port, handshake=True, bus="ravik0", source=None, mode="rawmode"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                             source_address=(source, 0) if source else None)
        self.buffer = b""
        if handshake:
            assert self.read() == "< hi >"
            self.send(f"< open {bus} >")
            assert self.read() == "< ok >"
            if mode:
                self.send(f"< {mode} >")
                assert self.read() == "< ok >"

    def send(self, text):
        self.sock.sendall(text.encode("ascii") if isinstance(text, str) else text)

    def read(self, timeout=10):
        """The next whole message "< ... >", or None on time-out or end of stream."""
        end = time.monotonic() + timeout
        while True:
            start = self.buffer.find(b"<")
            stop = self.buffer.find(b">", start)
            if start >= 0 and stop >= 0:
                message = self.buffer[start:stop + 1].decode("ascii")
                self.buffer = self.buffer[stop + 1:]
                return message
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            try:
                chunk = self.sock.recv(65536)
            except ConnectionError:
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def reply(self, timeout=10):
        """The next message that is not a frame."""
        end = time.monotonic() + timeout
        while True:
            m = self.read(timeout=max(0, end - time.monotonic()))
            if m is None or not m.startswith(("< frame ", "< rtr ")):
                return m

    def frames(self, count, timeout=10):
        """Up to `count` frame messages, split into words, within `timeout` s."""
        got = []
        end = time.monotonic() + timeout
        while len(got) < count:
            m = self.read(timeout=max(0, end - time.monotonic()))
            if m is None:
                break
            if m.startswith(("< frame ", "< rtr ")):
                got.append(m[2:-2].split(" "))
        return got

    def closed_by_server(self, timeout=10):
        """True when the server ends the stream within `timeout` s (messages before it are skipped)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not select.select([self.sock], [], [], max(0, end - time.monotonic()))[0]:
                return False
            try:
                if not self.sock.recv(65536):
                    return True
            except ConnectionError:
                return True
        return False

    def reset_by_server(self, timeout=10):
        """True when the server ends the stream with a reset within `timeout` s (messages before it are kept)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not select.select([self.sock], [], [], max(0, end - time.monotonic()))[0]:
                return False
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return True
            if not chunk:
                return False  # an end of stream, not a reset
            self.buffer += chunk
        return False

    def close(self):
        self.sock.close()


def sequence(words):
    """The simulated interface's traffic number in a frame's data (bytes 0-3, least significant first)."""
    data = bytes.fromhex(words[3]) if len(words) > 3 else b""
    return int.from_bytes(data[:4], "little")
