#!/usr/bin/python3
"""The serial-port D2XX driver on the real Linux kernel: a Debian kernel under
QEMU, the kernel's own ftdi_sio serving QEMU's emulated FTDI chip, ravik-sim
playing the interface at the chip's far end, and the project's programs run
in the guest from the host's build tree (a read-only 9p share of /).

usage: vm_suite.py BUILD_DIR [--driver DIR] [--only NAME,...] [--run-dir DIR]

Prints one line a check, then "vm: N passed, N failed". Exit 0 when all
passed."""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import can_ravik_checks  # noqa: E402
import chip_trace  # noqa: E402
import vm_host  # noqa: E402
import vm_image  # noqa: E402

HERE = Path(__file__).resolve().parent

# How long a program may take to end once its interface has gone from the
# bus: the library and the loader notice the unplug at once (about 0.5 s here).
UNPLUG_BOUND_S = 2.0
# A program past the bound is watched this much longer, so that the failure
# says how long it ran.
OVERRUN_WATCH_S = 30.0

# Each script of guest.d/ ends within this.
GUEST_SCRIPT_LIMIT_S = 240

BAUD = 500000
EVENT_CHAR = 0x1AD  # the frame end byte 0xAD, enabled
IMAGE_END = 0x7F40  # the bootloader's start: 509 blocks of 64 bytes
JUMP = bytes([0xA0, 0xEF, 0x3F, 0xF0])  # GOTO 0x7F40, put first by default
USER = "setpriv --reuid=nobody --regid=nogroup --groups=dialout --"
OUTSIDER = "setpriv --reuid=nobody --regid=nogroup --clear-groups --"  # not in dialout
BUSY = "its port is in use by another program"
NO_PERMISSION = "no permission to open its port: add the user to the group dialout"
RULE = "60-ravik-ftdi.rules"
PYTHON = "/usr/bin/python3"

# Frames sent and returned by the interface, as ravik-can -v prints them back.
CAN_FRAMES = [
    ("123#1122", "123 [2] 11 22"),
    ("12345678#DEADBEEF01020304", "12345678 [8] DE AD BE EF 01 02 03 04"),
    ("7FF#R3", "7FF [3] R"),
    ("1ABCDEF0#R", "1ABCDEF0 [0] R"),
    ("000#", "000 [0]"),
]


def hex_image(seed):
    """A firmware image that fills every block, and its Intel HEX text."""
    rng = random.Random(seed)
    image = bytes(rng.randrange(256) for _ in range(IMAGE_END))
    lines = []
    for address in range(0, IMAGE_END, 16):
        chunk = image[address:address + 16]
        record = bytes([len(chunk), address >> 8, address & 0xFF, 0]) + chunk
        lines.append(":" + (record + bytes([-sum(record) & 0xFF])).hex().upper())
    lines.append(":00000001FF")
    return image, "\n".join(lines) + "\n"


def summary(problems):
    """Problems once each, with how often they came."""
    counts = {}
    for p in problems:
        counts[p] = counts.get(p, 0) + 1
    return "; ".join(p if n == 1 else f"{p} ({n} times)" for p, n in counts.items())


def link_up(reqs):
    """The CAN library's start is over: the port reopened, both lines set again."""
    opens = [i for i, (k, _) in enumerate(reqs) if k == "open"]
    return len(opens) >= 2 and ("modem", chip_trace.RTS_MASK | chip_trace.RTS) in reqs[opens[-1]:]


class Failed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failed(message)


