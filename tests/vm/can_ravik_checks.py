"""can_ravik, the kernel's CAN device for the interface, on the guest's real
kernel: the module built against the headers of the kernel the guest boots,
`ravik-can attach` handing it the interface's tty, iproute2 and can-utils
(from the host's files) driving it, ravik-sim at the far end writing every
frame it gets and answers into a log.

Mixed into the suite's class (vm_suite.Suite), whose helpers it uses."""

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent

# The bit-timing table the library's own tests hold (tests/can/codec_test.cpp,
# from the interface's documentation): every rate but the last is made
# within 1 %; 10000 is refused, the nearest made being 12500.
BIT_RATES = [1000000, 500000, 250000, 125000, 95238, 33333]
REFUSED_RATE, REFUSED_NEAREST = 10000, 12500

CANGEN_FRAMES = 10000
RECEIVE_S = float(os.environ.get("RAVIK_VM_RECEIVE_S", "60"))
TRAFFIC_RATE = 2900     # records a second: the wire's ceiling is 2941
UNPLUG_GONE_S = 0.5     # the device is gone this soon after the unplug
LOAD_CYCLES = int(os.environ.get("RAVIK_VM_LOAD_CYCLES", "50"))
GIVE_UP_S = 30          # ten repeats 2 s apart, and some room
KEEP_ALIVE_S = 30       # quiet seconds before the keep-alive

KERNEL_TROUBLE = re.compile(r"WARNING:|BUG:|Oops|refcount_t|unregister_netdevice: waiting|"
                            r"echo_skb \d+ is occupied|general protection|Call Trace", re.I)


def unescape(raw):
    """The body of one logged frame: delimiters off, escapes undone."""
    body, escape = bytearray(), False
    for b in raw[1:-1]:
        if not escape and b == 0xAE:
            escape = True
            continue
        escape = False
        body.append(b)
    return bytes(body)


def frame_log(path):
    """The far end's log: (who, wire bytes, body) in the order they happened."""
    out = []
    for line in Path(path).read_text().splitlines():
        who, *hexes = line.split()
        raw = bytes(int(h, 16) for h in hexes)
        out.append((who, raw, unescape(raw)))
    return out


def flight_problems(events):
    """Commands sent while another was in flight (its repeats excepted)."""
    problems, in_flight = [], None  # (type, wire bytes) awaiting its answer
    for who, raw, body in events:
        if not body:
            continue
        if who == "host":
            if in_flight and raw != in_flight[1]:
                problems.append(f"{raw.hex(' ')} written while {in_flight[1].hex(' ')} was in flight")
            in_flight = (body[0], raw)
        elif in_flight and body[0] == in_flight[0]:
            in_flight = None
    return problems


