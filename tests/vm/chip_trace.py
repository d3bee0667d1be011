"""What ftdi_sio told the chip, from QEMU's usb_serial_* trace events, and the
rules the serial driver's requests must follow."""

import re

# FTDI vendor requests (host to device), as QEMU reports them: 0x40 << 8 | request.
Requests = {0x4000: "open", 0x4001: "modem", 0x4006: "event_char", 0x4009: "latency"}
DTR, RTS = 0x01, 0x02
DTR_MASK, RTS_MASK = 0x100, 0x200

Level = {True: "set", False: "cleared"}

CONTROL = re.compile(r"got control 0x([0-9a-f]+), value 0x([0-9a-f]+)")
BAUD = re.compile(r"baud rate (\d+)")
DATA = re.compile(r"parity (\w), data bits (\d+), stop bits (\d+)")


def requests(events):
    """The chip requests among trace events: (kind, value) in order. "open" is
    the port reset ftdi_sio sends at every open; "baud" is the rate and "data"
    the frame format ("8N1") as QEMU's chip understood them."""
    out = []
    for name, text in events:
        if name == "set_baud" and (m := BAUD.search(text)):
            out.append(("baud", int(m.group(1))))
        if name == "set_data" and (m := DATA.search(text)):
            out.append(("data", m.group(2) + m.group(1) + m.group(3)))
        if name != "handle_control":
            continue
        m = CONTROL.search(text)
        kind = Requests.get(int(m.group(1), 16)) if m else None
        if kind:
            out.append((kind, int(m.group(2), 16)))
    return out


def line_problems(reqs, expected_levels):
    """Checks the modem-control requests of one program run.

    - Each open: the kernel raises both lines in one request (0x303).
    - Every other change is the driver's: DTR, then at once RTS to the same level.
    - The kernel never drops both lines at a close (0x300): HUPCL is off.
    - After a reopen the driver puts back the level the lines had before it.
    - The levels the driver switched to, in order, are `expected_levels`
      (True set, False cleared), repeats at reopens not counted; the last is
      the resting state.
    Returns a list of problems, empty when all hold."""
    problems = []
    levels = []  # the driver's switches
    level = None  # the level the driver last set
    restore_due = None  # level owed after a reopen
    pending_dtr = None
    just_opened = False  # no modem request since the last open
    for kind, v in reqs:
        if kind == "open":
            just_opened = True
            continue
        if kind != "modem":
            continue
        first_after_open, just_opened = just_opened, False
        if v == (DTR_MASK | RTS_MASK):
            problems.append("both lines dropped in one request: HUPCL at a close")
            continue
        if v == (DTR_MASK | RTS_MASK | DTR | RTS):
            if not first_after_open:
                problems.append("both lines raised in one request outside an open")
            if level is not None:
                restore_due = level
            continue
        mask = v & (DTR_MASK | RTS_MASK)
        if v & ~(DTR_MASK | RTS_MASK | DTR | RTS) or mask not in (DTR_MASK, RTS_MASK):
            problems.append(f"modem request 0x{v:x} is not one line's switch")
            continue
        on = bool(v & (DTR | RTS))
        if mask == DTR_MASK:
            if pending_dtr is not None:
                problems.append("DTR switched twice without RTS between")
            pending_dtr = on
            continue
        if pending_dtr is None:
            problems.append("RTS switched before DTR")
            continue
        if pending_dtr != on:
            problems.append("RTS switched to another level than DTR")
        pending_dtr = None
        if restore_due is not None:
            if on != restore_due:
                problems.append(f"after a reopen the lines went {Level[on]}, not back to {Level[restore_due]}")
            restore_due = None
        level = on
        if not levels or levels[-1] != on:
            levels.append(on)
    if pending_dtr is not None:
        problems.append("DTR switched without RTS at the end")
    if restore_due is not None:
        problems.append("the lines were not put back after the last reopen")
    if levels != list(expected_levels):
        name = lambda seq: " then ".join(Level[x] for x in seq) or "none"
        problems.append(f"line levels {name(levels)}, expected {name(expected_levels)}")
    return problems


def event_char_problems(reqs, value):
    """Every open must be followed by the event character `value` before the next open."""
    problems = []
    opens = [i for i, (k, _) in enumerate(reqs) if k == "open"]
    if not opens:
        return ["the port was never opened"]
    for n, start in enumerate(opens):
        end = opens[n + 1] if n + 1 < len(opens) else len(reqs)
        if ("event_char", value) not in reqs[start:end]:
            problems.append(f"open {n + 1} of {len(opens)}: event character 0x{value:x} not set")
    return problems


def line_setting_problems(reqs, baud, data="8N1"):
    """At every open the port ends up at `baud` and `data` before the next open."""
    problems = []
    opens = [i for i, (k, _) in enumerate(reqs) if k == "open"] + [len(reqs)]
    for n in range(len(opens) - 1):
        segment = reqs[opens[n]:opens[n + 1]]
        rates = [v for k, v in segment if k == "baud"]
        formats = [v for k, v in segment if k == "data"]
        if not rates or rates[-1] != baud:
            problems.append(f"open {n + 1}: baud rate {rates[-1] if rates else 'never set'}, not {baud}")
        if not formats or formats[-1] != data:
            problems.append(f"open {n + 1}: frame format {formats[-1] if formats else 'never set'}, not {data}")
    return problems
