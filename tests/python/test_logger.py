"""python-can's own programs with -i ravik."""

import os
import signal
import subprocess
import sys

import pytest

LOGGER = [sys.executable, "-m", "can.logger", "-i", "ravik", "-c", "0", "-b", "500000"]


@pytest.mark.parametrize("options", [[], ["--active"]], ids=["default_state", "active"])
def test_can_logger_prints_received_traffic_until_interrupted(options):
    env = dict(os.environ, RAVIK_SIM_TRAFFIC="200", PYTHONUNBUFFERED="1")
    logger = subprocess.Popen(LOGGER + options, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert logger.stdout.readline().startswith("Connected to RavikBus: RAVIK interface ravik0")
        lines = []
        while len(lines) < 5:
            line = logger.stdout.readline()
            assert line, logger.stderr.read()
            if "ID:" in line:
                lines.append(line)
        logger.send_signal(signal.SIGINT)
        out, err = logger.communicate(timeout=30)
    finally:
        if logger.poll() is None:
            logger.kill()
    assert logger.returncode == 0, err
    # The traffic records carry a running sequence number in their first data bytes.
    sequence = [int(line.split("DL:")[1].split()[1], 16) for line in lines]
    assert sequence == list(range(sequence[0], sequence[0] + 5))


def test_can_logger_passive_ends_with_the_reason():
    logger = subprocess.run(LOGGER + ["--passive"], capture_output=True, text=True, timeout=60)
    assert logger.returncode == 1
    assert ("can.exceptions.CanOperationError: the RAVIK interface has no listen-only "
            "(PASSIVE) state; it is always ACTIVE") in logger.stderr.splitlines(), logger.stderr
    assert "Connected to" not in logger.stdout
