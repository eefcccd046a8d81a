"""Ctrl-C (SIGINT) or SIGTERM while the server starts, before it serves: the
server stops as it does for a signal while serving (the call returns None,
the process exits with status 0) and prints no start line. The start is held
in the store's open by a stand-in for the PostgreSQL server that lets the
connection through only once the signal was sent."""

import signal
import subprocess
import sys

import pytest

from support.api_server import RUN_SERVER, free_port, server_environment
from support.held_postgres import HeldPostgres
from support.run_script import RUN_SH, require_checkout_interpreter, script_environment


@pytest.mark.parametrize("launcher,signum,returned", [
    ("module", signal.SIGINT, "returned None\n"),
    ("module", signal.SIGTERM, "returned None\n"),
    # As a user starts it: the script exits 0, as after Ctrl-C while serving.
    ("run.sh", signal.SIGINT, ""),
])
def test_a_signal_while_the_store_opens_stops_the_server(launcher, signum, returned, pg_dsn, pg_schema):
    with HeldPostgres(pg_dsn) as database:
        settings = {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": database.dsn, "MARNIVOLE_PG_SCHEMA_BASE": pg_schema,
                    "MARNIVOLE_SERVER_ANNOUNCE": "1"}
        if launcher == "run.sh":
            require_checkout_interpreter()
            command, env = ["bash", str(RUN_SH)], script_environment(free_port(), **settings)
        else:
            command, env = [sys.executable, "-c", RUN_SERVER], server_environment(free_port(), **settings)
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert database.connected.wait(30), "the server never connected to its database"
            process.send_signal(signum)
            database.release()
            out, err = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
    assert (process.returncode, out, err) == (0, returned, "")
