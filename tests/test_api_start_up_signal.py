"""Ctrl-C (SIGINT) or SIGTERM while the server starts, before it serves: the
server stops as it does for a signal while serving (the call returns None,
the process exits with status 0) and prints no start line, whatever the step
under way then returns. The start is held in the store's open by a stand-in
for the PostgreSQL server that lets the connection through only once the
signal was sent, or by a listener that takes the connection and never
answers, which the signal ends at once; left alone, such a connect ends at
its bound (10 s unless the DSN's connect_timeout says otherwise) with a line
saying why."""

import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from support.api_server import RUN_SERVER, free_port, server_environment
from support.held_postgres import HeldPostgres
from support.run_script import RUN_SH, require_checkout_interpreter, script_environment

LAUNCHES = pytest.mark.parametrize("launcher,signum,returned", [
    ("module", signal.SIGINT, "returned None\n"),
    ("module", signal.SIGTERM, "returned None\n"),
    # As a user starts it: the script exits 0, as after Ctrl-C while serving.
    ("run.sh", signal.SIGINT, ""),
])


def signal_while_the_store_opens(launcher, signum, settings, connected, after_signal=lambda: None):
    """Starts the server, sends `signum` once it has connected to its
    database, and answers (exit status, standard output, standard error)."""
    settings = {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_SERVER_ANNOUNCE": "1", **settings}
    if launcher == "run.sh":
        require_checkout_interpreter()
        command, env = ["bash", str(RUN_SH)], script_environment(free_port(), **settings)
    else:
        command, env = [sys.executable, "-c", RUN_SERVER], server_environment(free_port(), **settings)
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert connected.wait(30), "the server never connected to its database"
        process.send_signal(signum)
        after_signal()
        out, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return process.returncode, out, err


@LAUNCHES
def test_a_signal_while_the_store_opens_stops_the_server(launcher, signum, returned, pg_dsn, pg_schema):
    with HeldPostgres(pg_dsn) as database:
        outcome = signal_while_the_store_opens(
            launcher, signum, {"MARNIVOLE_PG_DSN": database.dsn, "MARNIVOLE_PG_SCHEMA_BASE": pg_schema},
            database.connected, database.release)
    assert outcome == (0, returned, "")


class SilentPostgres:
    """A listener on 127.0.0.1 that accepts every connection and never says
    a word: a hung database, as its clients see it."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.dsn = f"host=127.0.0.1 port={self.port} user=postgres password=hunter22 dbname=postgres"
        self._accepted = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                self._accepted.append(self._listener.accept()[0])
            except OSError:
                return  # closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join(timeout=10)
        for sock in self._accepted:
            sock.close()


def connecting_line(port, bound):
    return (f"marnivole server: connecting to PostgreSQL at 127.0.0.1:{port} "
            f"(gives up after {bound} s; Ctrl-C stops the start)\n")


def start_towards(launcher, dsn):
    settings = {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_SERVER_ANNOUNCE": "1", "MARNIVOLE_PG_DSN": dsn}
    if launcher == "run.sh":
        require_checkout_interpreter()
        command, env = ["bash", str(RUN_SH)], script_environment(free_port(), **settings)
    else:
        command, env = [sys.executable, "-c", RUN_SERVER], server_environment(free_port(), **settings)
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def line_within(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else ""


@LAUNCHES
def test_a_signal_while_a_connection_hangs_ends_the_start_at_once(launcher, signum, returned):
    # The DSN sets no connect_timeout: the connect would wait 10 s. The
    # signal comes once the start has said, a second into it, what it waits
    # on, and ends it within a second.
    with SilentPostgres() as database:
        process = start_towards(launcher, database.dsn)
        try:
            assert line_within(process.stderr, 30) == connecting_line(database.port, 10)
            signalled = time.monotonic()
            process.send_signal(signum)
            process.wait(timeout=30)
            took = time.monotonic() - signalled
            out, err = process.stdout.read(), process.stderr.read()
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
    assert (process.returncode, out, err) == (0, returned, "")
    assert took < 1, took


def test_a_connection_that_hangs_ends_the_start_at_its_bound():
    # As a user starts it, and waits.
    with SilentPostgres() as database:
        started = time.monotonic()
        process = start_towards("run.sh", database.dsn)
        try:
            out, err = process.communicate(timeout=40)
            took = time.monotonic() - started
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
    why = (f"could not open a connection: connecting to 127.0.0.1:{database.port} timed out after 10 s "
           "(the default; connect_timeout in the DSN sets another)")
    assert (process.returncode, out, err) == (1, "", connecting_line(database.port, 10) + (
        "marnivole server did not start: cannot open PostgreSQL schema marnivole: "
        f"PostgreSQL operation failed: {why}\n"))
    assert 10 <= took < 20, took
