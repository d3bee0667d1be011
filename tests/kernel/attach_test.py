"""ravik-can attach's refusals on the host, where no can_ravik is loaded:
each with its message and exit code (the attach itself runs in the VM
suite). usage: attach_test.py RAVIK_CAN"""

import fcntl
import os
import subprocess
import sys

program = sys.argv[1]
master, slave = os.openpty()
pty = os.ttyname(slave)
held = os.open(pty, os.O_RDWR | os.O_NOCTTY)

CASES = [
    # arguments, exit code, text on stderr, before the run
    ([], 64, "names no tty", None),
    (["/dev/null"], 3, "/dev/null: not a tty", None),
    (["/nonexistent/ttyUSB9"], 3, "no such tty", None),
    ([pty, "--name", "a-name-far-too-long"], 64, "--name needs an interface name", None),
    ([pty], 3, "busy: another program holds it", lambda: fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)),
    ([pty], 3, "the can_ravik module is not loaded (modprobe can_ravik)", lambda: fcntl.flock(held, fcntl.LOCK_UN)),
]

failures = 0
for args, code, text, before in CASES:
    if before:
        before()
    if text.startswith("the can_ravik module") and os.path.isdir("/sys/module/can_ravik"):
        print(f"skipped: {args}: can_ravik is loaded on this machine")
        continue
    run = subprocess.run([program, "attach", *args], capture_output=True, text=True, timeout=20)
    if run.returncode != code or text not in run.stderr or run.stdout:
        failures += 1
        print(f"FAIL: attach {args}: exit {run.returncode} (want {code}), stderr {run.stderr.strip()!r}")
    else:
        print(f"ok: attach {args}: {code}, {text!r}")
# The tty was left as it was: its line discipline is still N_TTY.
if fcntl.ioctl(slave, 0x5424, b"\0\0\0\0") != b"\0\0\0\0":  # TIOCGETD
    failures += 1
    print("FAIL: the tty's line discipline changed")
sys.exit(1 if failures else 0)
