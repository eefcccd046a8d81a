"""Ctrl-C (SIGINT to the terminal's foreground group) or SIGTERM while
`scripts/run.sh` builds the package: the build is stopped, which is no
failure: install.sh says so in one line (no log tail) and exits 130, and
run.sh exits 0, as a stopped server does. A build that fails still shows
the last lines of its log.

The scripts run in a copy of the checkout's `scripts/` beside a stand-in
for the build (`.venv/bin/python`, which pip would be), so that the test
never touches the checkout's build or its installed package."""

import os
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

from support.run_script import CHECKOUT

STAND_IN = """#!/bin/bash
echo "*** Configuring CMake..."
for step in 1 2 3 4 5; do echo "[$step/50] Building CXX object step$step.o"; done
if [[ -n "${BUILD_FAILS:-}" ]]; then
  echo "error: the stand-in's compiler failed"
  exit 1
fi
sleep 60
"""

# What install.sh says of the stand-in's build (the seconds it took vary).
STARTED = re.compile(
    r"install: building the native core and installing the package into \.venv \(the first build takes several "
    r"minutes; later ones rebuild only what changed\)\n"
    r"install: Configuring CMake\.\.\.\n"
    r"install: compiled 5 of 50 steps \(\d+ s\)\n")


@pytest.fixture
def checkout(tmp_path):
    """A tree with the scripts, a set-up that has nothing to do and the
    stand-in for the build."""
    shutil.copytree(CHECKOUT / "scripts", tmp_path / "scripts")
    (tmp_path / "scripts" / "setup.sh").write_text("#!/bin/bash\n")
    python = tmp_path / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(STAND_IN)
    python.chmod(0o755)
    return tmp_path


def started_script(checkout, script, **settings):
    env = {key: value for key, value in os.environ.items() if not key.startswith("MARNIVOLE_")}
    env.update(settings)
    # A session of its own: its group stands for the terminal's foreground
    # group. Unbuffered, so that what select() sees is all there is.
    return subprocess.Popen(["bash", str(checkout / "scripts" / script)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0, start_new_session=True)


def read_until(stream, pattern, seconds):
    """What the stream gives within `seconds`, up to a match of `pattern`."""
    got, deadline = "", time.monotonic() + seconds
    while not pattern.match(got) and select.select([stream], [], [], max(deadline - time.monotonic(), 0))[0]:
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        got += chunk.decode()
    return got


@pytest.mark.parametrize("script,signum,status", [
    ("run.sh", signal.SIGINT, 0),
    ("run.sh", signal.SIGTERM, 0),
    ("install.sh", signal.SIGINT, 130),
])
def test_a_stopped_build_says_so_and_exits_as_a_stop(checkout, script, signum, status):
    process = started_script(checkout, script)
    try:
        assert STARTED.fullmatch(read_until(process.stderr, STARTED, 30))
        os.killpg(process.pid, signum)
        process.wait(timeout=10)
        out, err = process.stdout.read().decode(), process.stderr.read().decode()
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert (process.returncode, out) == (status, "")
    assert err.startswith("install: stopped after "), err
    assert err.endswith(" s, nothing installed; the next install goes on from what was built\n"), err
    assert err.count("\n") == 1, err


def test_a_failed_build_shows_the_end_of_its_log(checkout):
    process = started_script(checkout, "run.sh", BUILD_FAILS="1")
    out, err = (output.decode() for output in process.communicate(timeout=30))
    log = (checkout / "build" / "install.log").read_text()
    assert (process.returncode, out) == (1, "")
    started = STARTED.match(err)
    assert started and err[started.end():] == "install: failed; the last lines of build/install.log:\n" + log, err
    assert log.endswith("error: the stand-in's compiler failed\n")
