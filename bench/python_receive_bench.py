#!/usr/bin/env python3
"""python_receive_bench.py: python-can's CPU per received frame on the "ravik"
interface, next to RAVDLL alone and python-can's own "virtual" interface, at
one frame rate.

    python_receive_bench.py [--rate FRAMES_PER_S] [--seconds S] [--only NAME]

RAVDLL alone: the simulated interface sends RATE frames/s of its own
(RAVIK_SIM_TRAFFIC) over the link at RAVIK_SIM_BAUD (default 500000) into
the receive hand-over's C callback, with no Python on the way: what the link
and the simulated interface cost any host program. ravik: the same traffic
read with python-can's recv(), as can.logger reads. virtual: a thread sends
RATE frames/s into a second bus on the same channel, read the same way.

Each row has the process's CPU time per received frame, split into the
reading thread's and the other threads' (the link's thread with the
simulated interface, or the sending thread). The ravik interface's own cost
is its row's process figure less RAVDLL alone's. Needs python/ on
PYTHONPATH, the simulated driver on LD_LIBRARY_PATH and RAVDLL_LIBRARY (the
python_receive_bench_run target sets them)."""

import argparse
import ctypes
import os
import subprocess
import sys
import threading
import time

TARGET_US = 25.0  # the ravik interface's own CPU per frame at 2500 frames/s


def measure(read, seconds):
    """(frames, process CPU s, this thread's CPU s) over `seconds` of read(), after a warm-up second."""
    end = time.monotonic() + 1
    while time.monotonic() < end:
        read()
    frames = 0
    cpu, mine = time.process_time(), time.thread_time()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        frames += read()
    return frames, time.process_time() - cpu, time.thread_time() - mine


def ravdll_alone(rate, seconds):
    # In a process of its own: RAVDLL drives one link per process.
    done = subprocess.run([sys.executable, __file__, "--link-alone", "--rate", str(rate),
                           "--seconds", str(seconds)], capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "the link did not start")
    frames, cpu, mine = done.stdout.split()
    return int(frames), float(cpu), float(mine)


def link_alone(rate, seconds):
    """RAVDLL with the receive hand-over's callback; this thread takes what came each 0.1 s."""
    lib = ctypes.CDLL(os.environ["RAVDLL_LIBRARY"])
    hand_over = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(os.environ["RAVDLL_LIBRARY"])),
                                      "libravik_can_receive.so"))
    connected = threading.Event()
    on_error = ctypes.CFUNCTYPE(None, ctypes.c_int32)(lambda code: code == 0 and connected.set())
    lib.Register_error_event(on_error)
    lib.Register_resive_event(ctypes.cast(hand_over.Ravik_receive_frame, ctypes.c_void_p))
    if not lib.Construct_Commdev():
        return 1
    lib.Start_Commdev(0)
    if not connected.wait(10):
        return 1
    batch = ctypes.create_string_buffer(32 * 4096)

    def read():
        time.sleep(0.1)
        taken = 0
        while True:
            n = hand_over.Ravik_receive_take(batch, 4096)
            taken += n
            if n == 0:
                return taken

    frames, cpu, mine = measure(read, seconds)
    lib.Stop_Commdev()
    print(frames, cpu, mine)
    return 0


def ravik(rate, seconds):
    import ravik_can

    with ravik_can.RavikBus(channel=0) as bus:
        return measure(lambda: bus.recv(timeout=0.1) is not None, seconds)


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
            return measure(lambda: rx.recv(timeout=0.1) is not None, seconds)
        finally:
            stop.set()
            sender.join()


ROWS = {"RAVDLL alone": ravdll_alone, "ravik": ravik, "virtual": virtual}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=2500)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--only", choices=list(ROWS))
    parser.add_argument("--link-alone", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    # Read when the simulated driver is loaded.
    os.environ.setdefault("RAVIK_SIM_BAUD", "500000")
    os.environ["RAVIK_SIM_TRAFFIC"] = str(args.rate)
    if args.link_alone:
        return link_alone(args.rate, args.seconds)
    import can

    print(f"python-can {can.__version__}, {args.rate} frames/s for {args.seconds:.0f} s, "
          f"RAVIK_SIM_BAUD={os.environ['RAVIK_SIM_BAUD']}; CPU per received frame:")
    print(f"{'':14} {'frames/s':>9} {'process':>10} {'reader':>10} {'others':>10}")
    per_frame = {}
    for name, run in ROWS.items():
        if args.only not in (None, name):
            continue
        frames, cpu, mine = run(args.rate, args.seconds)
        n = max(frames, 1)
        per_frame[name] = cpu * 1e6 / n
        print(f"{name:14} {frames / args.seconds:9.0f} {cpu * 1e6 / n:7.1f} us {mine * 1e6 / n:7.1f} us "
              f"{(cpu - mine) * 1e6 / n:7.1f} us", flush=True)
    if "ravik" in per_frame and "RAVDLL alone" in per_frame:
        own = per_frame["ravik"] - per_frame["RAVDLL alone"]
        print(f"the ravik interface's own CPU per frame (ravik less RAVDLL alone): {own:.1f} us "
              f"(target <= {TARGET_US:.0f} us: {'met' if own <= TARGET_US else 'MISSED'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
