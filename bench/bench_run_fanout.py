"""One worker result with many successors, over HTTP, ours
(`api_run_server`) on a SQLite file and on PostgreSQL (the server of
scripts/pg.sh, MARNIVOLE_TEST_PG_DSN), each case on a fresh database:

- fan-out n: a run without routes is submitted and its first step claimed;
  the worker posts one success effect whose successors are n distinct
  nodes ({"node_id":"nI","join_mask":0}); the answer comes once the step is
  recorded and its n step messages are projected, all in the result's one
  transaction. Then the first of those messages is claimed and its result
  posted without successors: the next report of a run with n - 1 live
  messages;
- join max: a run with one join node "j" gets, in one result, as many
  successors {"node_id":"j","join_mask":1} as a 2 MiB body holds: every
  token arrives at the join in that one step and they collapse into one.

Figures (ours alone; with MARNIVOLE_BENCH_BASELINE=REV also REV's package,
as the peer "REV"): "applied", 1 when the result was applied and 0 when it
was refused (409) for writing more than the 64 MiB of step messages one
result may write; "result s", the time to answer the result, and "result
server cpu s", the CPU time the server spent on it (SQLite's work included,
PostgreSQL's not; steadier than the time on a busy machine); "beside submit
s", the time to answer a run submission sent on another connection 50 ms
after the result (on SQLite it waits for the result's whole transaction,
the store's write lock; on PostgreSQL for the runtime inbox's lock, which
the result holds from its first step message until it commits); "next
result s" (an applied fan-out only); "server MB", the server's peak
resident memory.

Every step message of a fan-out carries the run state, whose frontier holds
the n tokens, so a fan-out of n would write n messages of O(n) bytes (some
50·n² bytes: 5 GB for n = 10,000, 195 GB for the 60,228 successors of the
2 MiB body); past the bound the result is refused before anything is
written. The sizes are BENCH_FANOUT_SIZES (default "100,1000,10000,max",
"max" the fan-out of the 2 MiB body). A baseline whose fan-out grows as n
cubed is run only up to BENCH_FANOUT_BASELINE_MAX successors (default
1000), and never on the 2 MiB body.

The baseline package is built once from REV's sources (pip install
--target build/bench-baseline/REV/site; a few minutes the first time) and
served from there (PYTHONPATH).
"""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import httpx

import http_peers
from baseline_sources import revision_sources
from run import Report

WORKER = {"x-marnivole-roles": "worker"}
BODY_LIMIT = 2097152
BESIDE_DELAY = 0.05
SIZES = os.environ.get("BENCH_FANOUT_SIZES", "100,1000,10000,max").split(",")
BASELINE_MAX = int(os.environ.get("BENCH_FANOUT_BASELINE_MAX", "1000"))


def baseline_site(revision: str) -> tuple[str, pathlib.Path]:
    """REV's package installed under build/bench-baseline/REV/site."""
    short, source = revision_sources(revision, "package")
    site = source.parent / "site"
    if not (site / "marnivole").exists():
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                        "--target", str(site), str(source)], check=True)
    return short, site


