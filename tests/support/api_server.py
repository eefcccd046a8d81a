"""A server under test: `api_run_server` in a child process on 127.0.0.1
with a free port, started with the settings a test gives and stopped by a
signal."""

import os
import select
import signal
import socket
import subprocess
import sys
import textwrap

RUN_SERVER = textwrap.dedent(
    """
    import marnivole._native as native
    result = native.api_run_server()
    print("returned", repr(result), flush=True)
    """
)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def server_environment(port, **settings):
    """The test process's environment without the server's own settings,
    plus `settings`."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("MARNIVOLE_", "JWT_", "DEV_AUTH_"))
           and key not in ("AUTH_MODE", "OIDC_PROVIDERS_JSON", "AUTH_DB_URL", "UI_URL")}
    env["MARNIVOLE_SERVER_PORT"] = str(port)
    env.update(settings)
    return env


class Server:
    """Ready once the server's start line is out: it comes once the service
    is open and the server serves (MARNIVOLE_SERVER_ANNOUNCE), which a
    connection to the port, accepted into the backlog from the bind on,
    does not tell."""

    def __init__(self, host="127.0.0.1", script=RUN_SERVER, **settings):
        self.port = free_port()
        env = server_environment(self.port, MARNIVOLE_SERVER_HOST=host, MARNIVOLE_SERVER_ANNOUNCE="1", **settings)
        self.process = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{self.port}"
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("marnivole server on "):
            if self.process.poll() is None:
                self.process.kill()
            raise AssertionError(f"server did not start: {line!r} {self.process.communicate()}")

    def stop(self, signum=signal.SIGINT):
        self.process.send_signal(signum)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.stop()


def run_to_failure(**settings):
    """Runs `api_run_server` in a child that must fail at start-up; answers
    the RuntimeError's message."""
    script = textwrap.dedent(
        """
        import marnivole._native as native
        try:
            native.api_run_server()
        except RuntimeError as error:
            assert type(error) is RuntimeError and not hasattr(error, "code")
            print(error.args[0], end="")
        else:
            print("no error")
        """
    )
    env = server_environment(settings.pop("port", free_port()), **settings)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout
