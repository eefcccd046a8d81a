"""`scripts/run.sh` as a user starts it, run with MARNIVOLE_RUN_SKIP_INSTALL=1:
the suites run against the package already installed in the checkout's
.venv, which is what the script would otherwise (re)build."""

import pathlib
import select
import signal
import subprocess
import sys

import pytest

from .api_server import free_port, server_environment

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent.parent
RUN_SH = CHECKOUT / "scripts" / "run.sh"


def require_checkout_interpreter():
    # The package the script starts is the one the suite imports.
    if pathlib.Path(sys.prefix).resolve() != (CHECKOUT / ".venv").resolve():
        pytest.fail(f"run the suite with {CHECKOUT / '.venv/bin/python'} (the interpreter run.sh starts)")


def script_environment(port, **settings):
    return server_environment(port, MARNIVOLE_RUN_SKIP_INSTALL="1", **settings)


class RunScript:
    """The script in a subprocess, serving once its start line (`banner`)
    is out: the server writes it once it listens."""

    def __init__(self, **settings):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(["bash", str(RUN_SH)], env=script_environment(self.port, **settings),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        self.banner = self.process.stdout.readline() if ready else ""
        assert self.banner.startswith(f"marnivole server on {self.url} ("), (self.banner, self.stop())

    def stop(self, signum=signal.SIGINT):
        if self.process.poll() is None:
            self.process.send_signal(signum)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, out, err


def run_script_to_failure(port, **settings):
    """The script with settings under which the server must not start:
    answers its exit status, standard output and standard error."""
    done = subprocess.run(["bash", str(RUN_SH)], env=script_environment(port, **settings), capture_output=True,
                          text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr
