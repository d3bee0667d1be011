#!/usr/bin/python3
"""Planted faults: the serial driver built from a scratch copy of its sources
with one deliberate mistake, to show that the VM suite catches each.

usage: faults.py BUILD_DIR [NAME...]   (default: every fault)

Each fault's driver is built into BUILD_DIR/vm/faults/NAME and the suite runs
against it (all checks but the slow hot unplug, whose times the faults do not
touch). A fault is caught when at least one check fails; the table at the end
names the checks that failed."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent

# name: what the mistake is, and the edits (file, text, replacement) that make it.
FAULTS = {
    "no-low-latency": ("the low-latency flag is never asked for", [
        ("serial_driver.cpp", "if (Port_set_low_latency(h->fd, true) == 0) return FT_OK;", "")]),
    "hupcl-on": ("HUPCL is left as the kernel has it", [
        ("serial_port_linux.cpp", "CRTSCTS | HUPCL | CBAUD", "CRTSCTS | CBAUD")]),
    "shared-open": ("the port is opened without flock and TIOCEXCL", [
        ("serial_port_linux.cpp", "if (flock(fd, LOCK_EX | LOCK_NB) != 0) {", "if (false) {"),
        ("serial_port_linux.cpp", "ioctl(fd, TIOCEXCL);", "")]),
    "event-char-once": ("the event character is not set again at a reopen", [
        ("serial_driver.cpp", "if (port.event_char_known) Port_set_event_char(info.sysfs_dir, port.event_char);",
         "")]),
}

CHECKS = "listing,latency_plain_user,exclusive,flash,can_session,replug"


def build_driver(name, out):
    """The driver with the fault planted, as out/libftd2xx.so."""
    if out.exists():
        shutil.rmtree(out)
    src = out / "src" / "serial"
    shutil.copytree(SOURCE / "serial", src)
    for file, text, replacement in FAULTS[name][1]:
        path = src / file
        code = path.read_text()
        if code.count(text) != 1:
            raise SystemExit(f"faults: {name}: {file} no longer holds {text!r} once; update the table")
        path.write_text(code.replace(text, replacement))
    sources = [str(p) for p in sorted(src.glob("*.cpp"))]
    subprocess.run(["g++", "-pipe", "-std=c++20", "-O1", "-fPIC", "-shared", "-fvisibility=hidden", "-pthread",
                    "-DFT_DRIVER_BUILDING", f"-I{out / 'src'}", f"-I{SOURCE}", *sources,
                    f"-Wl,--version-script={src / 'exports.map'}", "-Wl,--no-undefined",
                    "-o", str(out / "libftd2xx.so")], check=True, env={**os.environ, "TMPDIR": str(out)})


def main():
    build = Path(sys.argv[1]).resolve()
    names = sys.argv[2:] or list(FAULTS)
    results = []
    for name in names:
        if name not in FAULTS:
            raise SystemExit(f"faults: no fault {name}; known: {', '.join(FAULTS)}")
        folder = build / "vm" / "faults" / name
        build_driver(name, folder)
        print(f"== fault {name}: {FAULTS[name][0]}", flush=True)
        run = subprocess.run([sys.executable, str(HERE / "vm_suite.py"), str(build), "--driver", str(folder),
                              "--only", CHECKS, "--run-dir", str(folder / "run")],
                             capture_output=True, text=True)
        print(run.stdout, end="", flush=True)
        failed = re.findall(r"^  FAIL  (\S+)", run.stdout, re.M)
        results.append((name, failed))
    print("\nfault               caught by")
    for name, failed in results:
        print(f"{name:<20}{', '.join(failed) if failed else 'NOT CAUGHT'}")
    return 0 if all(f for _, f in results) else 1


if __name__ == "__main__":
    sys.exit(main())
