"""A server under test: `api_run_server` in a child process on 127.0.0.1
with a free port, started with the settings a test gives and stopped by a
signal."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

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
    """`preexec_fn` runs in the child before the interpreter starts (a
    resource limit set for the server alone)."""

    # A port found free may be taken by another process before the server
    # binds it (a wildcard bind meets any address's use of it): the server
    # then ends at once, and is started again on another port.
    PORT_TRIES = 5

    def __init__(self, host="127.0.0.1", script=RUN_SERVER, preexec_fn=None, **settings):
        for tries_left in reversed(range(self.PORT_TRIES)):
            self.port = free_port()
            env = server_environment(self.port, MARNIVOLE_SERVER_HOST=host, **settings)
            self.process = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
            self.url = f"http://127.0.0.1:{self.port}"
            ended = self._wait_until_up()
            if ended is None:
                return
            if not tries_left or "Address already in use" not in ended[1]:
                raise AssertionError(f"server ended: {ended}")

    def _wait_until_up(self):
        """None once the server answers; what it wrote if it ended first."""
        # The listener is bound, and takes connections into its backlog,
        # before the store is opened: the server is up once it answers.
        deadline = time.monotonic() + 20
        while True:
            if self.process.poll() is not None:
                return self.process.communicate()
            try:
                if self._answers_health():
                    return None
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"server did not answer within 20 s on port {self.port}")
            time.sleep(0.02)

    def _answers_health(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as probe:
            probe.sendall(b"GET /health HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n")
            probe.settimeout(0.5)
            try:
                probe.recv(1)
            except socket.timeout:
                return False
            return True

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
