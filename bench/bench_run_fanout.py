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

- run n: the whole of a run whose first step fans out to n successors
  that meet again at the join "j" (submitted with join_node_ids ["j"] and
  start_join_mask 1; every successor has join mask 1): after the fan-out,
  a worker claims each successor by run_id and posts its result (one
  successor, the join), then the join's, which completes the run. Figures:
  "fan-out s" (the first result), "first 5% p50 ms" (the median of the
  first n/20 successor results, each with about n messages of the run
  still live), "results s" (the sum of every result's time), "claims s"
  (the sum of the claims'), "run s" (submission to the completion's answer,
  end to end). The sizes are BENCH_FANOUT_RUN_SIZES (default "250,1000").

On PostgreSQL the fan-out case also says what a submission waits for while
a large result runs (the runtime inbox's lock, which the result takes with
its first step message and holds until it commits): a sampler on a
connection of its own looks, every 2 ms, for sessions waiting on an
advisory lock and at what the session blocking them does. "held by ... s"
are the sampled seconds by what the blocker was doing: "inserts" (its step
messages), "commit", "client" (idle in its transaction: the server's own
work between statements, such as writing the next payload) and "other".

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
import sys
import threading
import time
import uuid

import httpx

import http_peers
from baseline_sources import baseline_peers
from fresh_database import database
from run import Report

WORKER = {"x-marnivole-roles": "worker"}
BODY_LIMIT = 2097152
BESIDE_DELAY = 0.05
SIZES = os.environ.get("BENCH_FANOUT_SIZES", "100,1000,10000,max").split(",")
RUN_SIZES = os.environ.get("BENCH_FANOUT_RUN_SIZES", "250,1000").split(",")
SAMPLE_EVERY = 0.002
BASELINE_MAX = int(os.environ.get("BENCH_FANOUT_BASELINE_MAX", "1000"))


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


class LockWatch:
    """What sessions waiting on an advisory lock wait for: every SAMPLE_EVERY
    seconds, the sessions of one server (its libpq application name,
    PGAPPNAME) in an advisory-lock wait and, for the first of them, what the
    session blocking it does; the samples are counted by that
    (LockWatch.kinds), as seconds."""

    kinds = ("inserts", "commit", "client", "other")

    def __init__(self, dsn: str, application: str):
        self.dsn = dsn
        self.application = application
        self.seconds = dict.fromkeys(self.kinds, 0.0)
        self.seen = set()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.sample)

    @staticmethod
    def kind(state: str, query: str) -> str:
        if state.startswith("idle in transaction"):
            return "client"
        text = query.lstrip().upper()
        if text.startswith("INSERT") and "PROJECTED_LANE_MESSAGES" in text:
            return "inserts"
        if text.startswith("COMMIT"):
            return "commit"
        return "other"

    def sample(self):
        import psycopg

        with psycopg.connect(self.dsn, autocommit=True) as conn:
            last = time.perf_counter()
            while not self.stopping.is_set():
                rows = conn.execute(
                    "SELECT DISTINCT b.pid,b.state,b.query FROM pg_stat_activity w "
                    "CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS blocker(pid) "
                    "JOIN pg_stat_activity b ON b.pid=blocker.pid "
                    "WHERE w.wait_event_type='Lock' AND w.wait_event='advisory' AND w.application_name=%s",
                    (self.application,)).fetchall()
                now = time.perf_counter()
                for _, state, query in rows[:1]:
                    self.seconds[self.kind(state or "", query or "")] += now - last
                    self.seen.add(((state or "")[:20], (query or "")[:100]))
                last = now
                time.sleep(SAMPLE_EVERY)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()

    def figures(self) -> dict[str, float]:
        return {f"held by {kind} s": seconds for kind, seconds in self.seconds.items()}


def measure(settings: dict, site: pathlib.Path | None, case: str, n: str) -> dict[str, float]:
    # Room for every message of the fan-out in the queue bound, so that the
    # submission beside it is admitted.
    application = f"bench_fanout_{uuid.uuid4().hex[:12]}"
    env = {**settings, "MARNIVOLE_RUNTIME_MAX_QUEUE": "1000000", "PGAPPNAME": application}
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
            watch = LockWatch(settings["MARNIVOLE_PG_DSN"], application) if "MARNIVOLE_PG_DSN" in settings else None
            with watch or contextlib.nullcontext():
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
                       "beside submit s": waited[0], **(watch.figures() if watch else {})}
            if case == "fanout" and applied:
                nxt = claim_one(client, "fan")
                figures["next result s"], _ = post(client, "/internal/runtime/results", result_body(nxt, ""), WORKER)
            figures["server MB"] = peak_rss_mb(process)
            return figures


def measure_run(settings: dict, site: pathlib.Path | None, n: int) -> dict[str, float]:
    env = {**settings, "MARNIVOLE_RUNTIME_MAX_QUEUE": "1000000"}
    if site is not None:
        env["PYTHONPATH"] = str(site)
    script = "import marnivole._native as n; n.api_run_server()"
    with http_peers.child_process(script, http_peers.free_port(), env) as (url, _):
        with httpx.Client(base_url=url, timeout=None) as client:
            def timed_claim() -> tuple[float, dict]:
                started = time.perf_counter()
                handoff = claim_one(client, "fan")
                return time.perf_counter() - started, handoff

            started = time.perf_counter()
            post(client, "/api/workflow/runs", {"run_id": "fan", "workflow_id": "wf-bench", "conversation_id": "c-fan",
                                                "join_node_ids": ["j"], "start_join_mask": 1})
            claims, handoff = timed_claim()
            fanout, _ = post(client, "/internal/runtime/results",
                             result_body(handoff, ",".join(f'{{"node_id":"n{i}","join_mask":1}}' for i in range(n))),
                             WORKER)
            results = []
            for _ in range(n + 1):  # the successors, then the join
                took, handoff = timed_claim()
                claims += took
                last = handoff["step_id"] == "j"
                took, answer = post(client, "/internal/runtime/results",
                                    result_body(handoff, "" if last else '{"node_id":"j","join_mask":1}'), WORKER)
                results.append(took)
            run = time.perf_counter() - started
            if answer.json().get("server_status") != "succeeded":
                raise RuntimeError(f"the run ended with {answer.text[:300]}")
            first = sorted(results[:max(1, n // 20)])
            return {"successors": n, "fan-out s": fanout, "first 5% p50 ms": first[len(first) // 2] * 1000,
                    "results s": fanout + sum(results), "claims s": claims, "run s": run}


def reports():
    def compare(backend: str, case: str, n: str):
        def once(site):
            with database(backend, "fanout") as settings:
                return measure_run(settings, site, int(n)) if case == "run" else measure(settings, site, case, n)

        ours = once(None)
        return ours, baseline_peers(once, case == "join" or (n != "max" and int(n) <= BASELINE_MAX))

    for backend in ("sqlite", "pg"):
        for n in SIZES:
            yield Report(f"fanout_{n}_{backend}", lambda backend=backend, n=n: compare(backend, "fanout", n),
                         higher_is_better=("successors", "applied"))
        yield Report(f"join_max_{backend}", lambda backend=backend: compare(backend, "join", "max"),
                     higher_is_better=("successors", "applied"))
        for n in RUN_SIZES:
            yield Report(f"run_{n}_{backend}", lambda backend=backend, n=n: compare(backend, "run", n),
                         higher_is_better=("successors",))


if __name__ == "__main__":
    sys.exit("run through bench/run.py run_fanout")
