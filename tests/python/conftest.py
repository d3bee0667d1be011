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
