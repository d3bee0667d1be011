"""python-can's cost per received frame: through ravik-can serve with the
socketcand interface, next to the direct "ravik" interface, on the simulated
interface's saturated link (RAVIK_SIM_BAUD=500000, RAVIK_SIM_TRAFFIC).

    python3 serve_bench_python.py RAVIK_CAN [SECONDS]

Needs PYTHONPATH with python/ and a dist-info registering the "ravik" entry
point, RAVDLL_LIBRARY and LD_LIBRARY_PATH (the simulated driver), as the
python tests have them."""

import logging
import os
import re
import signal
import subprocess
import sys
import time

import can

# python-can's socketcand client warns whenever a read ends inside a message.
logging.getLogger("can.interfaces.socketcand").setLevel(logging.ERROR)


def measure(bus, seconds):
    """Frames, and this process's CPU seconds, over `seconds` of receiving (after a warm-up second)."""
    end = time.monotonic() + 1
    while time.monotonic() < end:
        bus.recv(timeout=0.1)
    frames = 0
    cpu0 = time.process_time()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if bus.recv(timeout=0.1) is not None:
            frames += 1
    return frames, time.process_time() - cpu0


def main():
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    os.environ["RAVIK_SIM_BAUD"] = "500000"
    os.environ.setdefault("RAVIK_SIM_TRAFFIC", "3000")
    rows = []

    server = subprocess.Popen([program, "serve", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
        server.stdout.readline()  # connected
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="ravik0")
        rows.append(("socketcand via ravik-can serve",) + measure(bus, seconds))
        bus.shutdown()
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=30)

    bus = can.Bus(interface="ravik", channel=0)
    rows.append(("ravik (RAVDLL in the process)",) + measure(bus, seconds))
    bus.shutdown()

    print(f"python-can {can.__version__}, receiving for {seconds:.0f} s")
    print(f"{'interface':34} {'frames/s':>10} {'CPU/frame':>12}")
    for name, frames, cpu in rows:
        print(f"{name:34} {frames / seconds:10.0f} {cpu * 1e6 / max(frames, 1):9.1f} us")


if __name__ == "__main__":
    main()