def set_br_frames(build, rates, folder):
    """The frames RAVDLL's Set_BR writes for each rate, through the simulated
    driver's log (the library of this build, on the host)."""
    log = Path(folder) / "set_br.log"
    script = (
        "import ctypes, sys, time\n"
        "lib = ctypes.CDLL(sys.argv[1])\n"
        "lib.Set_BR.restype = ctypes.c_uint8\n"
        "lib.Construct_Commdev()\n"
        "lib.Start_Commdev(0)\n"
        "ok = all(lib.Set_BR(int(r)) for r in sys.argv[2:])\n"
        "time.sleep(2.5 + 0.05 * len(sys.argv))\n"
        "lib.Stop_Commdev()\n"
        "sys.exit(0 if ok else 1)\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("RAVIK_SIM_")}
    env.update(LD_LIBRARY_PATH=str(Path(build) / "sim"), RAVIK_SIM_LOG=str(log), RAVIK_SIM_BAUD="0",
               TMPDIR=str(folder))
    run = subprocess.run([sys.executable, "-c", script, str(Path(build) / "lib" / "libRAVDLL.so"),
                          *map(str, rates)], env=env, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise RuntimeError(f"Set_BR on the simulated interface failed: {run.stderr[-500:]}")
    frames = []
    for line in log.read_text().splitlines():
        m = re.match(r"FT_Write \d+ ((?:[0-9A-F]{2} ?)+)= 0", line)
        if m:
            raw = bytes.fromhex(m.group(1))
            if unescape(raw)[:1] == b"\x06":
                frames.append(raw)
    return frames


class Module_checks:
    """The can_ravik checks; `self.module` is the built module (None: not built)."""

    module = None
    attached = None  # the attach program's name while one runs

    # --- helpers

    def module_loaded(self):
        rc, _ = self.guest(f"[ -d /sys/module/can_ravik ] || insmod {self.module}")
        if rc != 0:
            raise self.failure(f"insmod {self.module} failed: {self.guest('dmesg | tail -n 5')[1]}")

    def fresh(self, env=None):
        """A fresh interface with a frame log; returns (tty, log)."""
        if "ftdi" in self.vm.plugged:
            self.unplug()
        log = self.dir / f"frames-{self.flash_serial + 1}.log"
        _, self.current_flash, self.tty = self.plug(sim_env=env, log=log)
        return self.tty, log

    def attach(self, tty, name="attach", up=True, link_options="", traffic=None):
        """ravik-can attach on tty; returns the device's name once it is up (or just attached)."""
        self.module_loaded()
        self.program(name, f"{self.bin}/ravik-can attach {tty}")
        self.wait_output(name, r"(?m)^\S+$", 20)
        dev = (self.dir / f"{name}.out").read_text().split()[0]
        self.attached = name
        if up:
            self.ip(f"link set {dev} type can bitrate 500000 {link_options}")
            self.ip(f"link set {dev} up")
        return dev

    def detach(self, name="attach"):
        self.guest(f"kill -TERM $(cat {name}.pid)")
        rc, out = self.wait_program(name, 20)
        self.attached = None
        if rc != 0:
            raise self.failure(f"ravik-can attach ended with {rc} at SIGTERM: {out}")

    def ip(self, args, expect_ok=True):
        rc, out = self.guest(f"ip {args}")
        if expect_ok and rc != 0:
            raise self.failure(f"ip {args}: {out.strip()}")
        return rc, out

    def link(self, dev):
        rc, out = self.guest(f"ip -j -s -d link show {dev}")
        if rc != 0:
            raise self.failure(f"ip link show {dev}: {out.strip()}")
        return json.loads(out)[0]

    def dmesg_since(self, mark):
        """Kernel messages after a mark (a line count)."""
        _, out = self.guest("dmesg --color=never")
        return out.splitlines()[mark:]

    def dmesg_mark(self):
        _, out = self.guest("dmesg --color=never | wc -l")
        return int(out.strip() or 0)

    def check(self, condition, message):
        if not condition:
            raise self.failure(message)

    def end_module_check(self):
        if self.attached:
            self.guest(f"kill -TERM $(cat {self.attached}.pid) 2>/dev/null")
            self.wait_program(self.attached, 20)
            self.attached = None

    # --- the checks

    def check_can_ravik_bit_timing(self):
        tty, log = self.fresh()
        dev = self.attach(tty, up=False)
        shown = []
        for rate in BIT_RATES:
            self.ip(f"link set {dev} type can bitrate {rate}")
            self.ip(f"link set {dev} up")
            shown.append(self.link(dev)["linkinfo"]["info_data"]["bittiming"]["bitrate"])
            self.ip(f"link set {dev} down")
        mark = self.dmesg_mark()
        rc, out = self.ip(f"link set {dev} type can bitrate {REFUSED_RATE}", expect_ok=False)
        said = "\n".join(self.dmesg_since(mark))
        self.detach()
        sent = [raw for who, raw, body in frame_log(log) if who == "host" and body[:1] == b"\x06"]
        library = set_br_frames(self.build, BIT_RATES, self.dir)
        self.check(shown == BIT_RATES, f"ip shows the bit rates {shown}")
        self.check(sent == library, "the module sent " + ", ".join(r.hex(" ") for r in sent) +
                   "; Set_BR sends " + ", ".join(r.hex(" ") for r in library))
        self.check(rc != 0 and "Invalid argument" in out, f"bitrate {REFUSED_RATE} gave {rc}: {out.strip()}")
        self.check(f"the nearest the interface makes is {REFUSED_NEAREST} bit/s" in said,
                   f"the kernel's message for {REFUSED_RATE}: {said.strip()[-300:]}")
        return (f"{len(BIT_RATES)} rates sent as Set_BR sends them ({library[1].hex(' ')} for 500000);"
                f" {REFUSED_RATE} refused (EINVAL, nearest {REFUSED_NEAREST})")

    def check_can_ravik_wrong_firmware(self):
        tty, log = self.fresh({"RAVIK_SIM_FAULT": "version=0104"})
        dev = self.attach(tty, up=False)
        self.ip(f"link set {dev} type can bitrate 500000")
        mark = self.dmesg_mark()
        rc, out = self.ip(f"link set {dev} up", expect_ok=False)
        said = "\n".join(self.dmesg_since(mark))
        state = self.link(dev)
        self.detach()
        self.check(rc != 0 and "Protocol error" in out, f"ip link set up on the wrong firmware: {rc} {out.strip()}")
        self.check("firmware is version 1.04, this driver needs 1.05" in said, f"the kernel's message: {said[-300:]}")
        self.check("UP" not in state["flags"], f"{dev} is up: {state['flags']}")
        writes = [raw for who, raw, _ in frame_log(log) if who == "host"]
        self.check(writes == [bytes([0xAC, 0, 0xAD])], f"written to the wrong firmware: {[w.hex(' ') for w in writes]}")
        return "up refused (EPROTO) with \"firmware is version 1.04, this driver needs 1.05\"; nothing sent after the connect"

    def check_can_ravik_cangen(self):
        tty, log = self.fresh({"RAVIK_SIM_LOOPBACK": "0"})
        dev = self.attach(tty)
        rc, out = self.guest(f"start=$(date +%s.%N); cangen {dev} -g 0 -n {CANGEN_FRAMES} -I i -L 8 -D i;"
                             " rc=$?; end=$(date +%s.%N); echo \"cangen $rc $start $end\"", 300)
        m = re.search(r"cangen (\d+) ([\d.]+) ([\d.]+)", out)
        self.check(m and m.group(1) == "0", f"cangen: {out.strip()[-300:]}")
        # The last acknowledgement counts the last frame.
        deadline = time.monotonic() + 10
        while (stats := self.link(dev)["stats64"]["tx"])["packets"] < CANGEN_FRAMES and time.monotonic() < deadline:
            time.sleep(0.1)
        self.detach()
        elapsed = float(m.group(3)) - float(m.group(2))
        events = frame_log(log)
        sent = [body for who, _, body in events if who == "host" and body[:1] == b"\x02"]
        problems = flight_problems(events)
        counters = [int.from_bytes(b[5:13], "little") for b in sent]
        ids = [int.from_bytes(b[1:5], "little") for b in sent]
        out_of_order = sum(1 for a, b in zip(counters, counters[1:]) if b != a + 1)
        id_jumps = sum(1 for a, b in zip(ids, ids[1:]) if b != (a + 1) & 0x7FF)
        self.check(not problems, f"{len(problems)} commands written while another was in flight: {problems[:3]}")
        self.check(len(sent) == CANGEN_FRAMES, f"the far end got {len(sent)} frames of {CANGEN_FRAMES}")
        self.check(out_of_order == 0 and id_jumps == 0,
                   f"{out_of_order} frames out of order, {id_jumps} identifier jumps")
        self.check(stats["packets"] == CANGEN_FRAMES and stats["dropped"] == 0 and stats["errors"] == 0,
                   f"ip -s: TX {stats}")
        rate = CANGEN_FRAMES / elapsed
        return (f"{CANGEN_FRAMES} frames in order, never two in flight; TX {stats['packets']}, dropped 0;"
                f" {rate:.0f} frames/s on the unpaced wire")

    def check_can_ravik_receive(self):
        # Meanwhile a second, idle interface: its keep-alive after 30 quiet seconds.
        idle_log = self.dir / "frames-idle.log"
        _, _, idle_tty = self.plug("idle", log=idle_log)
        idle_dev = self.attach(idle_tty, name="attach_idle")
        idle_up = time.monotonic()
        tty, _ = self.fresh({"RAVIK_SIM_TRAFFIC": str(TRAFFIC_RATE)})
        dev = self.attach(tty, up=False)
        self.ip(f"link set {dev} type can bitrate 500000")
        self.program("rx_dump", f"candump -L -r 16777216 any")
        time.sleep(0.5)  # candump's socket is bound
        self.ip(f"link set {dev} up")
        time.sleep(max(0.0, idle_up + KEEP_ALIVE_S - 3 - time.monotonic()))
        early = [raw for who, raw, _ in frame_log(idle_log) if who == "host"][2:]
        time.sleep(max(0.0, idle_up + RECEIVE_S - time.monotonic()))
        self.ip(f"link set {dev} down")
        stats = self.link(dev)["stats64"]["rx"]
        self.guest("kill -INT $(cat rx_dump.pid)")
        self.wait_program("rx_dump", 20)
        self.detach()
        self.detach("attach_idle")
        idle = frame_log(idle_log)
        self.unplug("idle")
        writes = [raw for who, raw, _ in idle if who == "host"]
        answers = [raw for who, raw, _ in idle if who == "device"]
        keep_alives = writes[2:]  # after the connect and the bit rate
        self.check(not early, f"{idle_dev} wrote {[w.hex(' ') for w in early]} before 27 quiet seconds")
        self.check(keep_alives and all(w == bytes([0xAC, 3, 0xAD]) for w in keep_alives) and
                   answers.count(bytes([0xAC, 3, 0xAD])) == len(keep_alives),
                   f"the idle interface got {[w.hex(' ') for w in writes]}, answered {[a.hex(' ') for a in answers]}")
        # Record k: identifier 0x100 + (k & 0xFF), 8 bytes: k and ~k, least significant first.
        count, bad, first_bad = 0, 0, None
        with open(self.dir / "rx_dump.out", errors="replace") as f:
            for line in f:
                fields = line.split()
                frame = fields[2] if len(fields) >= 3 else ""
                ident, _, data = frame.partition("#")
                k = count
                expect = f"{0x100 + (k & 0xFF):03X}#{k.to_bytes(4, 'little').hex().upper()}" \
                         f"{(~k & 0xFFFFFFFF).to_bytes(4, 'little').hex().upper()}"
                if frame != expect:
                    bad += 1
                    first_bad = first_bad or f"{line.strip()} (record {k}: {expect})"
                count += 1
        (self.dir / "rx_dump.out").unlink()
        expected = TRAFFIC_RATE * RECEIVE_S
        self.check(bad == 0, f"{bad} of {count} records not as sent (first: {first_bad})")
        self.check(count == stats["packets"], f"candump saw {count} frames, ip -s says RX {stats['packets']}")
        self.check(stats["dropped"] == 0 and stats["errors"] == 0 and stats["over_errors"] == 0,
                   f"ip -s: RX {stats}")
        self.check(count >= 0.9 * expected, f"{count} records in {RECEIVE_S:.0f} s, {expected:.0f} sent")
        return (f"{count} records in {RECEIVE_S:.0f} s ({count / RECEIVE_S:.0f}/s), every one in order, field by"
                f" field; RX dropped 0; an idle interface beside it got {len(keep_alives)} keep-alive(s) AC 03 AD,"
                " none in its first 27 s")

    def check_can_ravik_echo(self):
        tty, log = self.fresh()  # the interface returns what it sends, as RAVDLL's tests have it
        dev = self.attach(tty, link_options="restart-ms 200")
        self.program("echo_dump", f"candump -x -e {dev},0:0,#FFFFFFFF")
        time.sleep(0.5)
        rc, out = self.guest(f"cansend {dev} 123#1122 && cansend {dev} 12345678#R && cansend {dev} 7FF#R3")
        self.check(rc == 0, f"cansend: {out.strip()}")
        time.sleep(0.5)
        # A silent interface: the frame is never acknowledged, so never echoed.
        sim = self.vm.plugged["ftdi"][1]
        sim.proc.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            rc, out = self.guest(f"cansend {dev} 456#AB")
            self.check(rc == 0, f"cansend to the silent interface: {out.strip()}")
            deadline = stopped + GIVE_UP_S
            while "ERRORFRAME" not in (self.dir / "echo_dump.out").read_text(errors="replace"):
                self.check(time.monotonic() < deadline, f"no error frame {GIVE_UP_S} s after the interface fell silent")
                time.sleep(0.2)
            gave_up = time.monotonic() - stopped
            lost = self.link(dev)
        finally:
            sim.proc.send_signal(signal.SIGCONT)
        # restart-ms connects again once the interface answers.
        deadline = time.monotonic() + 15
        while "NO-CARRIER" in (back := self.link(dev))["flags"] or back["linkinfo"]["info_data"]["state"] != "ERROR-ACTIVE":
            self.check(time.monotonic() < deadline, f"no carrier 15 s after the interface answers again: {back['flags']}")
            time.sleep(0.2)
        rc, out = self.guest(f"cansend {dev} 321#33")
        time.sleep(1)
        self.guest("kill -INT $(cat echo_dump.pid)")
        _, dump = self.wait_program("echo_dump", 10)
        self.detach()
        lines = [re.sub(r"\s+", " ", line.strip()) for line in dump.splitlines() if dev in line]
        tx = [line.split(" ", 4)[-1] for line in lines if " TX " in line]
        rx = [line for line in lines if " RX " in line and "ERRORFRAME" not in line]
        self.check(tx == ["123 [2] 11 22", "12345678 [0] remote request", "7FF [3] remote request", "321 [1] 33"],
                   f"echoed: {tx}")
        self.check(not rx, f"returns of sent frames reached the sockets: {rx}")
        self.check("NO-CARRIER" in lost["flags"] and lost["linkinfo"]["info_data"]["state"] == "BUS-OFF",
                   f"after the repeats: flags {lost['flags']}, state {lost['linkinfo']['info_data']['state']}")
        self.check(lost["stats64"]["tx"]["errors"] == 1, f"TX after the repeats: {lost['stats64']['tx']}")
        events = frame_log(log)
        # The echo of a frame comes after its acknowledgement: nothing of 456 was echoed, and it was repeated.
        repeats = sum(1 for who, _, body in events if who == "host" and body[:1] == b"\x02" and body[1:3] == b"\x56\x04")
        self.check(repeats == 11, f"456#AB was written {repeats} times, not 11")
        return (f"4 frames echoed once each, after their acknowledgement; a silent interface: 11 writes, no echo,"
                f" error frame and carrier off after {gave_up:.1f} s, back with restart-ms")

    def check_can_ravik_unplug(self):
        tty, _ = self.fresh({"RAVIK_SIM_TRAFFIC": "1000"})
        dev = self.attach(tty)
        time.sleep(1)
        mark = self.dmesg_mark()
        self.vm.unplug("ftdi")
        self.ttys.pop("ftdi", None)
        rc, out = self.wait_program("attach", 10)
        self.attached = None
        gone, _ = self.guest(f"ip link show {dev}")
        said = self.dmesg_since(mark)

        def when(pattern):
            for line in said:
                m = re.match(r"\[\s*([\d.]+)\]", line)
                if m and re.search(pattern, line):
                    return float(m.group(1))
            return None

        pulled, off = when(r"USB disconnect"), when(rf"{dev}: can_ravik off|can_ravik off")
        self.check(rc == 1 and "unplugged" in out, f"ravik-can attach after the unplug: {rc} {out.strip()}")
        self.check(gone != 0, f"{dev} is still there after the unplug")
        self.check(pulled is not None and off is not None, "the kernel's log: " + " | ".join(said[-8:]))
        self.check(off - pulled <= UNPLUG_GONE_S, f"{dev} went {off - pulled:.2f} s after the USB disconnect")
        # Plugged again: attached again (into the background), frames go;
        # the next unplug ends the background attach.
        tty, _ = self.fresh()
        self.module_loaded()
        rc, out = self.guest(f"{self.bin}/ravik-can attach --daemon {tty}", 20)
        self.check(rc == 0 and out.split(), f"ravik-can attach --daemon: {rc} {out.strip()}")
        dev2 = out.split()[0]
        self.ip(f"link set {dev2} type can bitrate 500000")
        self.ip(f"link set {dev2} up")
        rc, out = self.guest(f"candump -x -n 1 -T 5000 {dev2} & sleep 0.5; cansend {dev2} 5A5#01; wait")
        self.check(rc == 0 and "TX" in out and "5A5" in out, f"after the replug: {out.strip()}")
        self.unplug()
        rc, out = self.guest("for i in $(seq 100); do pgrep -f 'ravik-can attach --daemon' >/dev/null || exit 0;"
                             " sleep 0.05; done; exit 1")
        self.check(rc == 0, "the background attach still runs after the unplug")
        return (f"{dev} gone {off - pulled:.2f} s after the USB disconnect, attach exited 1; replugged, attached"
                f" in the background, {dev2} sends; the unplug ends that attach too")

    def check_can_ravik_load_cycles(self):
        tty, _ = self.fresh({"RAVIK_SIM_TRAFFIC": "2000"})
        mark = self.dmesg_mark()
        self.guest("[ -d /sys/module/can_ravik ] && rmmod can_ravik; true")
        script = f"""
set -u
for i in $(seq {LOAD_CYCLES}); do
  insmod {self.module} || {{ echo "insmod failed at $i"; exit 1; }}
  rm -f cycle.out
  {self.bin}/ravik-can attach {tty} >cycle.out 2>&1 & pid=$!
  for j in $(seq 200); do [ -s cycle.out ] && break; sleep 0.02; done
  dev=$(head -n 1 cycle.out)
  ip link set "$dev" type can bitrate 500000 && ip link set "$dev" up || {{ echo "up failed at $i: $(cat cycle.out)"; exit 1; }}
  cangen "$dev" -g 0 -n 20 -p 100
  for j in $(seq 250); do [ "$(cat /sys/class/net/$dev/statistics/tx_packets)" = 20 ] && break; sleep 0.02; done
  [ "$(cat /sys/class/net/$dev/statistics/tx_packets)" = 20 ] || {{ echo "cycle $i: TX $(cat /sys/class/net/$dev/statistics/tx_packets) of 20"; exit 1; }}
  [ "$(cat /sys/class/net/$dev/statistics/rx_packets)" != 0 ] || {{ echo "cycle $i: nothing received"; exit 1; }}
  ip link set "$dev" down
  ip link set "$dev" up
  for j in $(seq 250); do [ "$(cat /sys/class/net/$dev/carrier)" = 1 ] && break; sleep 0.02; done
  [ "$(cat /sys/class/net/$dev/carrier)" = 1 ] || {{ echo "cycle $i: no carrier after the second up"; exit 1; }}
  cangen "$dev" -g 1 -n 5 -p 100 &
  sleep 0.$((RANDOM % 3))
  kill -TERM $pid; wait $pid || {{ echo "attach ended with $? at $i: $(cat cycle.out)"; exit 1; }}
  wait
  rmmod can_ravik || {{ echo "rmmod failed at $i"; exit 1; }}
done
echo cycles done
"""
        (self.dir / "cycles.sh").write_text(script)
        started = time.monotonic()
        rc, out = self.guest("bash cycles.sh", 400)
        took = time.monotonic() - started
        said = self.dmesg_since(mark)
        trouble = [line for line in said if KERNEL_TROUBLE.search(line)]
        _, links = self.guest("ip -o link show type can")
        self.check(rc == 0 and "cycles done" in out, f"the cycles: {out.strip()[-500:]}")
        self.check(not trouble, "the kernel's log: " + " | ".join(trouble[:6]))
        self.check(not links.strip(), f"CAN devices left: {links.strip()}")
        ons = sum(1 for line in said if "can_ravik on" in line)
        offs = sum(1 for line in said if "can_ravik off" in line)
        self.check(ons == offs == LOAD_CYCLES, f"{ons} attached, {offs} detached of {LOAD_CYCLES}")
        self.module_loaded()
        return f"{LOAD_CYCLES} loads, attaches under traffic, detaches and unloads in {took:.0f} s; dmesg clean"

    # --- the benchmarks (figures, no verdicts): tests/vm/run.sh BUILD --only can_ravik_bench

    def cpu_ticks(self):
        """Every task's user and system time in the guest, in clock ticks, and the frames counted so far."""
        rc, out = self.guest("cat /proc/[0-9]*/task/[0-9]*/stat 2>/dev/null | sed 's/^.*) //' |"
                             " awk '{ s += $12 + $13 } END { print s }'; getconf CLK_TCK")
        ticks, hz = out.split()[:2]
        return int(ticks), int(hz)

    def receive_cpu(self, counter, seconds):
        """CPU of the whole guest per frame counted by the sysfs file `counter`, at saturation."""
        time.sleep(1.5)  # the flow is steady
        ticks0, hz = self.cpu_ticks()
        _, frames0 = self.guest(f"cat {counter}; date +%s.%N")
        time.sleep(seconds)
        ticks1, _ = self.cpu_ticks()
        _, frames1 = self.guest(f"cat {counter}; date +%s.%N")
        frames = int(frames1.split()[0]) - int(frames0.split()[0])
        elapsed = float(frames1.split()[1]) - float(frames0.split()[1])
        return (ticks1 - ticks0) / hz / max(frames, 1), frames / elapsed

    def check_can_ravik_bench(self):
        seconds = float(os.environ.get("RAVIK_VM_BENCH_S", "8"))
        paced = {"RAVIK_SIM_BAUD": "500000"}
        saturated = dict(paced, RAVIK_SIM_TRAFFIC=str(TRAFFIC_RATE))
        # Receiving at the wire's saturation into one candump: the module on
        # one interface, the gateway into a vcan on another, measured in turns
        # (the other's simulator stopped meanwhile), the median of three each.
        tty, _ = self.fresh(saturated)
        dev = self.attach(tty)
        module_sim = self.vm.plugged["ftdi"][1]
        _, _, gateway_tty = self.plug("bench", sim_env=saturated)
        gateway_sim = self.vm.plugged["bench"][1]
        self.ip("link add dev vcanb type vcan")
        module, gateway = [], []
        try:
            self.ip("link set vcanb up")
            self.program("bench_gateway", f"{self.bin}/ravik-can gateway --bitrate 500000 vcanb", ports=gateway_tty)
            self.program("bench_dump", "candump any >/dev/null")
            time.sleep(3)  # both links up
            for _ in range(3):
                for sim, other, counter, figures in (
                        (module_sim, gateway_sim, f"/sys/class/net/{dev}/statistics/rx_packets", module),
                        (gateway_sim, module_sim, "/sys/class/net/vcanb/statistics/tx_packets", gateway)):
                    other.proc.send_signal(signal.SIGSTOP)
                    try:
                        figures.append(self.receive_cpu(counter, seconds))
                    finally:
                        other.proc.send_signal(signal.SIGCONT)
            self.guest("kill -INT $(cat bench_dump.pid) $(cat bench_gateway.pid)")
            self.wait_program("bench_dump", 10)
            self.wait_program("bench_gateway", 20)
        finally:
            self.ip("link del dev vcanb", expect_ok=False)
        self.detach()
        self.unplug("bench")
        module_cpu, module_rate = sorted(module)[1]
        gateway_cpu, gateway_rate = sorted(gateway)[1]
        # Sending as fast as one frame in flight allows, on the paced wire:
        # through the module, then through the gateway on the same path.
        count = 5000
        cangen = f"cangen {{}} -g 0 -n {count} -I 123 -L 8 -D 1122334455667788"
        tty, _ = self.fresh(dict(paced, RAVIK_SIM_LOOPBACK="0"))
        dev = self.attach(tty)
        rate = self.send_rate(cangen.format(dev), f"/sys/class/net/{dev}/statistics/tx_packets", count)
        self.detach()
        tty, log = self.fresh(dict(paced, RAVIK_SIM_LOOPBACK="0"))
        self.ip("link add dev vcanb type vcan")
        try:
            self.ip("link set vcanb up")
            self.program("bench_gateway", f"{self.bin}/ravik-can gateway --no-loopback --bitrate 500000 vcanb",
                         ports=tty)
            self.wait_output("bench_gateway", r"vcanb", 20)
            time.sleep(3)  # the link is up
            gateway_send = self.send_rate(cangen.format("vcanb"), None, count, log)
            self.guest("kill -INT $(cat bench_gateway.pid)")
            self.wait_program("bench_gateway", 20)
        finally:
            self.ip("link del dev vcanb", expect_ok=False)
        # AC 02, the identifier and 8 bytes, AD out; AC 02 AD back: 18 bytes of 10 bits.
        ceiling = 500000 / 10 / 18
        return (f"received at saturation, CPU of the whole guest per frame (median of 3): can_ravik {module_cpu * 1e6:.0f} µs"
                f" ({module_rate:.0f} frames/s), ravik-can gateway into a vcan {gateway_cpu * 1e6:.0f} µs"
                f" ({gateway_rate:.0f} frames/s), ratio {module_cpu / gateway_cpu:.2f} (expected well below 1);"
                f" cangen -g 0 on the paced wire: through can_ravik {rate:.0f} frames/s, {rate / ceiling:.0%} of"
                f" the one-in-flight ceiling {ceiling:.0f}/s (target 95 %); through the gateway"
                f" {gateway_send:.0f} frames/s ({gateway_send / ceiling:.0%})")

    def send_rate(self, command, counter, count, log=None):
        """Frames a second from the start of the command until the far end
        acknowledged the last one (counted by the sysfs counter, or seen in the far end's log)."""
        rc, out = self.guest(f"start=$(date +%s.%N); {command}; echo \"$start\"", 300)
        start = float(out.split()[-1])
        deadline = time.monotonic() + 30
        while True:
            if counter:
                done = int(self.guest(f"cat {counter}")[1]) >= count
            else:
                done = sum(1 for who, _, body in frame_log(log) if who == "host" and body[:1] == b"\x02") >= count
            if done:
                break
            self.check(time.monotonic() < deadline, f"not all {count} frames went out: {out.strip()[-200:]}")
            time.sleep(0.05)
        _, end = self.guest("date +%s.%N")
        return count / (float(end) - start)

    def module_checks(self):
        names = ["bit_timing", "wrong_firmware", "cangen", "echo", "unplug", "receive", "load_cycles"]
        checks = [(f"can_ravik_{n}", self.module_check(getattr(self, f"check_can_ravik_{n}"))) for n in names]
        # Only when asked for by name (--only can_ravik_bench).
        return checks + [("can_ravik_bench", self.module_check(self.check_can_ravik_bench))]

    def module_check(self, check):
        def run():
            try:
                return check()
            finally:
                try:
                    self.end_module_check()
                except Exception:  # the check's own failure says more
                    pass
        return run
