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

One run's steps beside a busy lane, ours alone (with
MARNIVOLE_BENCH_BASELINE=REV also REV's package, as the peer "REV"; see
baseline_sources.py): Q other runs are admitted and left queued
(MARNIVOLE_RUNTIME_MAX_QUEUE raised to admit them; submitted from 8
connections), then one more run takes STEPS steps, each a claim that names
its run_id (limit 1) and a worker result that leaves work pending (one
successor), and a last result that completes it. Figures: "claim by run_id
p50 ms" and "result p50 ms" over those steps. The Q are BENCH_LANE_QUEUED
(default "1000,16000"; the target compares the two: a step with 16,000
queued should cost less than twice what it costs with 1,000). On
PostgreSQL each Q also runs with FINISHED completed messages of other runs
in the lane ("..._finished" cases; they are written into the lane table
directly), which must not change the figures; the lane table is analyzed
after the setup, as autovacuum would have.
"""

from __future__ import annotations

import concurrent.futures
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
from baseline_sources import baseline_peers
from fresh_database import database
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


QUEUED = [int(q) for q in os.environ.get("BENCH_LANE_QUEUED", "1000,16000").split(",")]
STEPS = 60
FINISHED = 100000
WORKER = {"x-marnivole-roles": "worker", "content-type": "application/json"}


def submit_runs(url: str, run_ids: list[str]) -> None:
    """Admits the runs from 8 connections."""
    def submit_share(share: list[str]) -> None:
        with httpx.Client(base_url=url, timeout=None) as client:
            for run_id in share:
                answer = client.post("/api/workflow/runs", json={"run_id": run_id, "workflow_id": "wf-bench",
                                                                 "conversation_id": "c-" + run_id})
                if answer.status_code != 202:
                    raise RuntimeError(f"submission answered {answer.status_code}: {answer.text[:300]}")

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(submit_share, [run_ids[i::8] for i in range(8)]))


def write_finished_messages(settings: dict[str, str], count: int) -> None:
    """`count` completed step messages of other runs in the runtime lane."""
    import psycopg

    with psycopg.connect(settings["MARNIVOLE_PG_DSN"], autocommit=True) as conn:
        conn.execute(
            f'INSERT INTO "{settings["MARNIVOLE_PG_SCHEMA_BASE"]}".projected_lane_messages (message_id,namespace,'
            "purpose,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,seq,conversation_seq,created_at,"
            "available_at,run_id,step_id,correlation_id,payload_json) SELECT 'done-'||g,'workflow','system',"
            "'workflow-runtime','c-done-'||g,'python-worker','native-scheduler','workflow.step.execute','completed',"
            "-g,1,0,0,'done-'||g,'a','done-'||g,'{\"token_id\":\"t\"}' FROM generate_series(1,%s) g", (count,))


def analyze_lane(settings: dict[str, str]) -> None:
    import psycopg

    with psycopg.connect(settings["MARNIVOLE_PG_DSN"], autocommit=True) as conn:
        conn.execute(f'ANALYZE "{settings["MARNIVOLE_PG_SCHEMA_BASE"]}".projected_lane_messages')


def run_step_figures(settings: dict[str, str], site: pathlib.Path | None, queued: int,
                     finished: int) -> dict[str, float]:
    env = {**settings, "MARNIVOLE_RUNTIME_MAX_QUEUE": "1000000"}
    if site is not None:
        env["PYTHONPATH"] = str(site)
    with ours_server(env) as (url, _):
        submit_runs(url, [f"q{i}" for i in range(queued)])  # the server's schema is made by then
        if finished:
            write_finished_messages(settings, finished)
        if "MARNIVOLE_PG_DSN" in settings:
            analyze_lane(settings)
        with httpx.Client(base_url=url, timeout=None, headers=WORKER) as client:
            client.post("/api/workflow/runs", json={"run_id": "probe", "workflow_id": "wf-bench",
                                                    "conversation_id": "c-probe"}).raise_for_status()
            claims, results = [], []
            for step in range(STEPS + 1):
                started = time.perf_counter()
                answer = client.post("/internal/runtime/claim", json={"claimed_by": "w", "limit": 1,
                                                                      "lease_seconds": 3600, "run_id": "probe"})
                claims.append(time.perf_counter() - started)
                (work,) = answer.json()["work"]
                handoff = {key: work[key] for key in ("message_id", "claimed_by", "run_id", "step_id",
                                                      "correlation_id")}
                effect = {"contract_version": 1, "effect_id": f"e{step}",
                          "successors": [{"node_id": "a", "join_mask": 0}] if step < STEPS else []}
                started = time.perf_counter()
                answer = client.post("/internal/runtime/results", json={"handoff": handoff, "effect": effect})
                results.append(time.perf_counter() - started)
                answer.raise_for_status()
            if answer.json()["server_status"] != "succeeded":
                raise RuntimeError(f"the probe run ended with {answer.text[:300]}")
    claims, results = sorted(claims[:STEPS]), sorted(results[:STEPS])
    return {"claim by run_id p50 ms": claims[STEPS // 2] * 1000, "result p50 ms": results[STEPS // 2] * 1000}


def run_step_reports():
    def compare(backend: str, queued: int, finished: int):
        def once(site):
            with database(backend, "lane_step") as settings:
                return run_step_figures(settings, site, queued, finished)

        ours = once(None)
        return ours, baseline_peers(once)

    for backend in ("sqlite", "pg"):
        for queued in QUEUED:
            for finished in (0, FINISHED) if backend == "pg" else (0,):
                name = f"run_step_q{queued}{'_finished' if finished else ''}_{backend}"
                yield Report(name, lambda backend=backend, queued=queued, finished=finished:
                             compare(backend, queued, finished), higher_is_better=())


def reports():
    yield from run_step_reports()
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
