"""Shared helpers: the simulated interface's log and python-can subprocesses.

CTest gives every file its own process with PYTHONPATH (the package and a
dist-info that registers the "ravik" entry point), LD_LIBRARY_PATH (the
simulated driver) and RAVDLL_LIBRARY set."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

# The simulated driver reads RAVIK_SIM_* when it is loaded: set before any bus.
if "RAVIK_SIM_LOG" not in os.environ:
    _log_dir = tempfile.mkdtemp(prefix="ravik-py-")
    os.environ["RAVIK_SIM_LOG"] = os.path.join(_log_dir, "driver.log")
    # Registered before any bus, so it runs after the buses' own exit handlers.
    atexit.register(shutil.rmtree, _log_dir, ignore_errors=True)


# RAVIK_TEST_RECEIVE=callback: frames come through RAVDLL's receive callback in Python,
# one at a time, as where the receive hand-over library is not installed (Windows).
PER_FRAME_CALLBACK = os.environ.get("RAVIK_TEST_RECEIVE") == "callback"
if PER_FRAME_CALLBACK:
    from ravik_can import _library

    _library._receive_candidates = lambda ravdll_file: []


def sim_log(path=None):
    with open(path or os.environ["RAVIK_SIM_LOG"], encoding="ascii") as f:
        return f.read().splitlines()


def run_python(code, env_changes=None, timeout=60):
    """Runs `code` in a fresh interpreter (one link per process) with the environment changed."""
    env = dict(os.environ)
    for name, value in (env_changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=timeout)