class Suite(can_ravik_checks.Module_checks):
    def __init__(self, build, driver, run_dir, log, module=None):
        self.build = Path(build)
        self.bin = self.build / "bin"
        self.driver = Path(driver)
        self.dir = Path(run_dir)
        self.log = log
        self.vm = None
        self.flash_serial = 0
        self.ttys = {}  # device -> its tty in the guest
        self.env = f"export LD_LIBRARY_PATH={self.driver}; cd {self.dir};"
        self.module_source = module  # the can_ravik sources to build (default kernel/can_ravik)

    # --- helpers

    def guest(self, command, timeout=120):
        return self.vm.run(f"{self.env} {command}", timeout)

    def plug(self, device="ftdi", sim_env=None, props=None, log=None):
        """A fresh interface; returns (simulated interface, its flash file, its tty)."""
        self.flash_serial += 1
        flash = self.dir / f"flash-{self.flash_serial}.bin"
        before = " ".join(self.ttys.values())
        sim = self.vm.plug(device, sim_env=sim_env, flash=flash, props=props, log=log)
        # The new tty, once mdev gave it to dialout as udev would.
        rc, out = self.guest(
            "for i in $(seq 400); do for n in /dev/ttyUSB*; do case \" "
            f"{before} \" in *\" $n \"*) continue;; esac; [ -e \"$n\" ] &&"
            " [ \"$(stat -c %G \"$n\")\" = dialout ] && echo $n && exit 0; done; sleep 0.05; done; exit 1", 40)
        expect(rc == 0, f"no new ttyUSB appeared for {device}")
        self.ttys[device] = out.strip()
        return sim, flash, out.strip()

    def unplug(self, device="ftdi"):
        """Pulls the interface out and waits for its tty to go."""
        self.vm.unplug(device)
        tty = self.ttys.pop(device)
        rc, _ = self.guest(f"for i in $(seq 400); do [ -e {tty} ] || exit 0; sleep 0.05; done; exit 1", 40)
        expect(rc == 0, f"{tty} stayed after the unplug")

    def program(self, name, command, user=False, ports=None):
        """Starts a program in the background; its output goes to NAME.out, its status to NAME.rc."""
        prefix = f"RAVIK_SERIAL_PORTS={ports} " if ports else ""
        run_as = USER + " " if user else ""
        for suffix in (".out", ".rc"):
            (self.dir / (name + suffix)).unlink(missing_ok=True)
        rc, out = self.guest(
            f"( {prefix}{run_as}{command} >{name}.out 2>&1 & echo $! >{name}.pid; wait $!;"
            f" echo $? >{name}.rc.part; mv {name}.rc.part {name}.rc ) >/dev/null 2>&1 &")
        expect(rc == 0, f"cannot start {name}: {out}")

    def ended(self, name):
        rc = self.dir / (name + ".rc")
        return int(rc.read_text()) if rc.exists() else None

    def wait_program(self, name, timeout):
        started = time.monotonic()
        while (rc := self.ended(name)) is None:
            expect(time.monotonic() < started + timeout,
                   f"{name} still runs after {time.monotonic() - started:.1f} s (allowed {timeout:.0f} s)")
            time.sleep(0.02)
        return rc, (self.dir / (name + ".out")).read_text(errors="replace")

    def wait_output(self, name, pattern, timeout):
        deadline = time.monotonic() + timeout
        while True:
            out = (self.dir / (name + ".out")).read_text(errors="replace") if (
                self.dir / (name + ".out")).exists() else ""
            if re.search(pattern, out):
                return
            expect(self.ended(name) is None, f"{name} ended before {pattern!r}: {out[-500:]}")
            expect(time.monotonic() < deadline, f"{name} did not reach {pattern!r}: {out[-500:]}")
            time.sleep(0.05)

    def probe(self, tty, user=False):
        rc, out = self.guest(f"{USER if user else ''} {PYTHON} {HERE}/guest/port_probe.py {tty}")
        expect(rc == 0, f"the port probe failed: {out}")
        return json.loads(out.strip().splitlines()[-1])

    def flash(self, image_hex, extra=""):
        (self.dir / "image.hex").write_text(image_hex)
        return self.guest(f"{self.bin}/ravik-flash {extra} image.hex", 180)

    def send(self, frames, user=False, extra="--wait-echo"):
        return self.guest(f"{USER if user else ''} {self.bin}/ravik-can send {extra} {' '.join(frames)}", 120)

    # --- the checks, in order; each starts and ends with one interface plugged

    def check_listing(self):
        tty = Path(self.tty).name
        rc, out = self.guest(f"{USER} {self.bin}/ravik-devices; p=$(readlink -f /sys/class/tty/{tty}/device);"
                             " echo \"sysfs: $(cat $p/../../product)\"")
        lines = out.strip().splitlines()
        product = lines[-1].removeprefix("sysfs: ")
        expect(rc == 0 and product, f"ravik-devices or sysfs failed: {out}")
        # index, serial number, description, port
        fields = lines[0].split("\t") if len(lines) == 2 else []
        expect(len(fields) == 4 and fields[0] == "0" and fields[2] == product and fields[3] == self.tty,
               f"listing {lines[:-1]}, sysfs product {product!r}, port {self.tty}")
        return repr(lines[0])

    def check_latency_plain_user(self):
        mark = self.vm.trace.mark()
        rc, out = self.send(["123#11"], user=True)
        expect(rc == 0, f"ravik-can send as a plain user: {rc} {out}")
        reqs = chip_trace.requests(self.vm.trace.since(mark))
        expect(("latency", 1) in reqs,
               f"the chip's latency timer was not set to 1 (latency requests: {[v for k, v in reqs if k == 'latency']})")
        expect(not any(k == "event_char" for k, _ in reqs), "a plain user set the event character")
        state = self.probe(self.tty, user=True)
        expect(state.get("low_latency") is True, f"low-latency flag not set: {state}")
        rc, out = self.guest(f"cat /sys/class/tty/{Path(self.tty).name}/device/latency_timer")
        expect(out.strip() == "1", f"sysfs latency_timer reads {out.strip()!r}")
        return "flag set, sysfs 1, chip told 1"

    def check_exclusive(self):
        mark = self.vm.trace.mark()
        self.program("holder", f"{self.bin}/ravik-can dump", user=True)
        # The link is up once the library reopened the port with its lines set.
        deadline = time.monotonic() + 30
        while not link_up(chip_trace.requests(self.vm.trace.since(mark))):
            if self.ended("holder") is not None:
                raise Failed(f"ravik-can dump ended: {self.wait_program('holder', 0)[1]}")
            expect(time.monotonic() < deadline, "ravik-can dump did not start its link")
            time.sleep(0.05)
        state = self.probe(self.tty, user=True)
        rc_user, out_user = self.send(["123#11"], user=True, extra="")
        rc_root, out_root = self.send(["123#11"], extra="")
        self.guest("kill -INT $(cat holder.pid)")
        rc, out = self.wait_program("holder", 30)
        expect(state.get("open") == "EBUSY", f"a second opener (plain user) got {state.get('open')}")
        expect(rc_user == 3, f"a second ravik-can (plain user) exited {rc_user}: {out_user.strip()}")
        expect(rc_root == 3, f"a second ravik-can (root) exited {rc_root}: {out_root.strip()}")
        for who, out_second in (("plain user", out_user), ("root", out_root)):
            expect(BUSY in out_second, f"a second ravik-can ({who}) does not say the port is in use: {out_second.strip()}")
        expect(rc == 0, f"the first ravik-can ended with {rc}: {out}")
        return "open EBUSY, second ravik-can refused (user and root): 'in use by another program'"

    def check_outside_dialout(self):
        _, text = hex_image(4)
        (self.dir / "image.hex").write_text(text)
        runs = {"ravik-flash": self.guest(f"{OUTSIDER} {self.bin}/ravik-flash image.hex"),
                "ravik-can": self.guest(f"{OUTSIDER} {self.bin}/ravik-can send 123#11")}
        for name, (rc, out) in runs.items():
            expect(rc == 3 and NO_PERMISSION in out, f"{name} as a user outside dialout: exit {rc}: {out.strip()}")
        return "ravik-flash and ravik-can exit 3: '" + NO_PERMISSION + "'"

    def rule_runs(self, tty, rule_text):
        """Whether udev, with only this rule of ours, would open the chip's timer to dialout."""
        (self.dir / RULE).write_text(rule_text)
        rc, out = self.guest(f"mkdir -p /run/udev/rules.d && cp {RULE} /run/udev/rules.d/ &&"
                             f" udevadm test --action=add /sys/class/tty/{Path(tty).name} 2>&1;"
                             f" s=$?; rm -f /run/udev/rules.d/{RULE}; exit $s")
        expect(rc == 0, f"udevadm test: {rc} {out[-800:]}")
        return "chgrp dialout latency_timer" in out

    def check_udev_rule(self):
        rule = (HERE.parent.parent / "packaging" / "udev" / RULE).read_text()
        widened = rule.replace('GOTO="ravik_end"\nLABEL="ravik_interface"',
                               'ATTRS{idVendor}=="0403", GOTO="ravik_interface"\n'
                               'GOTO="ravik_end"\nLABEL="ravik_interface"')
        expect(widened != rule, "the rule has no place for the widening line")
        expect(not self.rule_runs(self.tty, rule), "the rule takes another FTDI adapter (QEMU's chip)")
        expect(self.rule_runs(self.tty, widened), "the rule widened to every FTDI port does not take QEMU's chip")
        self.unplug()
        _, self.current_flash, self.tty = self.plug(props={"serial": "RVK00042"})
        expect(self.rule_runs(self.tty, rule), "the rule does not take a chip with the serial number RVK00042")
        self.replug()
        return "another FTDI chip left alone, a chip with serial RVK... taken, the widened rule takes any"

    def check_flash(self):
        self.replug()
        image, text = hex_image(1)
        mark = self.vm.trace.mark()
        rc, out = self.flash(text, "--no-jump")
        expect(rc == 0 and "509/509 blocks" in out, f"ravik-flash: {rc} {out[-800:]}")
        reqs = chip_trace.requests(self.vm.trace.since(mark))
        problems = ["DTR/RTS: " + p for p in chip_trace.line_problems(reqs, [False, True, False])]
        problems += chip_trace.line_setting_problems(reqs, BAUD)
        if ("latency", 1) not in reqs:
            problems.append("the flash did not set the latency timer to 1")
        if any(k == "event_char" for k, _ in reqs):
            problems.append("the loader set an event character")
        if self.probe(self.tty).get("hupcl") is not False:
            problems.append("HUPCL is on after the flash")
        flash = self.current_flash
        self.unplug()
        self.replug()
        written = flash.read_bytes()
        if written != image:
            first = next((i for i, (a, b) in enumerate(zip(written, image)) if a != b), len(written))
            problems.append(f"program memory differs from the image at {first:#x}")
        expect(not problems, summary(problems))
        return f"{len(image)} bytes exact; 500000 8N1; lines cleared, set, cleared, DTR first; HUPCL off"

    def check_can_session(self):
        mark = self.vm.trace.mark()
        rc, out = self.send([f for f, _ in CAN_FRAMES], extra="-v --wait-echo")
        back = [re.sub(r"^\(\S+\)\s+\S+\s+", "", line).strip() for line in out.splitlines() if line.startswith("(")]
        expect(rc == 0, f"ravik-can send: {rc} {out}")
        expect(back == [b for _, b in CAN_FRAMES], f"frames back: {back}")
        reqs = chip_trace.requests(self.vm.trace.since(mark))
        problems = chip_trace.event_char_problems(reqs, EVENT_CHAR) + chip_trace.line_problems(reqs, [True, False])
        problems += chip_trace.line_setting_problems(reqs, BAUD)
        if self.probe(self.tty).get("hupcl") is not False:
            problems.append("HUPCL is on after the link")
        expect(not problems, summary(problems))
        opens = sum(1 for k, _ in reqs if k == "open")
        return (f"{len(CAN_FRAMES)} frames both ways; 500000 8N1 and event char 0x1AD at each of {opens} opens;"
                " lines set, cleared")

    def check_hot_unplug(self):
        self.unplug()
        ports = {}
        for device in ("cut0", "cut1", "cut2"):
            # Every 40th answer lost: the flash takes several seconds, with repeats.
            _, _, ports[device] = self.plug(device, {"RAVIK_SIM_FAULT": "drop=40"} if device == "cut0" else None)
        _, text = hex_image(2)
        (self.dir / "image.hex").write_text(text)
        many = """$(awk 'BEGIN { for (i = 0; i < 20000; i++) printf "%03X#%04X ", i % 2048, i }')"""
        self.program("cut_flash", f"{self.bin}/ravik-flash image.hex", ports=ports["cut0"])
        self.program("cut_send", f"{self.bin}/ravik-can send -v {many}", ports=ports["cut1"])
        self.program("cut_dump", f"{self.bin}/ravik-can dump", ports=ports["cut2"])
        started = time.monotonic()
        self.wait_output("cut_flash", r"10%", 120)
        self.wait_output("cut_send", r"(?m)^\(", 60)
        time.sleep(max(0.0, started + 5 - time.monotonic()))  # the dump's link is up and idle
        for name in ("cut_flash", "cut_send", "cut_dump"):
            if self.ended(name) is not None:
                raise Failed(f"{name} ended before the unplug: {self.wait_program(name, 0)[1][-300:]}")
        pulled = {}  # when each had gone from the bus
        for device in ("cut0", "cut1", "cut2"):
            pulled[device] = self.vm.unplug(device)
            self.ttys.pop(device)
        # All three watched together: each one's end is seen when it comes.
        names = {"cut_flash": "cut0", "cut_send": "cut1", "cut_dump": "cut2"}
        times, codes = {}, {}
        limit = max(pulled.values()) + UNPLUG_BOUND_S + OVERRUN_WATCH_S
        while len(codes) < len(names) and time.monotonic() < limit:
            for name, device in names.items():
                if name not in codes and (rc := self.ended(name)) is not None:
                    codes[name], times[name] = rc, time.monotonic() - pulled[device]
            time.sleep(0.02)
        for name, device in names.items():
            times.setdefault(name, time.monotonic() - pulled[device])
            codes.setdefault(name, None)
        report = ", ".join(f"{n.removeprefix('cut_')} {times[n]:.1f} s (exit {codes[n]})" if codes[n] is not None
                           else f"{n.removeprefix('cut_')} still running after {times[n]:.1f} s" for n in names)
        for name in names:
            ran = f"ran {times[name]:.1f} s" if codes[name] is not None else f"still runs {times[name]:.1f} s"
            expect(times[name] <= UNPLUG_BOUND_S,
                   f"{name} {ran} after the unplug, over the {UNPLUG_BOUND_S:.0f} s bound; {report}")
            # ravik-flash: the interface does not answer; ravik-can: the link was lost.
            expect(codes[name] == 1, f"{name} exited {codes[name]} after the unplug, not 1; {report}")
        self.replug()
        return "ended after " + report

    def check_replug(self):
        image, text = hex_image(3)
        rc, out = self.flash(text)
        expect(rc == 0 and "509/509 blocks" in out, f"ravik-flash after the replug: {rc} {out[-800:]}")
        rc, out = self.send(["123#1122"])
        expect(rc == 0, f"ravik-can send after the replug: {rc} {out}")
        flash = self.current_flash
        self.unplug()
        self.replug()
        expect(flash.read_bytes() == JUMP + image[4:], "program memory after the replug is not the image with the jump")
        return "flash (with the bootloader jump) exact, send returned"

    # --- running

    def replug(self):
        if "ftdi" in self.vm.plugged:
            self.unplug()
        _, self.current_flash, self.tty = self.plug()

    def guest_scripts(self):
        return sorted((HERE / "guest.d").glob("*.sh"))

    def run_guest_script(self, script):
        """A test script of guest.d/ (see the README there), run as root in the guest."""
        self.replug()
        scratch = self.dir / f"scratch-{script.stem}"
        scratch.mkdir()
        env = (f"export RAVIK_BUILD={self.build} RAVIK_VM_PORT={self.tty} RAVIK_VM_SCRATCH={scratch}"
               f" RAVIK_VM_SOURCE={HERE.parent.parent} PATH={HERE}/guest/bin:{self.bin}:$PATH; cd {scratch};")
        rc, out = self.guest(f"{env} timeout {GUEST_SCRIPT_LIMIT_S} bash {script}", GUEST_SCRIPT_LIMIT_S + 10)
        for line in out.rstrip().splitlines():
            self.log(f"     | {line}")
        if rc == 77:
            return "skipped"
        expect(rc == 0, f"{script.name} exited {rc}")
        if "ftdi" not in self.vm.plugged:
            self.replug()
        return "passed"

    def run(self, only):
        kernel, initrd, version = vm_image.build(self.build / "vm" / "image")
        self.vm = vm_host.Vm(self.dir, kernel, initrd, self.bin / "ravik-sim")
        self.vm.host_requests = {"replug": self.host_replug, "unplug": self.host_unplug}
        checks = [(n.removeprefix("check_"), getattr(self, n)) for n in
                  ["check_listing", "check_latency_plain_user", "check_exclusive", "check_outside_dialout",
                   "check_udev_rule", "check_flash",
                   "check_can_session", "check_hot_unplug", "check_replug"]]
        checks += [(f"guest.d/{s.name}", lambda s=s: self.run_guest_script(s)) for s in self.guest_scripts()]
        module_checks = self.module_checks()
        if only:
            checks = [c for c in checks if c[0] in only]
            module_checks = [c for c in module_checks if c[0] in only]
        else:  # the benchmarks print figures, not verdicts: only by name
            module_checks = [c for c in module_checks if not c[0].endswith("_bench")]
        if module_checks:
            self.module = self.build_module(version)
            if self.module:
                checks += module_checks
        passed = failed = 0
        started = time.monotonic()
        try:
            boot = self.vm.start()
            self.log(f"vm: kernel {version} booted in {boot:.1f} s")
            self.replug()
            for name, check in checks:
                t = time.monotonic()
                try:
                    detail = check()
                    passed += 1
                    self.log(f"  ok    {name} ({time.monotonic() - t:.1f} s): {detail}")
                except (Failed, vm_host.VmError) as e:
                    failed += 1
                    self.log(f"  FAIL  {name} ({time.monotonic() - t:.1f} s): {e}")
                    if isinstance(e, vm_host.VmError) or not self.healthy():
                        break
        except vm_host.VmError as e:
            failed += 1
            self.log(f"  FAIL  the guest: {e}")
        finally:
            try:  # the kernel's log, for a look afterwards
                self.guest("dmesg >dmesg.log", 20)
            except (OSError, vm_host.VmError):
                pass
            self.vm.stop()
        if failed:
            console = self.dir / "console.log"
            if console.exists():
                self.log("vm: the guest console's end:\n" + "\n".join(
                    console.read_text(errors="replace").splitlines()[-15:]))
        self.log(f"vm: {time.monotonic() - started:.0f} s in all")
        return passed, failed

    def failure(self, message):
        return Failed(message)

    def build_module(self, version):
        """can_ravik.ko for the guest's kernel, or None (said why) when its build files cannot be had."""
        args = [str(HERE.parent.parent / "kernel" / "build.sh"), str(self.build)]
        if self.module_source:
            args += [str(self.module_source), str(self.dir / "module")]
        run = subprocess.run(args, capture_output=True, text=True)
        if run.returncode == 2:
            if os.environ.get("CI") == "true":
                raise SystemExit(f"vm: FAILED: {run.stderr.strip()}, and CI must run can_ravik's checks")
            self.log(f"vm: can_ravik: skipped: {run.stderr.strip()}")
            return None
        if run.returncode != 0:
            raise SystemExit(f"vm: can_ravik did not build:\n{run.stderr[-3000:]}")
        module = Path(run.stdout.strip().splitlines()[-1])
        magic = re.search(rb"vermagic=(\S+)", module.read_bytes())
        if not magic or magic.group(1).decode() != version:
            raise SystemExit(f"vm: can_ravik was built for {magic and magic.group(1)!r}, the guest runs {version}")
        self.log(f"vm: can_ravik built for {version}")
        return module

    def healthy(self):
        """After a failed check: put one fresh interface back, or give up."""
        try:
            for device in list(self.vm.plugged):
                self.vm.unplug(device)
                self.ttys.pop(device, None)
            self.guest("for f in *.pid; do kill $(cat $f); done 2>/dev/null; true")
            self.replug()
            return True
        except (Failed, vm_host.VmError):
            return False

    # vm-host requests from guest scripts
    def host_replug(self, args):
        env = dict(a.split("=", 1) for a in args if "=" in a)
        if "ftdi" in self.vm.plugged:
            self.vm.unplug("ftdi")
        self.flash_serial += 1
        self.current_flash = self.dir / f"flash-{self.flash_serial}.bin"
        self.vm.plug("ftdi", sim_env=env, flash=self.current_flash)
        self.ttys["ftdi"] = self.tty
        return "ok"

    def host_unplug(self, args):
        self.vm.unplug("ftdi")
        self.ttys.pop("ftdi", None)
        return "ok"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--driver", help="folder of the libftd2xx.so to test (default BUILD/serial)")
    parser.add_argument("--only", default="", help="checks to run, by name, comma-separated")
    parser.add_argument("--run-dir", help="folder for the run (default BUILD/vm/run)")
    parser.add_argument("--module", help="folder of the can_ravik sources to test (default kernel/can_ravik)")
    a = parser.parse_args()
    build = Path(a.build).resolve()
    run_dir = Path(a.run_dir).resolve() if a.run_dir else build / "vm" / "run"
    if run_dir.exists():
        shutil.rmtree(run_dir)
    run_dir.mkdir(parents=True)
    suite = Suite(build, Path(a.driver).resolve() if a.driver else build / "serial", run_dir,
                  lambda s: print(s, flush=True), Path(a.module).resolve() if a.module else None)
    passed, failed = suite.run({x for x in a.only.split(",") if x})
    print(f"vm: {passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
