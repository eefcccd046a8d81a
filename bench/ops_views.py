"""The operator views over 1,000 runs with 200 run events each (every tenth
a usage event) and 1,000 "workflow" lane messages, on SQLite and on
PostgreSQL; and the server's memory while it answers them over large stored
payloads.

    python bench/ops_views.py [sqlite|postgres|memory_sqlite|memory_postgres ...]
    python bench/run.py ops_views

The native program bench/native/ops_views_bench writes the fixture through
the store operations (one transaction) and times the views on the store,
without the server: the dashboard, the resources view and the timeline
(each read and answer, at the default limit), and the dashboard's narrow
reads one by one (the run statuses, the lane counts by status, the count of
parity-mismatch events, the kept usage events with their token counts, the
first runs whole). Then our server (`api_run_server`) on the same database
answers the dashboard over HTTP, one request at a time: the latency as a
client sees it.

Printed per backend, ours alone (no peer serves these views): the HTTP
latency (p50, p99), and the views and reads in ms (each the best of
STAGE_REPS). PostgreSQL needs MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start
prints it); the schema is made for the run and dropped afterwards.

The memory case (`memory_sqlite`, `memory_postgres`): our server on a fresh
database admits MEMORY_RUNS runs over HTTP, each with an `initial_state` of
INITIAL_STATE_BYTES (stored in its "run.created" event and in its lane
message), then answers operator views: five dashboards one after another,
then 8 and 16 concurrent resources views, then 8 and 16 concurrent
dashboards; last, LARGE_EVENTS runs get a run event of INITIAL_STATE_BYTES
(written through the store protocol) and one timeline answers them all, a
large answer whose memory goes back to the system once it is written.
Printed per step: the server's RSS before it, its peak during it (VmHWM,
reset before each step) and after IDLE_SECONDS of idling, in MB, and the
size of one answer in KB.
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
MEMORY_RUNS = 100
INITIAL_STATE_BYTES = 1_500_000
IDLE_SECONDS = 3
RESOURCES = "/api/workflow/resources"
TIMELINE = "/api/workflow/scheduler/timeline"
LARGE_EVENTS = 60
STAGE_REPS = 7
HTTP_REQUESTS = 20
SECRET = "ops-views-bench-secret-0123456789abcdef"
DASHBOARD = "/api/workflow/operator/dashboard"


def native(program, *args, env=None):
    done = subprocess.run([str(program), *args], check=True, capture_output=True, text=True,
                          env={**os.environ, **(env or {})})
    return done.stdout


def bearer():
    token = jwt.encode({"exp": int(time.time()) + 3600, "sub": "bench", "role": "rw"}, SECRET, algorithm="HS256")
    return {"authorization": f"Bearer {token}"}


def http_latency(settings):
    """p50 and p99 ms of the dashboard over HTTP, one request at a time."""
    server = http_peers.child_server("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                     {"JWT_SECRET": SECRET, **settings})
    with server as url, httpx.Client(base_url=url, headers=bearer(), timeout=120) as client:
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
    """The native timings, in ms."""
    figures = json.loads(native(program, "time", store, str(STAGE_REPS), env=env))
    assert figures["runs"] == RUNS, figures
    names = {"dashboard": "dashboard ms", "resources": "resources ms", "timeline": "timeline ms",
             "run_statuses": "run statuses read ms", "lane_counts": "lane counts read ms",
             "parity_count": "parity count read ms", "usage_amounts": "usage amounts read ms",
             "process_table": "process table read ms"}
    return {label: figures[name] / 1e6 for name, label in names.items()}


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


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def reset_peak(pid):
    """Starts VmHWM afresh at the current RSS (Linux clear_refs 5)."""
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def concurrent_gets(url, path, clients):
    """`clients` requests at once, one per connection; the answer size."""
    from concurrent.futures import ThreadPoolExecutor

    def one(_):
        with httpx.Client(base_url=url, headers=bearer(), timeout=600) as client:
            answer = client.get(path)
            assert answer.status_code == 200, answer.text[:200]
            return len(answer.content)

    with ThreadPoolExecutor(clients) as pool:
        return max(pool.map(one, range(clients)))


def memory_steps(url, pid, append_event):
    """The steps of the memory case: (name, RSS before, peak, after idling
    in MB, answer KB)."""
    blob = "x" * INITIAL_STATE_BYTES
    run_ids = []
    with httpx.Client(base_url=url, headers=bearer(), timeout=120) as client:
        for index in range(MEMORY_RUNS):
            answer = client.post("/api/workflow/runs", json={
                "workflow_id": "wf-memory", "conversation_id": f"conv-{index}", "initial_state": {"blob": blob}})
            assert answer.status_code == 202, answer.text[:200]
            run_ids.append(answer.json()["run_id"])
    time.sleep(IDLE_SECONDS)
    steps = [("5 dashboards in turn", DASHBOARD, 1, 5), ("8 resources at once", RESOURCES, 8, 1),
             ("16 resources at once", RESOURCES, 16, 1), ("8 dashboards at once", DASHBOARD, 8, 1),
             ("16 dashboards at once", DASHBOARD, 16, 1), ("1 timeline of large events", TIMELINE, 1, 1)]
    figures = {}
    for name, path, clients, rounds in steps:
        if path == TIMELINE:
            trace = json.dumps({"trace": blob})
            for run_id in run_ids[:LARGE_EVENTS]:
                append_event(run_id, "workflow.trace.v1", trace)
        before = status_kb(pid, "VmRSS") / 1024
        reset_peak(pid)
        size = 0
        for _ in range(rounds):
            size = concurrent_gets(url, path, clients)
        peak = status_kb(pid, "VmHWM") / 1024
        time.sleep(IDLE_SECONDS)
        figures |= {f"{name}: RSS MB before": before, f"{name}: RSS MB peak": peak,
                    f"{name}: RSS MB after": status_kb(pid, "VmRSS") / 1024, f"{name}: answer KB": size / 1024}
    return figures


def memory_figures(settings, append_event):
    env = {"JWT_SECRET": SECRET, "MARNIVOLE_RUNTIME_MAX_QUEUE": str(10 * MEMORY_RUNS), **settings}
    with http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                  env) as (url, process):
        return memory_steps(url, process.pid, append_event)


def sqlite_memory():
    import marnivole._native as native

    with tempfile.TemporaryDirectory() as directory:
        path = str(pathlib.Path(directory) / "memory.sqlite")

        def append_event(run_id, event_type, payload):
            native.store_sqlite_json(json.dumps({"path": path, "operation": {
                "kind": "append_server_run_event", "run_id": run_id, "event_type": event_type,
                "payload_json": payload}}))

        return memory_figures({"MARNIVOLE_META_SQLITE_PATH": path}, append_event)


def postgres_memory():
    import marnivole._native as native
    import psycopg

    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN")
    if not dsn:
        raise RuntimeError("MARNIVOLE_TEST_PG_DSN is not set (scripts/pg.sh start prints it)")
    schema = "bench_ops_memory_" + secrets.token_hex(4)

    def append_event(run_id, event_type, payload):
        native.store_postgres_json(json.dumps({"dsn": dsn, "schema": schema, "operation": {
            "kind": "append_server_run_event", "run_id": run_id, "event_type": event_type,
            "payload_json": payload}}))

    try:
        return memory_figures({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": schema},
                              append_event)
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


BACKENDS = {"sqlite": sqlite_figures, "postgres": postgres_figures}
MEMORY = {"memory_sqlite": sqlite_memory, "memory_postgres": postgres_memory}


def reports():
    from run import Report

    for name, figures in BACKENDS.items():
        yield Report(f"dashboard_{name}", lambda figures=figures: (figures(), {}),
                     target="http p50 and each read in ms", higher_is_better=())
    for name, figures in MEMORY.items():
        yield Report(name, lambda figures=figures: (figures(), {}),
                     target="peak and after bounded by the answers, whatever the stored payloads weigh",
                     higher_is_better=())


def main(argv):
    cases = BACKENDS | MEMORY
    for name in argv or list(cases):
        for figure, value in cases[name]().items():
            print(f"{name:<15} {figure:<40} {value:10.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
