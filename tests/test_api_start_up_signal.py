"""Ctrl-C (SIGINT) or SIGTERM while the server starts, before it serves: the
server stops as it does for a signal while serving (the call returns None,
the process exits with status 0) and prints no start line, whatever the step
under way then returns. The start is held in the store's open by a stand-in
for the PostgreSQL server that lets the connection through only once the
signal was sent, or never, so that the connection attempt fails once its
connect_timeout has passed."""

import signal
import subprocess
import sys

import pytest
from psycopg.conninfo import make_conninfo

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


@LAUNCHES
def test_a_signal_while_a_connection_times_out_stops_the_server(launcher, signum, returned, pg_dsn, pg_schema):
    # The stand-in never lets the connection through: the attempt is not cut
    # short, it fails at its connect_timeout, and the start then ends as a
    # stopped one, not as a failed one.
    with HeldPostgres(pg_dsn) as database:
        settings = {"MARNIVOLE_PG_DSN": make_conninfo(database.dsn, connect_timeout=2),
                    "MARNIVOLE_PG_SCHEMA_BASE": pg_schema}
        outcome = signal_while_the_store_opens(launcher, signum, settings, database.connected)
    assert outcome == (0, returned, "")
