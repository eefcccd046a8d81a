"""The run inspection views and the event stream of one long run, ours
(`api_run_server`) alone, on SQLite and on PostgreSQL: a run whose worker adds
20 bytes of state per step, at 1,000 / 2,000 / 4,000 / 8,000 recorded steps
(each recorded step stores the whole state, so the run's events hold about
steps^2 * 10 bytes). For each view, one request on a fresh server: its time,
the server's peak RSS while answering it, and its RSS a few seconds after
(the memory given back). The views: one checkpoint and one replay (the
middle step), the steps list, the checkpoints list, and the event stream
from seq 0.

PostgreSQL: set MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start); without it only
SQLite runs. BENCH_INSPECTION_STEPS (comma-separated) replaces the step
counts.
"""

from __future__ import annotations

import json
import os
import pathlib
import sqlite3
import tempfile
import time
import uuid

import httpx

import http_peers
import marnivole._native as native
from run import Report

STEPS = [int(n) for n in os.environ.get("BENCH_INSPECTION_STEPS", "1000,2000,4000,8000").split(",")]
STATE_BYTES_PER_STEP = 20
VIEWS = ("checkpoint", "replay", "steps", "checkpoints", "events")


def transition(kind, transition_id, expected, step, **fields):
    return {"contract_version": 1, "transition_id": transition_id, "expected_event_seq": expected, "kind": kind,
            "run_id": "r1", "workflow_id": "w1", "conversation_id": "c1", "step_seq": step, **fields}


def recorded_rows(template: str, steps: int):
    """The payload of each step after the first, the template's with the step,
    node, transition id and the state grown by 20 bytes a step."""
    payload = json.loads(template)
    workflow_state = {}
    for step in range(2, steps + 1):
        workflow_state[f"k{step:07d}"] = "v" * (STATE_BYTES_PER_STEP - 13)
        payload["transition_id"] = f"t-{step}"
        payload["reduced"]["transition_id"] = f"t-{step}"
        state = payload["reduced"]["state"]
        state["last_step_seq"] = step
        state["last_node_id"] = f"n{step % 7}"
        state["state"] = workflow_state
        if isinstance(payload["reduced"].get("state_json"), str):
            payload["reduced"]["state_json"] = json.dumps(state, separators=(",", ":"))
        payload["reduced"]["result"] = {"answer": step}
        yield ("r1", "workflow.recorded_transition.v1", json.dumps(payload, separators=(",", ":")),
               1_700_000_000_000 + step)


def seed(call, steps):
    call("create_server_run", run_id="r1", conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
    started = call("apply_recorded_runtime_transition", transition=transition(
        "start", "t-start", 0, 0, user_turn_node_id="t", initial_state={"question": "hi"},
        frontier={"pending": [["n0", 0, "tok-0", None]]}))
    call("apply_recorded_runtime_transition", transition=transition(
        "recorded_step_success", "t-1", started["event_seq"], 1, node_id="n0", token_id="tok-0",
        update={"answer": 1}, frontier={"pending": [["n1", 0, "tok-1", None]]}))


def sqlite_run(directory, steps):
    path = pathlib.Path(directory) / f"run{steps}.sqlite"

    def call(kind, **fields):
        return json.loads(native.store_sqlite_json(json.dumps({"path": str(path), "operation": {"kind": kind,
                                                                                                **fields}})))

    seed(call, steps)
    with sqlite3.connect(path) as conn:
        (template,) = conn.execute("SELECT payload_json FROM server_run_events ORDER BY seq DESC LIMIT 1").fetchone()
        conn.executemany("INSERT INTO server_run_events (run_id, event_type, payload_json, created_at_ms) "
                         "VALUES (?, ?, ?, ?)", recorded_rows(template, steps))
    return {"MARNIVOLE_BACKEND": "sqlite", "MARNIVOLE_META_SQLITE_PATH": str(path)}


def postgres_run(dsn, steps):
    import psycopg

    base = "bench_" + uuid.uuid4().hex[:8]

    def call(kind, **fields):
        return json.loads(native.store_postgres_json(json.dumps({"dsn": dsn, "schema": base,
                                                                 "operation": {"kind": kind, **fields}})))

    call("ensure_schema")
    seed(call, steps)
    with psycopg.connect(dsn, autocommit=True) as conn:
        table = f'"{base}".server_run_events'
        (template,) = conn.execute(f"SELECT payload_json FROM {table} ORDER BY seq DESC LIMIT 1").fetchone()
        with conn.cursor() as cursor:
            cursor.executemany(f"INSERT INTO {table} (run_id, event_type, payload_json, created_at_ms) "
                               "VALUES (%s, %s, %s, %s)", list(recorded_rows(template, steps)))
    return {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": base}


def status_kb(process, field):
    for line in pathlib.Path(f"/proc/{process.pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def view_path(view, steps):
    middle = steps // 2
    return {"checkpoint": f"/api/runs/r1/checkpoints/{middle}", "replay": f"/api/runs/r1/replay?target_step_seq={middle}",
            "steps": "/api/runs/r1/steps", "checkpoints": "/api/runs/r1/checkpoints",
            "events": "/api/runs/r1/events"}[view]


def measure_view(env, view, steps):
    with http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                  env) as (url, process):
        base_kb = status_kb(process, "VmRSS")
        size = 0
        start = time.perf_counter()
        with httpx.stream("GET", url + view_path(view, steps), timeout=600) as answer:
            assert answer.status_code == 200, (view, answer.status_code)
            for piece in answer.iter_raw():
                size += len(piece)
        seconds = time.perf_counter() - start
        peak_kb = status_kb(process, "VmHWM")
        time.sleep(2.5)
        after_kb = status_kb(process, "VmRSS")
    return {"s": seconds, "answer MB": size / 1e6, "peak RSS MB": peak_kb / 1024, "grew MB": (peak_kb - base_kb) / 1024,
            "RSS after MB": after_kb / 1024}


def backends():
    yield "sqlite", lambda directory, steps: sqlite_run(directory, steps)
    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN")
    if dsn:
        yield "postgres", lambda directory, steps: postgres_run(dsn, steps)


def report(backend, make, steps):
    def measure():
        with tempfile.TemporaryDirectory() as directory:
            env = make(directory, steps)
            figures = {}
            for view in VIEWS:
                for name, value in measure_view(env, view, steps).items():
                    figures[f"{view} {name}"] = round(value, 3)
            return figures, {}

    return Report(f"run inspection {backend} {steps} steps", measure, target="time and peak RSS not quadratic",
                  higher_is_better=())


def reports():
    for backend, make in backends():
        for steps in STEPS:
            yield report(backend, make, steps)
