"""The run lane end to end over HTTP, ours (`api_run_server`) against the
peer of run_lane_peer.py (FastAPI under uvicorn doing the same steps on the
same tables in Python), on a SQLite file and on PostgreSQL (the server of
scripts/pg.sh, MARNIVOLE_TEST_PG_DSN), each server on a fresh database:

- one-step runs (submit -> claim -> worker result -> complete) driven by
  run_lane_load.py: 4 client processes x 16 keep-alive connections, each
  connection one run at a time. Figures: runs/s, runs/s per core (runs
  divided by the server process's CPU seconds in the window, from /proc;
  the database server's CPU is not counted, for either), and p50/p99 of
  submit under those 64 concurrent clients. Target on SQLite: at least
  1,000 runs/s per core;
- GET /health under wrk with 64 keep-alive connections on the same servers
  (the peer answers our health bytes): requests/s, p50, p99.

Both servers trust the roles header (loopback): no token is verified on
either side. Needs wrk, fastapi, uvicorn (uvloop and httptools when
installed) and psycopg.
"""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import sys
import tempfile
import time
import uuid

import httpx

import http_peers
import marnivole._native as native
import run_lane_load
from run import Report

HERE = pathlib.Path(__file__).resolve().parent
PROCESSES = 4
CONNECTIONS = 16  # per process: 64 clients in all
WARMUP = 2.0
DURATION = 8.0


def ours_server(settings: dict[str, str]):
    return http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                    settings)


def peer_server(arguments: list[str], health: bytes):
    port = http_peers.free_port()
    script = (f"import sys; sys.argv = {[str(HERE / 'run_lane_peer.py'), str(port), *arguments]!r}; "
              f"sys.path.insert(0, {str(HERE)!r}); import runpy; "
              f"runpy.run_path(sys.argv[0], run_name='__main__')")
    return http_peers.child_process(script, port, {"PEER_HEALTH_BODY": health.decode()})


@contextlib.contextmanager
def sqlite_databases():
    """(our settings, the peer's arguments): two fresh files, the peer's
    schema made by our store."""
    with tempfile.TemporaryDirectory() as directory:
        ours = pathlib.Path(directory) / "ours.sqlite"
        peer = pathlib.Path(directory) / "peer.sqlite"
        native.store_sqlite_json(json.dumps({"path": str(peer), "operation": {"kind": "get_server_run",
                                                                              "run_id": "none"}}))
        yield {"MARNIVOLE_META_SQLITE_PATH": str(ours)}, ["sqlite", str(peer)]


@contextlib.contextmanager
def postgres_databases():
    """(our settings, the peer's arguments): two fresh schemas on the
    server of scripts/pg.sh, dropped afterwards."""
    import psycopg

    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN", "")
    if not dsn:
        raise RuntimeError("MARNIVOLE_TEST_PG_DSN is not set (scripts/pg.sh start prints it)")
    tag = uuid.uuid4().hex[:12]
    ours, peer = f"bench_lane_ours_{tag}", f"bench_lane_peer_{tag}"
    native.store_postgres_json(json.dumps({"dsn": dsn, "schema": peer, "operation": {"kind": "ensure_schema"}}))
    try:
        yield ({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": ours},
               ["pg", dsn, peer])
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            for schema in (ours, peer):
                conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def lane_figures(url: str, process) -> dict[str, float]:
    port = int(url.rsplit(":", 1)[1])
    load = run_lane_load.drive(port, PROCESSES, CONNECTIONS, WARMUP, DURATION)
    time.sleep(max(0.0, load["start_at"] - time.time()))
    cpu_start = http_peers.cpu_seconds(process)
    time.sleep(max(0.0, load["end_at"] - time.time()))
    cpu = http_peers.cpu_seconds(process) - cpu_start
    done = run_lane_load.collect(load)
    latencies = done["submit_ms"]
    return {"runs/s": done["runs"] / DURATION, "runs/s per core": done["runs"] / cpu,
            "submit p50 ms": run_lane_load.percentile(latencies, 0.50),
            "submit p99 ms": run_lane_load.percentile(latencies, 0.99)}


def both(databases, measure):
    """`measure(url, process)` on our server, then on the peer's."""
    with databases() as (settings, arguments):
        with ours_server(settings) as (url, process):
            health = httpx.get(url + "/health").content
            ours = measure(url, process)
        with peer_server(arguments, health) as (url, process):
            assert httpx.get(url + "/health").content == health
            peer = measure(url, process)
    return ours, {"uvicorn": peer}


def health_figures(url: str, process) -> dict[str, float]:
    return http_peers.load(url + "/health")


def reports():
    if not http_peers.wrk_available():
        raise RuntimeError("wrk is not installed (Debian package wrk)")
    lane_target = ">= 1; ours >= 1000 runs/s per core on SQLite"
    higher = ("runs/s", "runs/s per core")
    yield Report("e2e_sqlite", lambda: both(sqlite_databases, lane_figures), target=lane_target,
                 higher_is_better=higher)
    yield Report("e2e_pg", lambda: both(postgres_databases, lane_figures), target=">= 1", higher_is_better=higher)
    yield Report("health_sqlite", lambda: both(sqlite_databases, health_figures), target=">= 1")
    yield Report("health_pg", lambda: both(postgres_databases, health_figures), target=">= 1")


if __name__ == "__main__":
    sys.exit("run through bench/run.py run_lane")
