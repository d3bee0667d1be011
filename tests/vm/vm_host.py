"""The host's side of the guest: QEMU under TCG with the interface's FTDI chip
on its xHCI bus, the chip's far end on ravik-sim's pseudo-terminal, a monitor
socket for unplug and replug, a command channel to the guest's agent, and
QEMU's usb_serial_* trace of what the guest's ftdi_sio told the chip."""

import base64
import ctypes
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


class VmError(Exception):
    pass


def _end_with_parent():
    """In a child before exec: end it when the suite's process goes, however that goes."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Sim:
    """ravik-sim serving one interface on a pseudo-terminal."""

    def __init__(self, program, flash=None, env=None, log=None):
        args = [str(program)]
        if flash:
            args += ["--flash", str(flash)]
        if log:
            args += ["--log", str(log)]
        self.flash = flash
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={**os.environ, **(env or {})}, text=True, preexec_fn=_end_with_parent)
        self.pty = self.proc.stdout.readline().strip()
        if not self.pty.startswith("/dev/"):
            raise VmError(f"ravik-sim did not start: {self.proc.stderr.read()}")

    def stop(self):
        """Ends the simulated interface; its flash file is written then."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Trace:
    """QEMU's usb_serial_* events, read from the log file QEMU appends to."""

    LINE = re.compile(r"usb_serial_(\w+) (.*)")

    def __init__(self, path):
        self.path = path

    def mark(self):
        return self.path.stat().st_size if self.path.exists() else 0

    def since(self, mark):
        """The events after a mark, as (name, text) pairs."""
        with open(self.path, "rb") as f:
            f.seek(mark)
            lines = f.read().decode(errors="replace").splitlines()
        out = []
        for line in lines:
            m = self.LINE.search(line)
            if m:
                out.append((m.group(1), m.group(2)))
        return out


