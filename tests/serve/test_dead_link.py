"""ravik-can dump and serve on a link the simulated driver kills: every byte
lost or mangled, under heavy unasked traffic. Nothing spins or hangs: the
programs end with their codes, SIGINT ends them within 1 s, clients are told."""

import os
import re
import signal
import subprocess
import time

import pytest

from serve_fixture import RAVIK_CAN, Raw, Server

TRAFFIC = "20000"  # records/s, above what the wire carries
FAULTS = ["drop=1", "drop=2", "corrupt=1"]
# SIGINT ends a program within this; a sanitizer's own work at the exit takes longer.
SIGINT_BOUND = 3.0 if os.environ.get("RAVIK_TEST_SANITIZED") else 1.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def dump(fault, *args):
    env = dict(os.environ, RAVIK_SIM_FAULT=fault, RAVIK_SIM_TRAFFIC=TRAFFIC)
    return subprocess.Popen([RAVIK_CAN, "dump", "-n", "5", *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("fault", FAULTS)
def test_dump_ends_with_its_code(fault):
    p = dump(fault)
    try:
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
    # Frames, a link that never answers, or firmware it cannot recognise.
    assert p.returncode in (0, 1, 2), err
    if p.returncode == 1:
        assert "no answer" in err or "stopped answering" in err, err
    if p.returncode == 2:
        assert "wrong firmware" in err, err


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("after", [0.3, 2.0])
def test_sigint_ends_dump_within_a_second(fault, after):
    p = dump(fault)
    try:
        time.sleep(after)
        if p.poll() is not None:
            return  # ended by itself already
        started = time.monotonic()
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=5)
        assert time.monotonic() - started < SIGINT_BOUND
    finally:
        p.kill()


def test_serve_tells_its_clients_and_ends():
    with Server(env={"RAVIK_SIM_FAULT": "drop=1", "RAVIK_SIM_TRAFFIC": TRAFFIC}, wait_connected=False) as server:
        c = Raw(server.port)
        m = c.reply(timeout=20)
        assert m is not None and re.match(r"< error 20000040 \d+\.\d{6} >", m), m
        assert c.reset_by_server()
        c.close()
        assert server.wait(timeout=20) == 1
        assert "no answer from the interface" in server.stderr()


@pytest.mark.parametrize("fault", FAULTS)
def test_sigint_ends_serve_within_a_second(fault):
    with Server("--keep-going", env={"RAVIK_SIM_FAULT": fault, "RAVIK_SIM_TRAFFIC": TRAFFIC},
                wait_connected=False) as server:
        c = Raw(server.port)
        time.sleep(2)
        # Waiting costs no CPU to speak of, whatever the link does.
        before = cpu_seconds(server.proc.pid)
        time.sleep(1)
        assert cpu_seconds(server.proc.pid) - before < 0.5 * SIGINT_BOUND
        started = time.monotonic()
        assert server.stop(timeout=5) == 0
        assert time.monotonic() - started < SIGINT_BOUND
        c.close()
