#!/usr/bin/env python3
"""adapter_bench.py: python-can's send() through the ravik interface on the
simulated interface at the real link speed (RAVIK_SIM_BAUD=500000).

    adapter_bench.py [--frames N]

Sends N frames (default 10000) in a row with send(), as can.player does,
then reads them all back from the simulated interface's loopback. Prints
frames/s, whether any send was refused and whether all came back in order.
Needs python/ on PYTHONPATH, the simulated driver on LD_LIBRARY_PATH and
RAVDLL_LIBRARY (the bench target sets them)."""

import argparse
import os
import sys
import time

os.environ.setdefault("RAVIK_SIM_BAUD", "500000")  # read when the driver is loaded

import can  # noqa: E402

import ravik_can  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=10000)
    count = parser.parse_args().frames
    print(f"python-can {can.__version__}, ravik interface, RAVIK_SIM_BAUD={os.environ['RAVIK_SIM_BAUD']}")
    refused = 0
    # Its own frames, as the interface confirms them.
    with ravik_can.RavikBus(channel=0, receive_own_messages=True) as bus:
        start = time.perf_counter()
        cpu = time.process_time()
        for i in range(count):
            msg = can.Message(arbitration_id=0x100 + (i % 0x100), is_extended_id=False,
                              data=i.to_bytes(4, "little") + b"\x5A" * 4)
            try:
                bus.send(msg, timeout=None)
            except can.CanOperationError:
                refused += 1
        sent = time.perf_counter()
        got = []
        while len(got) < count - refused:
            msg = bus.recv(timeout=10)
            if msg is None:
                break
            got.append(int.from_bytes(msg.data[:4], "little"))
        done = time.perf_counter()
        cpu = time.process_time() - cpu
    in_order = got == list(range(count))
    print(f"{count} frames: {refused} refused, {len(got)} looped back, "
          f"{'in order' if in_order else 'NOT in order'}")
    print(f"last send returned after {sent - start:.2f} s, last frame back after {done - start:.2f} s")
    print(f"throughput: {len(got) / (done - start):.0f} frames/s; process CPU {100 * cpu / (done - start):.0f} %")
    return 0 if refused == 0 and in_order else 1


if __name__ == "__main__":
    sys.exit(main())
