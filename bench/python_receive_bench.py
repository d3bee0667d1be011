#!/usr/bin/env python3
"""python_receive_bench.py: python-can's CPU per received frame on the "ravik"
interface, next to RAVDLL alone and python-can's own "virtual" interface, at
one frame rate.

    python_receive_bench.py [--rate FRAMES_PER_S] [--seconds S] [--runs N] [--only NAME]

RAVDLL alone: the simulated interface sends RATE frames/s of its own
(RAVIK_SIM_TRAFFIC) over the link at RAVIK_SIM_BAUD (default 500000) into
the receive hand-over's C callbacks, with no Python on the way: what the link
and the simulated interface cost any host program. ravik: the same traffic
read with python-can's recv(), as can.logger reads, with the bus's default
gather_time and with gather_time=0 (every batch the link delivers wakes the
reader). ravik, 2 buses: two buses in one process on two simulated interfaces, each
receiving RATE frames/s, each read by a thread of its own (figures per frame
of both). virtual: a thread sends RATE frames/s into a second bus on the same
channel, read the same way.

The simulated interface's thread ("ravik-sim") stands in for the chip and
its kernel driver, so each row splits the process's CPU per received frame
into that thread's and the host's (every other thread: the reader, the
link's thread, a sender), from /proc/self/task. Each row is run N times (default 3) and shows the run
with the median host share, then the range over the runs. The reader's own CPU and
wake-ups (voluntary context switches) per frame, and how long a frame took
from the link's callback to recv()'s return, follow. The target applies to
the host's share. Needs python/ on PYTHONPATH, the simulated driver on
LD_LIBRARY_PATH and RAVDLL_LIBRARY (the python_receive_bench_run target sets
them). Linux only."""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import threading
import time

TARGET_US = 25.0  # the host's CPU per frame on the ravik interface at 2500 frames/s
SIM_THREAD = "ravik-sim"  # the simulated interface's own thread
TICK = os.sysconf("SC_CLK_TCK")