@contextlib.contextmanager
def database(backend: str):
    """The settings of a server on a fresh database of `backend`."""
    if backend == "sqlite":
        with tempfile.TemporaryDirectory() as directory:
            yield {"MARNIVOLE_META_SQLITE_PATH": str(pathlib.Path(directory) / "fanout.sqlite")}
        return
    import psycopg

    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN", "")
    if not dsn:
        raise RuntimeError("MARNIVOLE_TEST_PG_DSN is not set (scripts/pg.sh start prints it)")
    schema = f"bench_fanout_{uuid.uuid4().hex[:12]}"
    try:
        yield {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": schema}
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def peak_rss_mb(process) -> float:
    for line in open(f"/proc/{process.pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds(process) -> float:
    """The CPU time of the process's threads so far, to the nanosecond
    (/proc/<pid>/task/*/schedstat; its threads live as long as the server)."""
    total = 0
    for task in pathlib.Path(f"/proc/{process.pid}/task").iterdir():
        with contextlib.suppress(OSError):
            total += int((task / "schedstat").read_text().split()[0])
    return total / 1e9


def post(client: httpx.Client, path: str, body: dict | bytes, headers: dict | None = None,
         accept: tuple[int, ...] = (200, 202)) -> tuple[float, httpx.Response]:
    data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode()
    started = time.perf_counter()
    answer = client.post(path, content=data, headers={"content-type": "application/json", **(headers or {})})
    took = time.perf_counter() - started
    if answer.status_code not in accept:
        raise RuntimeError(f"{path} answered {answer.status_code}: {answer.text[:300]}")
    return took, answer


def claim_one(client: httpx.Client, run_id: str) -> dict:
    _, answer = post(client, "/internal/runtime/claim", {"claimed_by": "w", "limit": 1, "lease_seconds": 86400,
                                                          "run_id": run_id}, WORKER)
    (work,) = answer.json()["work"]
    return {key: work[key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}


def result_body(handoff: dict, successors: str) -> bytes:
    return (b'{"handoff":' + json.dumps(handoff, separators=(",", ":")).encode() +
            b',"effect":{"contract_version":1,"effect_id":"e-' + handoff["message_id"].encode() +
            b'","successors":[' + successors.encode() + b"]}}")


def fanout_successors(n: int) -> str:
    return ",".join(f'{{"node_id":"n{i}","join_mask":0}}' for i in range(n))


def most_successors(handoff: dict, successor) -> int:
    """The most successors `successor(i)` a result body of at most 2 MiB holds."""
    room = BODY_LIMIT - len(result_body(handoff, ""))
    n = 0
    while room >= len(successor(n)) + (1 if n else 0):
        room -= len(successor(n)) + (1 if n else 0)
        n += 1
    return n


def measure(settings: dict, site: pathlib.Path | None, case: str, n: str) -> dict[str, float]:
    # Room for every message of the fan-out in the queue bound, so that the
    # submission beside it is admitted.
    env = {**settings, "MARNIVOLE_RUNTIME_MAX_QUEUE": "1000000"}
    if site is not None:
        env["PYTHONPATH"] = str(site)
    script = "import marnivole._native as n; n.api_run_server()"
    with http_peers.child_process(script, http_peers.free_port(), env) as (url, process):
        with httpx.Client(base_url=url, timeout=None) as client, httpx.Client(base_url=url, timeout=None) as beside:
            submit = {"run_id": "fan", "workflow_id": "wf-bench", "conversation_id": "c-fan"}
            if case == "join":
                submit["join_node_ids"] = ["j"]
            post(client, "/api/workflow/runs", submit)
            handoff = claim_one(client, "fan")
            if case == "join":
                one = '{"node_id":"j","join_mask":1}'
                count = most_successors(handoff, lambda i: one)
                successors = ",".join([one] * count)
            else:
                count = most_successors(handoff, lambda i: f'{{"node_id":"n{i}","join_mask":0}}') if n == "max" \
                    else int(n)
                successors = fanout_successors(count)
            body = result_body(handoff, successors)
            assert len(body) <= BODY_LIMIT, len(body)

            waited: list[float] = []

            def submit_beside():
                time.sleep(BESIDE_DELAY)
                took, _ = post(beside, "/api/workflow/runs", {"run_id": "beside", "workflow_id": "wf-bench",
                                                              "conversation_id": "c-beside"})
                waited.append(took)

            thread = threading.Thread(target=submit_beside)
            cpu = cpu_seconds(process)
            thread.start()
            took, answer = post(client, "/internal/runtime/results", body, WORKER, accept=(200, 409))
            cpu = cpu_seconds(process) - cpu
            thread.join()
            applied = answer.status_code == 200
            if applied and answer.json().get("server_status") != "running":
                raise RuntimeError(f"the fan-out answered {answer.text[:300]}")
            if not applied and "bytes of step messages" not in answer.json().get("message", ""):
                raise RuntimeError(f"the fan-out was refused: {answer.text[:300]}")
            figures = {"successors": count, "applied": float(applied), "result s": took, "result server cpu s": cpu,
                       "beside submit s": waited[0]}
            if case == "fanout" and applied:
                nxt = claim_one(client, "fan")
                figures["next result s"], _ = post(client, "/internal/runtime/results", result_body(nxt, ""), WORKER)
            figures["server MB"] = peak_rss_mb(process)
            return figures


def reports():
    baseline = os.environ.get("MARNIVOLE_BENCH_BASELINE")
    sites: dict[str, tuple[str, pathlib.Path]] = {}

    def compare(backend: str, case: str, n: str):
        with database(backend) as settings:
            ours = measure(settings, None, case, n)
        peers = {}
        if baseline and (case == "join" or (n != "max" and int(n) <= BASELINE_MAX)):
            if baseline not in sites:
                sites[baseline] = baseline_site(baseline)
            short, site = sites[baseline]
            with database(backend) as settings:
                peers[short] = measure(settings, site, case, n)
        return ours, peers

    for backend in ("sqlite", "pg"):
        for n in SIZES:
            yield Report(f"fanout_{n}_{backend}", lambda backend=backend, n=n: compare(backend, "fanout", n),
                         higher_is_better=("successors", "applied"))
        yield Report(f"join_max_{backend}", lambda backend=backend: compare(backend, "join", "max"),
                     higher_is_better=("successors", "applied"))


if __name__ == "__main__":
    sys.exit("run through bench/run.py run_fanout")