class Vm:
    """One boot of the guest. Devices are plugged and unplugged through the
    monitor; each plug gets a fresh simulated interface behind it."""

    def __init__(self, run_dir, kernel, initrd, sim_program, smp=2, memory_mb=1024):
        self.dir = Path(run_dir)
        self.kernel, self.initrd = kernel, initrd
        self.sim_program = sim_program
        self.smp, self.memory_mb = smp, memory_mb
        self.trace = Trace(self.dir / "trace.log")
        self.plugged = {}  # device id -> (chardev id, Sim)
        self.serial = 0
        self.qemu = None
        self.host_requests = {}  # name -> function(args) -> answer, for vm-host in the guest

    # --- start and stop

    def start(self, timeout=60):
        for name in ("agent.sock", "monitor.sock", "trace.log", "console.log"):
            (self.dir / name).unlink(missing_ok=True)
        agent = HERE / "guest" / "agent.sh"
        cmdline = f"console=ttyS0 panic=-1 quiet ravik.run={self.dir} ravik.agent={agent}"
        # Relative socket paths: unix socket names are short, run folders may not be.
        args = [
            os.environ.get("RAVIK_VM_QEMU", "qemu-system-x86_64"), "-accel", "tcg,thread=multi", "-m", str(self.memory_mb),
            "-smp", str(self.smp), "-nodefaults", "-no-user-config", "-display", "none",
            "-no-reboot", "-kernel", str(self.kernel), "-initrd", str(self.initrd),
            "-append", cmdline,
            "-chardev", "file,id=console,path=console.log", "-serial", "chardev:console",
            "-chardev", "socket,id=agent,path=agent.sock,server=on,wait=off",
            "-serial", "chardev:agent",
            "-monitor", "unix:monitor.sock,server=on,wait=off",
            "-fsdev", "local,id=hostfs,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=hostfs,mount_tag=host",
            "-fsdev", f"local,id=runfs,path={self.dir},security_model=none,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=runfs,mount_tag=run",
            "-device", "virtio-rng-pci",
            "-device", "qemu-xhci,id=xhci",
            "-trace", "enable=usb_serial_*", "-D", "trace.log",
        ]
        if "," in str(self.dir):
            raise VmError(f"QEMU splits paths at commas: {self.dir}")
        started = time.monotonic()
        with open(self.dir / "qemu.out", "wb") as out:
            self.qemu = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, preexec_fn=_end_with_parent)
        self.monitor_sock = self._connect("monitor.sock", started + 10)
        self._monitor_read()
        self.agent = self._connect("agent.sock", started + 10)
        self.agent_buf = b""
        self._agent_until(b"@@READY\n", started + timeout)
        self.boot_s = time.monotonic() - started
        return self.boot_s

    def stop(self):
        for dev in list(self.plugged):
            try:
                self._release(dev)
            except (OSError, VmError):  # QEMU is gone already
                self.plugged.pop(dev, (None, None))[1].stop()
        if self.qemu and self.qemu.poll() is None:
            try:
                self.monitor("quit")
            except OSError:
                pass
            try:
                self.qemu.wait(10)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
        for s in ("monitor_sock", "agent"):
            if hasattr(self, s):
                getattr(self, s).close()

    def _connect(self, name, deadline):
        while True:
            if self.qemu.poll() is not None:
                raise VmError(f"QEMU ended: {(self.dir / 'qemu.out').read_text(errors='replace')}")
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(str(self.dir / name))
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise VmError(f"QEMU's {name} did not appear")
                time.sleep(0.05)

    # --- monitor

    def _monitor_read(self):
        buf = b""
        self.monitor_sock.settimeout(30)
        while not buf.endswith(b"(qemu) "):
            chunk = self.monitor_sock.recv(4096)
            if not chunk:
                raise VmError("the monitor closed")
            buf += chunk
        return buf.decode(errors="replace")

    def monitor(self, command):
        self.monitor_sock.sendall(command.encode() + b"\n")
        if command == "quit":
            return ""
        text = self._monitor_read()
        # The echo of the command comes first, the prompt last.
        return "\n".join(text.replace("\r", "").split("\n")[1:-1])

    # --- the interfaces

    def plug(self, device="ftdi", sim_env=None, flash=None, props=None, log=None):
        """Plugs an FTDI chip with a fresh simulated interface behind it;
        props are the chip's own QEMU properties (serial=...); the
        simulator's frames go into the file log, when given."""
        sim = Sim(self.sim_program, flash=flash, env=sim_env, log=log)
        self.serial += 1
        chardev = f"sim{self.serial}"
        for command in (f"chardev-add serial,id={chardev},path={sim.pty}",
                        f"device_add usb-serial,id={device},bus=xhci.0,chardev={chardev}"
                        + "".join(f",{k}={v}" for k, v in (props or {}).items())):
            answer = self.monitor(command)
            if answer.strip():
                sim.stop()
                raise VmError(f"monitor: {command}: {answer.strip()}")
        self.plugged[device] = (chardev, sim)
        return sim

    def unplug(self, device="ftdi", stop_sim=True):
        """Pulls the chip out; returns when it had gone from the bus (time.monotonic)."""
        answer = self.monitor(f"device_del {device}")
        if answer.strip():
            raise VmError(f"monitor: device_del {device}: {answer.strip()}")
        deadline = time.monotonic() + 20
        while True:
            asked = time.monotonic()  # gone by the answer to this question, if not before
            if f"ID: {device}" not in self.monitor("info usb"):
                break
            if asked > deadline:
                raise VmError(f"{device} stays plugged")
            time.sleep(0.02)
        self._release(device, stop_sim)
        return asked

    def _release(self, device, stop_sim=True):
        chardev, sim = self.plugged.pop(device)
        if "ID: " + device in self.monitor("info usb"):
            self.monitor(f"device_del {device}")
            time.sleep(0.5)
        self.monitor(f"chardev-remove {chardev}")
        if stop_sim:
            sim.stop()

    # --- commands in the guest

    def _agent_until(self, marker, deadline):
        while marker not in self.agent_buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise VmError(f"the guest did not answer in time; so far: {self.agent_buf[-2000:]!r}")
            self.agent.settimeout(left)
            try:
                chunk = self.agent.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise VmError("the guest's channel closed")
            self.agent_buf += chunk
            self._serve_host_requests()
        head, _, self.agent_buf = self.agent_buf.partition(marker)
        return head

    def _serve_host_requests(self):
        # "@@HOST name args\n" from vm-host in the guest; answered with one line.
        while True:
            m = re.search(rb"@@HOST ([^\n]*)\n", self.agent_buf)
            if not m:
                return
            self.agent_buf = self.agent_buf[:m.start()] + self.agent_buf[m.end():]
            name, *args = m.group(1).decode().split()
            try:
                handler = self.host_requests[name]
                answer = handler(args) or "ok"
            except Exception as e:  # the guest script hears of it and fails
                answer = f"error {e}"
            self.agent.sendall(answer.encode() + b"\n")

    def run(self, command, timeout=120):
        """Runs a bash command in the guest; returns (status, output)."""
        self.agent.sendall(base64.b64encode(command.encode()) + b"\n")
        deadline = time.monotonic() + timeout
        out = b""
        while True:
            out += self._agent_until(b"@@DONE ", deadline)
            tail = self._agent_until(b"\n", deadline)
            if tail.isdigit():
                return int(tail), out.decode(errors="replace")
            out += b"@@DONE " + tail + b"\n"  # the command's own text
