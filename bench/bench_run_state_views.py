"""The run views over one run whose recorded states are large, ours
(`api_run_server`) alone, on SQLite and on PostgreSQL: a dozen worker results
that each add 1.5 MB to the workflow state (about 50,000 short members each),
then a suspend, so that the state ends near 18 MB and the run's recorded
transitions (each holding the whole state twice) near 250 MB. For each view,
one request on a fresh server: its time, the answer's size, the server's
peak RSS while answering it and its RSS a few seconds after. The small
answers (the steps list, one checkpoint, one replay, the resume contract) are
also asked CONCURRENT times at once (default 12), again on a fresh server.

PostgreSQL: set MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start); without it only
SQLite runs. BENCH_RUN_STATE_RESULTS replaces the dozen results,
BENCH_RUN_STATE_CONCURRENT the 12 concurrent requests. The figures of the
package built from another revision (for a before/after): install it with
`pip install --target DIR` and run with PYTHONPATH=DIR.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import pathlib
import tempfile
import time
import uuid

import httpx

import http_peers
import marnivole._native as native
from bench_run_history import status_kb
from run import Report

RESULTS = int(os.environ.get("BENCH_RUN_STATE_RESULTS", "12"))
CONCURRENT = int(os.environ.get("BENCH_RUN_STATE_CONCURRENT", "12"))
MEMBERS_PER_RESULT = 50_000  # of about 30 bytes each: 1.5 MB


def views(results):
    middle = results // 2
    return {
        "run": "/api/runs/r1",
        "poll": "/api/runs/r1/events/poll?limit=10000",
        "events": "/api/runs/r1/events",
        "steps": "/api/runs/r1/steps",
        "checkpoints": "/api/runs/r1/checkpoints",
        "checkpoint": f"/api/runs/r1/checkpoints/{middle}",
        "replay": f"/api/runs/r1/replay?target_step_seq={middle}",
        "resume-contract": "/api/runs/r1/resume-contract",
    }


CONCURRENT_VIEWS = ("steps", "checkpoint", "replay", "resume-contract")


def transition(kind, transition_id, expected, step, **fields):
    return {"contract_version": 1, "transition_id": transition_id, "expected_event_seq": expected, "kind": kind,
            "run_id": "r1", "workflow_id": "w1", "conversation_id": "c1", "step_seq": step, **fields}


def seed(call, results):
    """The run: a start, `results` step successes each adding 1.5 MB, a
    suspend at the last node."""
    call("create_server_run", run_id="r1", conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
    applied = call("apply_recorded_runtime_transition", transition=transition(
        "start", "t-start", 0, 0, user_turn_node_id="t", initial_state={"question": "hi"},
        frontier={"pending": [["n0", 0, "tok-0", None]]}))
    for step in range(1, results + 1):
        added = {f"m{i:06d}": f"value {step:02d} {i:012d}" for i in range(MEMBERS_PER_RESULT)}
        applied = call("apply_recorded_runtime_transition", transition=transition(
            "recorded_step_success", f"t-{step}", applied["event_seq"], step, node_id=f"n{step - 1}",
            token_id=f"tok-{step - 1}", update={f"result_{step:02d}": added},
            frontier={"pending": [[f"n{step}", 0, f"tok-{step}", None]]}))
    call("apply_recorded_runtime_transition", transition=transition(
        "suspend", "t-suspend", applied["event_seq"], results + 1, node_id=f"n{results}",
        token_id=f"tok-{results}", wait_reason="approval",
        frontier={"suspended": [[f"n{results}", 0, f"tok-{results}", None]]}))


def sqlite_run(directory, results):
    path = pathlib.Path(directory) / "run.sqlite"

    def call(kind, **fields):
        answer = json.loads(native.store_sqlite_json(json.dumps({"path": str(path), "operation": {"kind": kind,
                                                                                                  **fields}})))
        assert not (isinstance(answer, dict) and "error" in answer), answer
        return answer

    seed(call, results)
    return {"MARNIVOLE_BACKEND": "sqlite", "MARNIVOLE_META_SQLITE_PATH": str(path)}


def postgres_run(dsn, results):
    base = "bench_" + uuid.uuid4().hex[:8]

    def call(kind, **fields):
        answer = json.loads(native.store_postgres_json(json.dumps({"dsn": dsn, "schema": base,
                                                                   "operation": {"kind": kind, **fields}})))
        assert not (isinstance(answer, dict) and "error" in answer), answer
        return answer

    call("ensure_schema")
    seed(call, results)
    return {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": base}


def fetch(url):
    size = 0
    with httpx.stream("GET", url, timeout=600) as answer:
        assert answer.status_code == 200, (url, answer.status_code)
        for piece in answer.iter_raw():
            size += len(piece)
    return size


def measure(env, path, count):
    """`count` requests of `path` at once on a fresh server."""
    with http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                  env) as (url, process):
        base_kb = status_kb(process, "VmRSS")
        start = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            sizes = list(pool.map(fetch, [url + path] * count))
        seconds = time.perf_counter() - start
        peak_kb = status_kb(process, "VmHWM")
        time.sleep(2.5)
        after_kb = status_kb(process, "VmRSS")
    return {"s": seconds, "answer MB": sizes[0] / 1e6, "peak RSS MB": peak_kb / 1024,
            "grew MB": (peak_kb - base_kb) / 1024, "RSS after MB": after_kb / 1024}


def dropped(dsn, env):
    """Drops the run's schema from the PostgreSQL server."""
    import psycopg

    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute(f'DROP SCHEMA IF EXISTS "{env["MARNIVOLE_PG_SCHEMA_BASE"]}" CASCADE')


def backends():
    yield "sqlite", sqlite_run, lambda env: None
    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN")
    if dsn:
        yield "postgres", lambda directory, results: postgres_run(dsn, results), lambda env: dropped(dsn, env)


def report(backend, make, drop):
    def run():
        with tempfile.TemporaryDirectory() as directory:
            env = make(directory, RESULTS)
            try:
                figures = {}
                paths = views(RESULTS)
                for view, path in paths.items():
                    for name, value in measure(env, path, 1).items():
                        figures[f"{view} {name}"] = round(value, 3)
                for view in CONCURRENT_VIEWS:
                    for name, value in measure(env, paths[view], CONCURRENT).items():
                        figures[f"{CONCURRENT} x {view} {name}"] = round(value, 3)
                return figures, {}
            finally:
                drop(env)

    return Report(f"run views {backend}, {RESULTS} results of 1.5 MB state each", run,
                  target="peak RSS of a small answer near the server's idle RSS", higher_is_better=())


def reports():
    for backend, make, drop in backends():
        yield report(backend, make, drop)
