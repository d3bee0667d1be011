"""The package installed as docs/python-can.md says, in a venv over Debian's
python3-can, with RAVDLL found by name on the library search path (no
RAVDLL_LIBRARY): the receive benchmark's reader takes its frames through the
receive hand-over, not the per-frame callback."""

import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ["RAVIK_SOURCE_DIR"]
BUILD = os.environ["RAVIK_BUILD_DIR"]


def run(command, env, timeout=300):
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    where = tmp_path_factory.mktemp("venv")
    # pip builds in the folder it installs from: a copy, so the checkout stays clean.
    package = where / "python"
    shutil.copytree(os.path.join(SOURCE, "python"), package,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "RAVDLL_LIBRARY", "PYTHONDONTWRITEBYTECODE")}
    env.update(PIP_NO_CACHE_DIR="1", PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               HOME=str(where))
    python = where / "ravik" / "bin" / "python"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(where / "ravik")], env)
    run([str(where / "ravik" / "bin" / "pip"), "install", "--no-build-isolation", "--no-deps",
         str(package)], env)
    return python, env


def test_the_benchmark_receive_in_a_venv_takes_the_receive_hand_over(venv):
    python, env = venv
    env = dict(env, LD_LIBRARY_PATH=f"{BUILD}/sim:{BUILD}/lib")
    # The python-can this test runs with: Debian's, or (CTest's other variant) python-can's
    # current release first on PYTHONPATH.
    import can

    found = os.path.dirname(os.path.dirname(os.path.abspath(can.__file__)))
    if found != "/usr/lib/python3/dist-packages":
        env["PYTHONPATH"] = found
    out = run([str(python), os.path.join(SOURCE, "bench", "python_receive_bench.py"),
               "--only", "ravik", "--seconds", "1", "--runs", "1"], env)
    assert f"python-can {can.__version__}," in out, out
    assert "frames came through the receive hand-over " in out, out
    assert run([str(python), "-c", "import ravik_can, os; print(os.path.dirname(ravik_can.__file__))"],
               env).strip().startswith(str(python.parent.parent)), "not the venv's copy"