def thread_cpu(tid):
    """(name, CPU seconds, voluntary context switches) of this process's thread `tid`."""
    task = f"/proc/self/task/{tid}"
    with open(f"{task}/comm", encoding="utf-8") as f:
        name = f.read().strip()
    try:
        with open(f"{task}/schedstat", encoding="ascii") as f:
            cpu = int(f.read().split()[0]) / 1e9  # nanoseconds on the CPU
    except (OSError, ValueError, IndexError):
        with open(f"{task}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICK  # utime + stime
    switches = 0
    with open(f"{task}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                switches = int(line.split()[1])
    return name, cpu, switches


def threads():
    found = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            found[int(tid)] = thread_cpu(tid)
        except OSError:
            pass  # ended meanwhile
    return found


def measure(read, seconds):
    """Runs read() (frames it got, their delays in seconds) for `seconds`, after a
    warm-up second: frames, CPU seconds (process, simulated interface, reader),
    the reader's wake-ups and the delays."""
    end = time.monotonic() + 1
    while time.monotonic() < end:
        read([])
    me = threading.get_native_id()
    before, cpu = threads(), time.process_time()
    frames, delays = 0, []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        frames += read(delays)
    after, cpu = threads(), time.process_time() - cpu
    # Threads that started meanwhile count from nothing.
    spent = {tid: (name, used - before.get(tid, (name, 0.0, 0))[1], woke - before.get(tid, (name, 0.0, 0))[2])
             for tid, (name, used, woke) in after.items()}
    sim = sum(used for name, used, _ in spent.values() if name == SIM_THREAD)
    return {"frames": frames, "process": cpu, "sim": sim, "reader": spent[me][1],
            "reader_wakes": spent[me][2], "delays": sorted(delays)}


def ravdll_alone(rate, seconds):
    # In a process of its own, with a simulated interface of its own.
    done = subprocess.run([sys.executable, __file__, "--link-alone", "--rate", str(rate),
                           "--seconds", str(seconds)], capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "the link did not start")
    return json.loads(done.stdout)


def link_alone(rate, seconds):
    """RAVDLL's link with the receive hand-over's callbacks; this thread takes what came each 0.1 s."""
    from ravik_can import _library

    lib = _library.load()
    hand_over_library = _library._State.receive
    if hand_over_library is None:
        return 1
    hand_over = hand_over_library.Ravik_receive_open(0)
    connected = threading.Event()
    on_event = _library.EventCallback(lambda context, code: code == 0 and connected.set())
    received, confirmed = _library._State.receive_callbacks
    callbacks = _library.Callbacks(received, confirmed, on_event)
    link = _library.Link(0)
    if lib.Ravdll_open_link(b"index:0", ctypes.byref(callbacks), hand_over, ctypes.byref(link), None, 0):
        return 1
    if not connected.wait(10):
        return 1
    batch = (_library.Received * 4096)()

    def read(delays):
        time.sleep(0.1)
        taken = 0
        while True:
            n = hand_over_library.Ravik_receive_take(hand_over, batch, 4096)
            taken += n
            if n == 0:
                return taken

    result = measure(read, seconds)
    lib.Ravdll_close_link(link)
    hand_over_library.Ravik_receive_close(hand_over)
    print(json.dumps(result))
    return 0


def reading(bus):
    def read(delays):
        msg = bus.recv(timeout=0.1)
        if msg is None:
            return 0
        delays.append(time.time() - msg.timestamp)
        return 1
    return read


def ravik(gather_time):
    def run(rate, seconds):
        import ravik_can

        options = {} if gather_time is None else {"gather_time": gather_time}
        from ravik_can import _library

        with ravik_can.RavikBus(channel=0, **options) as bus:
            got = measure(reading(bus), seconds)
        got["receive"] = _library.receive_path()
        return got
    return run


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
            return measure(reading(rx), seconds)
        finally:
            stop.set()
            sender.join()


def two_buses(rate, seconds):
    """Two ravik buses in one process, each on its own simulated interface receiving
    RATE frames/s; this thread reads the first, a second thread the second."""
    import ravik_can

    with ravik_can.RavikBus(channel=0) as first, ravik_can.RavikBus(channel=1) as second:
        counted = [0]
        stop = threading.Event()

        def read_second():
            while not stop.is_set():
                if second.recv(timeout=0.1) is not None:
                    counted[0] += 1

        other = threading.Thread(target=read_second)
        other.start()
        seen = [0]
        own = reading(first)

        def read(delays):
            got = own(delays)
            now = counted[0]
            got, seen[0] = got + now - seen[0], now
            return got

        try:
            return measure(read, seconds)
        finally:
            stop.set()
            other.join()


ROWS = {"RAVDLL alone": ravdll_alone, "ravik": ravik(None), "ravik gather 0": ravik(0.0),
        "ravik, 2 buses": two_buses,
        "virtual": virtual}


class Figures:
    """One run of a row: its host CPU per frame and its printed line."""

    def __init__(self, name, got, seconds):
        self.got = got
        n = max(got["frames"], 1)
        us = {k: got[k] * 1e6 / n for k in ("process", "sim", "reader")}
        self.host = us["process"] - us["sim"]
        reader = "" if name == "RAVDLL alone" else f"{us['reader']:7.1f} us {got['reader_wakes'] / n:8.2f}"
        delays = got["delays"]
        delay = f"{percentile(delays, 0.5) * 1e3:6.2f} / {percentile(delays, 0.99) * 1e3:5.2f} ms" \
            if delays else ""
        self.line = (f"{name:15} {got['frames'] / seconds:8.0f} {us['process']:7.1f} us {self.host:7.1f} us "
                     f"{us['sim']:7.1f} us {reader:>19} {delay:>21}")


def percentile(values, p):
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=2500)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--only", choices=list(ROWS))
    parser.add_argument("--runs", type=int, default=3, help="runs per row; the median is shown")
    parser.add_argument("--link-alone", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    # Read when the simulated driver is loaded.
    os.environ.setdefault("RAVIK_SIM_BAUD", "500000")
    os.environ["RAVIK_SIM_DEVICES"] = "2"  # the two-bus row's second interface
    os.environ["RAVIK_SIM_TRAFFIC"] = str(args.rate)
    if args.link_alone:
        return link_alone(args.rate, args.seconds)
    import inspect

    import can
    import ravik_can

    gather = inspect.signature(ravik_can.RavikBus).parameters.get("gather_time")
    print(f"python-can {can.__version__}, {args.rate} frames/s for {args.seconds:.0f} s, "
          f"RAVIK_SIM_BAUD={os.environ['RAVIK_SIM_BAUD']}, the ravik bus's default gather_time: "
          f"{'none' if gather is None else f'{gather.default * 1000:g} ms'}.")
    print("CPU per received frame: the process's, split into the host's (every thread but the")
    print(f"simulated interface's own, {SIM_THREAD}) and the simulated interface's; the reading")
    print("thread's CPU and wake-ups per frame; the delay from the link's callback to recv()'s return.")
    print(f"{'':15} {'frames/s':>8} {'process':>10} {'host':>10} {'sim. if.':>10} {'reader':>10} "
          f"{'wake-ups':>8} {'delay median / 99 %':>21}  (host, all runs)")
    host = {}
    for name, run in ROWS.items():
        if args.only not in (None, name):
            continue
        # Wake-ups decide these figures and their cost varies from run to run: the
        # row shows the run with the median host share, then the runs' range.
        runs = sorted((Figures(name, run(args.rate, args.seconds), args.seconds) for _ in range(max(1, args.runs))),
                      key=lambda f: f.host)
        median = runs[len(runs) // 2]
        host[name] = median.host
        spread = f"  ({runs[0].host:.1f}-{runs[-1].host:.1f})" if len(runs) > 1 else ""
        print(median.line + spread, flush=True)
        if "receive" in runs[0].got:
            print(f"{'':15} frames came {runs[0].got['receive']}", flush=True)
    if "ravik" in host:
        print(f"host CPU per frame on the ravik interface (the process less the simulated interface's "
              f"thread): {host['ravik']:.1f} us (target <= {TARGET_US:.0f} us)")
    if "ravik" in host and "virtual" in host:
        # A wake-up's cost moves with the machine's load: python-can's own interface,
        # measured in the same run, is the steadier yardstick.
        print(f"the ravik interface's host CPU per frame / python-can's virtual interface's: "
              f"{host['ravik'] / host['virtual']:.2f}")
    if "ravik" in host and "ravik, 2 buses" in host:
        print(f"two ravik buses' host CPU per frame / one bus's: {host['ravik, 2 buses'] / host['ravik']:.2f}")
    if "ravik" in host and "RAVDLL alone" in host:
        print(f"the ravik interface's own share (its host CPU less RAVDLL alone's): "
              f"{host['ravik'] - host['RAVDLL alone']:.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
