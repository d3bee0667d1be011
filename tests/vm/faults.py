#!/usr/bin/python3
"""Planted faults: the serial driver (or the kernel module can_ravik) built
from a scratch copy of its sources with one deliberate mistake, to show that
the VM suite catches each.

usage: faults.py BUILD_DIR [NAME...]   (default: every fault)

Each fault's driver is built (from a copy of the sources in
BUILD_DIR/vm/faults/scratch) into BUILD_DIR/vm/faults/NAME and the suite's
driver checks run against it, the hot unplug among them. A fault is caught
when at least one check fails; the table at the end names the checks that
failed."""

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
    # The unplug's promise rests on the hang-up: a tty that hung up reads
    # nothing, polls as ready and refuses every ioctl and write with EIO.
    "ignores-hangup": ("a hung-up port is taken for one with nothing to read", [
        ("serial_port_linux.cpp", "if (r == 0) return EIO; // hung up", "if (r == 0) return 0;"),
        ("serial_port_linux.cpp", "int Transfer_error() { return errno == EAGAIN || errno == EINTR ? 0",
         "int Transfer_error() { return errno == EAGAIN || errno == EINTR || errno == EIO ? 0"),
        ("serial_port_linux.cpp", "    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return EIO;\n", ""),
        ("serial_port_linux.cpp",
         "if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return EIO;", ""),
        ("serial_port_linux.cpp", "if (ioctl(fd, FIONREAD, &n) != 0) return Errno_or(EIO);",
         "if (ioctl(fd, FIONREAD, &n) != 0) n = 0;"),
        ("serial_port_linux.cpp", "if (events[i].events & (EPOLLHUP | EPOLLERR)) result = EIO;", "")]),
}

CHECKS = "listing,latency_plain_user,exclusive,flash,can_session,hot_unplug,replug"

# The same for can_ravik (kernel/can_ravik/can_ravik.c), run on the module's checks.
MODULE_FAULTS = {
    "module-no-ack-wait": ("a sent frame is echoed and the queue woken without waiting for the acknowledgement", [
        ("can_ravik.c", "\travik_send(rv, RAVIK_TYPE_CAN, payload, 4 + cf->len);\n",
         "\travik_send(rv, RAVIK_TYPE_CAN, payload, 4 + cf->len);\n"
         "\trv->awaiting = false;\n\trv->can_in_flight = false;\n"
         "\tdev->stats.tx_packets++;\n\tdev->stats.tx_bytes += can_get_echo_skb(dev, 0, NULL);\n"
         "\tnetif_wake_queue(dev);\n")]),
}

MODULE_CHECKS = "can_ravik_cangen,can_ravik_echo"


def module_source(name, out):
    """A copy of the module's sources with the fault planted."""
    if out.exists():
        shutil.rmtree(out)
    shutil.copytree(SOURCE / "kernel" / "can_ravik", out)
    for file, text, replacement in MODULE_FAULTS[name][1]:
        path = out / file
        code = path.read_text()
        if code.count(text) != 1:
            raise SystemExit(f"faults: {name}: kernel/can_ravik/{file} no longer holds {text!r} once; update the table")
        path.write_text(code.replace(text, replacement))


def prepare(scratch):
    """A fresh copy of the sources in scratch/src, configured in scratch/build."""
    if scratch.exists():
        shutil.rmtree(scratch)
    shutil.copytree(SOURCE, scratch / "src", ignore=shutil.ignore_patterns(".git", "build*"))
    step(["cmake", "-S", str(scratch / "src"), "-B", str(scratch / "build"), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
          "-DRAVIK_BUILD_TESTS=OFF", "-DRAVIK_BUILD_GUI=OFF"], scratch)


def step(command, scratch):
    run = subprocess.run(command, capture_output=True, text=True, env={**os.environ, "TMPDIR": str(scratch)})
    if run.returncode != 0:
        raise SystemExit(f"faults: {' '.join(command)} failed:\n{run.stdout[-3000:]}{run.stderr[-3000:]}")


def build_driver(name, out, scratch):
    """The driver with the fault planted, as out/libftd2xx.so, built by the
    project's own build from the scratch copy."""
    src = scratch / "src"
    shutil.rmtree(src / "serial")
    # Fresh times, so that the build sees every file as changed since the last fault.
    shutil.copytree(SOURCE / "serial", src / "serial", copy_function=shutil.copyfile)
    for file, text, replacement in FAULTS[name][1]:
        path = src / "serial" / file
        code = path.read_text()
        if code.count(text) != 1:
            raise SystemExit(f"faults: {name}: serial/{file} no longer holds {text!r} once; update the table")
        path.write_text(code.replace(text, replacement))
    step(["cmake", "--build", str(scratch / "build"), "-j", "4", "--target", "ravik_serial_driver"], scratch)
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    shutil.copy2(scratch / "build" / "serial" / "libftd2xx.so", out / "libftd2xx.so")


def main():
    build = Path(sys.argv[1]).resolve()
    names = sys.argv[2:] or list(FAULTS) + list(MODULE_FAULTS)
    for name in names:
        if name not in FAULTS and name not in MODULE_FAULTS:
            raise SystemExit(f"faults: no fault {name}; known: {', '.join(list(FAULTS) + list(MODULE_FAULTS))}")
    results = []
    for name in (n for n in names if n in MODULE_FAULTS):
        folder = build / "vm" / "faults" / name
        module_source(name, folder / "src")
        print(f"== fault {name}: {MODULE_FAULTS[name][0]}", flush=True)
        run = subprocess.run([sys.executable, str(HERE / "vm_suite.py"), str(build), "--module", str(folder / "src"),
                              "--only", MODULE_CHECKS, "--run-dir", str(folder / "run")],
                             capture_output=True, text=True)
        print(run.stdout, end="", flush=True)
        failed = re.findall(r"^  FAIL  (\S+)", run.stdout, re.M)
        if "can_ravik built" not in run.stdout:
            failed = []  # a module that was not built caught nothing
        results.append((name, failed))
    names = [n for n in names if n in FAULTS]
    scratch = build / "vm" / "faults" / "scratch"
    if names:
        prepare(scratch)
    for name in names:
        folder = build / "vm" / "faults" / name
        build_driver(name, folder, scratch)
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
