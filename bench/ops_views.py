"""The operator dashboard (GET /api/workflow/operator/dashboard) over 1,000
runs with 200 run events each (every tenth a usage event) and 1,000
"workflow" lane messages, on SQLite and on PostgreSQL.

    python bench/ops_views.py [sqlite|postgres ...]
    python bench/run.py ops_views

The native program bench/native/ops_views_bench writes the fixture through
the store operations (one transaction) and times the steps of the request
on the store, without the server: the whole stage (loading and view), the
loading alone and its three reads (runs, lane messages, the events of the
runs in one call as the stage reads them), the same events read with one
query per run (and again with the limit 1: the fixed cost of the per-run
queries), and the view built from loaded lists. Then our server
(`api_run_server`) on the same database answers the dashboard over HTTP, one
request at a time: the latency as a client sees it.

Printed per backend, ours alone (no peer serves these views): the HTTP
latency (p50, p99), the stage, the loading, its reads and the view in ms
(each the best of STAGE_REPS), the events read both ways (one call, as the
stage reads them, and one query per run), and the share of the stage spent
loading and the share that the per-run queries' fixed cost would take.
PostgreSQL needs MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start prints it); the
schema is made for the run and dropped afterwards.
"""

from __future__ import annotations

import json
import os
import pathlib
import secrets
import statistics
import subprocess
import sys
import tempfile
import time

import httpx
import jwt

import http_peers
from native_programs import build

RUNS = 1000
EVENTS = 200
STAGE_REPS = 7
HTTP_REQUESTS = 20
SECRET = "ops-views-bench-secret-0123456789abcdef"
DASHBOARD = "/api/workflow/operator/dashboard"


def native(program, *args, env=None):
    done = subprocess.run([str(program), *args], check=True, capture_output=True, text=True,
                          env={**os.environ, **(env or {})})
    return done.stdout


def http_latency(settings):
    """p50 and p99 ms of the dashboard over HTTP, one request at a time."""
    token = jwt.encode({"exp": int(time.time()) + 3600, "sub": "bench", "role": "rw"}, SECRET, algorithm="HS256")
    server = http_peers.child_server("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                     {"JWT_SECRET": SECRET, **settings})
    with server as url, httpx.Client(base_url=url, headers={"authorization": f"Bearer {token}"},
                                     timeout=120) as client:
        answer = client.get(DASHBOARD)
        assert answer.status_code == 200, answer.text
        assert len(answer.json()["process_table"]) == 200
        times = []
        for _ in range(HTTP_REQUESTS):
            start = time.perf_counter()
            answer = client.get(DASHBOARD)
            times.append(time.perf_counter() - start)
            assert answer.status_code == 200
    times.sort()
    return {"http p50 ms": statistics.median(times) * 1e3,
            "http p99 ms": times[min(len(times) - 1, round(0.99 * (len(times) - 1)))] * 1e3}


def stage_figures(program, store, env=None):
    """The native timing split, in ms and shares of the stage."""
    figures = json.loads(native(program, "time", store, str(STAGE_REPS), env=env))
    assert figures["events_loaded"] == RUNS * EVENTS, figures
    ms = {name: figures[name] / 1e6 for name in ("stage", "load", "runs", "lanes", "events", "first_events", "view")}
    result = {"stage ms": ms["stage"], "load ms": ms["load"], "runs read ms": ms["runs"],
              "lanes read ms": ms["lanes"], "events per-run queries ms": ms["events"],
              "per-run query cost ms": ms["first_events"], "view ms": ms["view"],
              "load share %": 100.0 * ms["load"] / ms["stage"],
              "per-run query share %": 100.0 * ms["first_events"] / ms["stage"]}
    result["events one call ms"] = figures["one_call"] / 1e6
    return result


def sqlite_figures():
    program = build("ops_views_bench")
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory) / "ops.sqlite"
        native(program, "fill", f"sqlite:{path}", str(RUNS), str(EVENTS))
        figures = stage_figures(program, f"sqlite:{path}")
        figures.update(http_latency({"MARNIVOLE_META_SQLITE_PATH": str(path)}))
    return figures


def postgres_figures():
    import psycopg

    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN")
    if not dsn:
        raise RuntimeError("MARNIVOLE_TEST_PG_DSN is not set (scripts/pg.sh start prints it)")
    program = build("ops_views_bench")
    schema = "bench_ops_" + secrets.token_hex(4)
    env = {"MARNIVOLE_PG_DSN": dsn}
    try:
        native(program, "fill", f"pg:{schema}", str(RUNS), str(EVENTS), env=env)
        figures = stage_figures(program, f"pg:{schema}", env=env)
        figures.update(http_latency({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn,
                                     "MARNIVOLE_PG_SCHEMA_BASE": schema}))
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
    return figures


BACKENDS = {"sqlite": sqlite_figures, "postgres": postgres_figures}


def reports():
    from run import Report

    for name, figures in BACKENDS.items():
        yield Report(f"dashboard_{name}", lambda figures=figures: (figures(), {}),
                     target="loading share reported; http p50 in ms", higher_is_better=())


def main(argv):
    for name in argv or list(BACKENDS):
        for figure, value in BACKENDS[name]().items():
            print(f"{name:<9} {figure:<26} {value:10.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
