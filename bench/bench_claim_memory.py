"""Memory of the HTTP server (`api_run_server`) on PostgreSQL under runtime
claims that each answer the most a claim hands out (16 MiB).

The runtime lane holds 128 step messages of 2 MiB payload each (the server of
scripts/pg.sh, MARNIVOLE_TEST_PG_DSN, a fresh schema dropped afterwards).
Eight workers, each on a keep-alive connection of its own, claim (limit
1,000, a lease of 1 s) again and again for 8 rounds, a round every 1.05 s
so that the leases have run out: each claim that finds messages takes 8 of
them and answers 16 MiB. Reported (ours alone, no peer): the server's RSS
before the claims, its peak during them and 1.5 s after the last (the
memory of a large answer goes back within about a second), and the time of
a claim that handed out work (p50, max).
"""

from __future__ import annotations

import json
import os
import pathlib
import statistics
import sys
import threading
import time
import uuid

import httpx

import http_peers
import marnivole._native as native
from run import Report

MESSAGES = 128
PAYLOAD_BYTES = 2 * 1024 * 1024
WORKERS = 8
ROUNDS = 8
LANE = {"namespace": "workflow", "purpose": "system", "inbox_id": "workflow-runtime", "recipient_id": "python-worker",
        "sender_id": "native-scheduler"}


def rss_mb(pid: int) -> float:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def seeded_schema(dsn: str) -> str:
    schema = f"bench_claims_{uuid.uuid4().hex[:12]}"

    def call(kind, **fields):
        native.store_postgres_json(json.dumps({"dsn": dsn, "schema": schema, "operation": {"kind": kind, **fields}}))

    call("ensure_schema")
    payload = json.dumps({"expected_event_seq": 1, "pad": "x" * PAYLOAD_BYTES})
    for index in range(MESSAGES):
        call("project_lane_message", message_id=f"m{index:03d}", conversation_id="c", msg_type="workflow.step.execute",
             status="pending", created_at=0, available_at=0, run_id="r", step_id="s", correlation_id="r",
             payload_json=payload, **LANE)
    return schema


def claims(url: str, pid: int) -> dict[str, float]:
    times: list[float] = []
    failures: list[str] = []
    peak = [rss_mb(pid)]
    done = threading.Event()

    def worker(name: str) -> None:
        with httpx.Client(base_url=url, timeout=120) as client:
            for _ in range(ROUNDS):
                start = time.perf_counter()
                answer = client.post("/internal/runtime/claim", headers={"x-marnivole-roles": "worker"},
                                     json={"claimed_by": name, "limit": 1000, "lease_seconds": 1})
                elapsed = (time.perf_counter() - start) * 1000
                if answer.status_code != 200:
                    failures.append(answer.text[:200])
                elif answer.json()["work"]:
                    times.append(elapsed)
                time.sleep(1.05)

    def watch() -> None:
        while not done.is_set():
            peak[0] = max(peak[0], rss_mb(pid))
            time.sleep(0.02)

    watcher = threading.Thread(target=watch)
    watcher.start()
    workers = [threading.Thread(target=worker, args=(f"w{index}",)) for index in range(WORKERS)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    done.set()
    watcher.join()
    if failures:
        raise RuntimeError(f"claims failed: {failures[:3]}")
    time.sleep(1.5)
    return {"RSS MB peak": peak[0], "RSS MB after": rss_mb(pid), "claims answered": float(len(times)),
            "claim p50 ms": statistics.median(times), "claim max ms": max(times)}


def claim_memory():
    import psycopg

    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN", "")
    if not dsn:
        raise RuntimeError("MARNIVOLE_TEST_PG_DSN is not set (scripts/pg.sh start prints it)")
    schema = seeded_schema(dsn)
    try:
        settings = {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": schema}
        with http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                      settings) as (url, process):
            httpx.get(url + "/health")
            figures = {"RSS MB before": rss_mb(process.pid)}
            figures |= claims(url, process.pid)
            return figures, {}
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def reports():
    yield Report("claims_16mib_pg", claim_memory, target="RSS after within 64 MB of before")


if __name__ == "__main__":
    sys.exit("run through bench/run.py claim_memory")
