#!/usr/bin/env python3
"""python_receive_bench.py: python-can's CPU per received frame on the "ravik"
interface, next to python-can's own "virtual" interface, at one frame rate.

    python_receive_bench.py [--rate FRAMES_PER_S] [--seconds S] [--only ravik|virtual]

ravik: the simulated interface sends RATE frames/s of its own (RAVIK_SIM_TRAFFIC)
over the link at RAVIK_SIM_BAUD (default 2000000, so the link is not the limit),
read with recv() as can.logger does. virtual: a thread sends RATE frames/s into
a second bus on the same channel, read the same way. Both print the process's
CPU time per received frame, the simulated interface or the sending thread
included. Needs python/ on PYTHONPATH, the simulated driver on LD_LIBRARY_PATH
and RAVDLL_LIBRARY (the python_receive_bench_run target sets them)."""

import argparse
import os
import sys
import threading
import time


def measure(bus, seconds):
    """(frames, process CPU seconds) over `seconds` of recv(), after a warm-up second."""
    end = time.monotonic() + 1
    while time.monotonic() < end:
        bus.recv(timeout=0.1)
    frames = 0
    cpu = time.process_time()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if bus.recv(timeout=0.1) is not None:
            frames += 1
    return frames, time.process_time() - cpu


def ravik(rate, seconds):
    import can

    with can.Bus(interface="ravik", channel=0) as bus:
        return measure(bus, seconds)


def virtual(rate, seconds):
    import can

    stop = threading.Event()

    def send(bus):
        # One millisecond's frames at a time, as the simulated interface's traffic comes.
        start, sent = time.monotonic(), 0
        while not stop.wait(0.001):
            due = int((time.monotonic() - start) * rate)
            while sent < due:
                bus.send(can.Message(arbitration_id=0x100, is_extended_id=False,
                                     data=sent.to_bytes(4, "little") + b"\x5A" * 4))
                sent += 1

    with can.Bus(interface="virtual", channel="bench") as rx, \
            can.Bus(interface="virtual", channel="bench") as tx:
        sender = threading.Thread(target=send, args=(tx,))
        sender.start()
        try:
            return measure(rx, seconds)
        finally:
            stop.set()
            sender.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=2500)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--only", choices=["ravik", "virtual"])
    args = parser.parse_args()
    # Read when the simulated driver is loaded.
    os.environ.setdefault("RAVIK_SIM_BAUD", "2000000")
    os.environ["RAVIK_SIM_TRAFFIC"] = str(args.rate)
    import can

    print(f"python-can {can.__version__}, {args.rate} frames/s for {args.seconds:.0f} s, "
          f"RAVIK_SIM_BAUD={os.environ['RAVIK_SIM_BAUD']}")
    print(f"{'interface':10} {'frames/s':>10} {'CPU/frame':>12}")
    for name, run in (("ravik", ravik), ("virtual", virtual)):
        if args.only not in (None, name):
            continue
        frames, cpu = run(args.rate, args.seconds)
        print(f"{name:10} {frames / args.seconds:10.0f} {cpu * 1e6 / max(frames, 1):9.1f} us", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
