"""Waiting in the Python tests for something another thread or process
brings about, as the C++ tests' Eventually does: the limit only ends a wait
that failed."""

import time


def eventually(pred, limit=20.0, pause=0.01):
    """Looks at `pred` until it holds or `limit` seconds have passed; true
    when it held. Sleeps `pause` seconds between looks."""
    until = time.monotonic() + limit
    while not pred():
        if time.monotonic() > until:
            return False
        time.sleep(pause)
    return True
