"""Durability and concurrency of the PostgreSQL store through
store_postgres_json (support/pg_proofs.py): competing claimers, concurrent first
use of a schema, clients killed with SIGKILL, races on one run, and the
server restarted between calls. Bounded for CI; bench/pg_proofs_long.py runs
the longer versions."""

import json
import os
import pathlib
import subprocess

import pytest

from support import pg_proofs as proofs


def show(capsys, figures):
    with capsys.disabled():
        print("\n[pg-proof]", json.dumps(figures))


@pytest.mark.parametrize("mode", ["lanes", "jobs"])
def test_claim_contention(pg_dsn, capsys, mode):
    for processes in (1, 8):
        show(capsys, proofs.contention(pg_dsn, mode, processes, 400, seed=processes))


def test_concurrent_first_use(pg_dsn, capsys):
    show(capsys, proofs.first_use(pg_dsn, processes=8, rounds=3))


def test_killed_clients(pg_dsn, capsys):
    show(capsys, proofs.crash_safety(pg_dsn, kills=25, seed=17))


def test_races_on_one_run(pg_dsn, capsys):
    show(capsys, proofs.run_races(pg_dsn, processes=4, rounds=60, seed=5))


@pytest.fixture
def own_pg_server(tmp_path):
    """A server of this test's own, which it may restart: its DSN and a
    restart function (scripts/pg.sh restart)."""
    script = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "pg.sh"
    env = {**os.environ, "MARNIVOLE_PG_STATE": str(tmp_path / "pg.env")}

    def run(*args):
        return subprocess.run([str(script), *args], env=env, check=True, capture_output=True, text=True).stdout.strip()

    dsn = run("start")
    try:
        yield dsn, lambda mode: run("restart", mode)
    finally:
        run("stop")


def test_server_restarted_between_calls(own_pg_server, capsys):
    dsn, restart = own_pg_server
    show(capsys, proofs.server_restart(dsn, restart, rounds=4))
