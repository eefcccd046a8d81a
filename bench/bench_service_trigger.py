"""The service trigger: the latency of a taken trigger as the "workflow"
namespace grows, and its throughput on PostgreSQL against run submission.
There is no outside peer; the second figure is reported as a ratio to run
submission on the same server.

Taken-trigger latency (SQLite, the native program bench/native/
service_trigger_bench on a store filled by service_registry_bench): 10^3,
10^4 and 10^5 events in "workflow"; each taken trigger admits a run and
replays the namespace twice (the definition, then the fold), so its cost
grows with the log. Also printed: a trigger held back by an active child run
(one row and one run read) and the growth from one size to the next.

Throughput (PostgreSQL, MARNIVOLE_TEST_PG_DSN, one server): 8 clients, each
triggering its own "workflow" service for a fixed time, against 8 clients
submitting runs to /api/workflow/runs for the same time. Every admission of
both passes the runtime queue admission lock (class 73). So that every
trigger is taken and both queues stay short, each client then ends its run
and completes its lane message on a psycopg connection of its own, the same
two statements after a trigger as after a submission.
"""

from __future__ import annotations

import json
import os
import secrets
import subprocess
import tempfile
import threading
import time

import httpx
import jwt
import psycopg

import http_peers
from native_programs import build
from run import Report

SIZES = (1000, 10_000, 100_000)
CLIENTS = 8
DURATION = 5.0
SECRET = "service-trigger-bench-secret-of-32-bytes"


def taken_latency(size: int):
    def measure():
        filler = build("service_registry_bench")
        program = build("service_trigger_bench")
        services = max(1, size // 100)
        with tempfile.TemporaryDirectory() as directory:
            subprocess.run([str(filler), "fill", directory, str(size), str(services)], check=True)
            out = subprocess.run([str(program), "time", directory, str(min(services, 50))], check=True,
                                 capture_output=True, text=True).stdout
        figures = json.loads(out)
        return {"taken ms": figures["taken"] / 1e6, "held ms": figures["held"] / 1e6}, {}
    return measure


def operator_headers():
    claims = {"sub": "bench", "role": "rw", "exp": int(time.time()) + 3600}
    return {"authorization": "Bearer " + jwt.encode(claims, SECRET, algorithm="HS256")}


def settle(conn, schema: str, run_id: str):
    conn.execute(f'UPDATE "{schema}".server_runs SET status = %s WHERE run_id = %s', ("succeeded", run_id))
    conn.execute(f'UPDATE "{schema}".projected_lane_messages SET status = %s WHERE correlation_id = %s',
                 ("completed", run_id))


def loop_clients(url: str, dsn: str, schema: str, call) -> float:
    """Admissions per second of CLIENTS threads calling `call(client, index)`
    (which answers the admitted run id) for DURATION seconds."""
    counts = [0] * CLIENTS
    start = threading.Barrier(CLIENTS + 1)

    def client_loop(index: int):
        with httpx.Client(base_url=url, headers=operator_headers(), timeout=60) as client, \
                psycopg.connect(dsn, autocommit=True) as conn:
            start.wait()
            deadline = time.monotonic() + DURATION
            while time.monotonic() < deadline:
                settle(conn, schema, call(client, index))
                counts[index] += 1

    threads = [threading.Thread(target=client_loop, args=(i,)) for i in range(CLIENTS)]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.monotonic()
    for thread in threads:
        thread.join()
    return sum(counts) / (time.monotonic() - began)


def pg_throughput():
    dsn = os.environ["MARNIVOLE_TEST_PG_DSN"]
    schema = "bench_trigger_" + secrets.token_hex(4)
    env = {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": schema,
           "JWT_SECRET": SECRET, "MARNIVOLE_RUNTIME_MAX_QUEUE": "1000"}
    try:
        with http_peers.ours(env) as url:
            with httpx.Client(base_url=url, headers=operator_headers(), timeout=60) as client:
                for index in range(CLIENTS):
                    answer = client.post("/api/workflow/services", json={"service_id": f"w{index}", "target_ref": "wf"})
                    assert answer.status_code == 200, answer.text

            def trigger(client, index):
                answer = client.post(f"/api/workflow/services/w{index}/trigger", json={"trigger_type": "restart"})
                assert answer.status_code == 200, answer.text
                run_id = answer.json()["current_child_run_id"]
                assert run_id, answer.text
                return run_id

            def submit(client, index):
                answer = client.post("/api/workflow/runs", json={"workflow_id": "wf", "conversation_id": f"c{index}"})
                assert answer.status_code == 202, answer.text
                return answer.json()["run_id"]

            triggers = loop_clients(url, dsn, schema, trigger)
            submissions = loop_clients(url, dsn, schema, submit)
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
    return {"admissions/s": triggers}, {"run submission": {"admissions/s": submissions}}


def reports():
    for size in SIZES:
        yield Report(f"taken_trigger_sqlite_{size}_events", taken_latency(size), target="linear growth")
    yield Report("pg_triggers_vs_submissions_8_clients", pg_throughput, target="reported",
                 higher_is_better=("admissions/s",))
