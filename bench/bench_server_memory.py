"""The memory of the HTTP server (`api_run_server`) under many large reads at
once, ours alone, on SQLite and on PostgreSQL.

The run: submitted through the server, then a dozen worker results (claim,
then result, through the worker endpoints), each adding 1.5 MB of state, so
that its recorded steps hold a state growing to 18 MB (the run's events hold
about 120 MB). Reported per store, each scenario on a fresh server over the
same database (RSS from /proc, sampled every 20 ms):

- seeding: the server's idle RSS before the run is written, its peak while
  it is written and its RSS 2.5 s after (memory goes back: within about
  100 MiB of idle);
- "mix 32": 32 concurrent requests mixing polls (limit 10,000), event
  streams, the checkpoints list, a checkpoint, replays and the steps list:
  every answer compared with the same request's answer alone (all equal: 1),
  the answers that were not 200 (a 503 would be the budget's wait running
  out), the peak RSS against the bound (the budget plus the idle RSS plus
  64 MiB), the RSS 2.5 s after, and whether the server still answers;
- the issue's table: 1 poll, 12 concurrent polls, 12 concurrent requests of
  each view: the peak RSS over idle.

MARNIVOLE_SERVER_MEMORY_BUDGET_MIB is left at its default (512) unless
BENCH_MEMORY_BUDGET_MIB sets it. A server past BENCH_RSS_CAP_MB (default
8,000) is killed and the scenario reported as such (the code before the
budget grows without bound). PostgreSQL: set MARNIVOLE_TEST_PG_DSN
(scripts/pg.sh start); without it only SQLite runs. To measure other code,
put its package first on PYTHONPATH (the servers are child processes that
inherit it).
"""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import tempfile
import threading
import time
import uuid

import httpx

import http_peers
from run import Report

RESULTS = 12
STATE_BYTES_PER_RESULT = 1_500_000
BUDGET_MIB = int(os.environ.get("BENCH_MEMORY_BUDGET_MIB", "512"))
RSS_CAP_MB = float(os.environ.get("BENCH_RSS_CAP_MB", "8000"))
MARGIN_MB = 64
WORKER = {"x-marnivole-roles": "worker"}
READER = {"x-marnivole-roles": "ro"}
MIDDLE = RESULTS // 2
VIEWS = {
    "poll": "/api/runs/r1/events/poll?limit=10000",
    "events": "/api/workflow/runs/r1/events",
    "checkpoints": "/api/workflow/runs/r1/checkpoints",
    "checkpoint": f"/api/workflow/runs/r1/checkpoints/{MIDDLE}",
    "replay": f"/api/workflow/runs/r1/replay?target_step_seq={RESULTS - 1}",
    "steps": "/api/workflow/runs/r1/steps",
}


def rss_mb(pid: int) -> float:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class Sampler:
    """The peak RSS of a process while in use; kills it past the cap."""

    def __init__(self, process):
        self.process = process
        self.peak = rss_mb(process.pid)
        self.killed = False
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self):
        while not self._done.is_set():
            try:
                now = rss_mb(self.process.pid)
            except (FileNotFoundError, RuntimeError, ProcessLookupError):
                return
            self.peak = max(self.peak, now)
            if now > RSS_CAP_MB:
                self.killed = True
                self.process.kill()
                return
            time.sleep(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


def server(env):
    settings = dict(env)
    settings["MARNIVOLE_SERVER_MEMORY_BUDGET_MIB"] = str(BUDGET_MIB)
    return http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                    settings)


def seed(url: str) -> None:
    """The run, its dozen results each adding 1.5 MB of state."""
    routes = [{"source_node_id": f"n{i}", "target_node_id": f"n{i + 1}"} for i in range(RESULTS + 1)]
    with httpx.Client(base_url=url, timeout=300) as client:
        submitted = client.post("/api/workflow/runs", headers={"x-marnivole-roles": "rw"},
                                json={"run_id": "r1", "workflow_id": "wf", "conversation_id": "c1",
                                      "runtime_routes": routes, "start_node_id": "n0"})
        assert submitted.status_code == 202, submitted.text
        for index in range(RESULTS):
            work = client.post("/internal/runtime/claim", headers=WORKER,
                               json={"claimed_by": "w1", "limit": 1, "lease_seconds": 300}).json()["work"]
            assert len(work) == 1, work
            handoff = {key: work[0][key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}
            update = {f"blob{index:02d}": "x" * STATE_BYTES_PER_RESULT}
            answer = client.post("/internal/runtime/results", headers=WORKER, json={
                "handoff": handoff, "effect": {"contract_version": 1, "effect_id": f"e{index}", "status": "success",
                                               "state_update": [["u", update]], "result": {"step": index}}})
            assert answer.status_code == 200, answer.text[:300]


def fetch(url: str, path: str) -> tuple[int, str, int]:
    """Status, digest and size of one answer, read as it comes."""
    digest = hashlib.sha256()
    size = 0
    with httpx.stream("GET", url + path, headers=READER, timeout=600) as answer:
        for piece in answer.iter_raw():
            digest.update(piece)
            size += len(piece)
        return answer.status_code, digest.hexdigest(), size


def concurrently(url: str, paths: list[str]) -> list[tuple[int, str, int] | str]:
    answers: list[tuple[int, str, int] | str] = [""] * len(paths)

    def one(index: int) -> None:
        try:
            answers[index] = fetch(url, paths[index])
        except httpx.HTTPError as error:
            answers[index] = f"{type(error).__name__}"

    threads = [threading.Thread(target=one, args=(index,)) for index in range(len(paths))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def alive(url: str) -> float:
    try:
        return 1.0 if httpx.get(url + "/health", timeout=10).status_code == 200 else 0.0
    except httpx.HTTPError:
        return 0.0


def seeding(env) -> dict[str, float]:
    with server(env) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            seed(url)
        time.sleep(2.5)
        return {"idle MB": idle, "seeding peak MB": sampler.peak, "after seeding MB": rss_mb(process.pid)}


def scenario(env, paths: list[str], lone: dict[str, tuple[int, str, int]] | None = None) -> dict[str, float]:
    with server(env) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        started = time.perf_counter()
        with Sampler(process) as sampler:
            answers = concurrently(url, paths)
        seconds = time.perf_counter() - started
        figures = {"idle MB": idle, "peak MB": sampler.peak, "grew MB": sampler.peak - idle, "s": seconds}
        if sampler.killed:
            figures["killed at cap"] = 1.0
            return figures
        figures["not 200"] = float(sum(1 for answer in answers if not isinstance(answer, tuple) or answer[0] != 200))
        if lone is not None:
            figures["all equal"] = float(all(answer == lone[path] for answer, path in zip(answers, paths)))
            figures["bound MB"] = BUDGET_MIB + idle + MARGIN_MB
        figures["alive"] = alive(url)
        time.sleep(2.5)
        figures["after MB"] = rss_mb(process.pid)
        return figures


def lone_answers(env) -> dict[str, tuple[int, str, int]]:
    with server(env) as (url, _):
        return {path: fetch(url, path) for path in VIEWS.values()}


def sqlite_store(directory):
    return {"MARNIVOLE_BACKEND": "sqlite", "MARNIVOLE_META_SQLITE_PATH": str(pathlib.Path(directory) / "meta.sqlite")}


def measure_backend(env) -> dict[str, float]:
    figures = {f"seed {name}": value for name, value in seeding(env).items()}
    lone = lone_answers(env)
    mix = [list(VIEWS.values())[index % len(VIEWS)] for index in range(32)]
    figures |= {f"mix 32 {name}": value for name, value in scenario(env, mix, lone).items()}
    for name, paths in [("1 poll", [VIEWS["poll"]]), ("12 polls", [VIEWS["poll"]] * 12)] + [
            (f"12 {view}", [path] * 12) for view, path in VIEWS.items() if view != "poll"]:
        result = scenario(env, paths)
        figures[f"{name} grew MB"] = result["grew MB"]
        figures[f"{name} s"] = result["s"]
        if "killed at cap" in result:
            figures[f"{name} killed at cap"] = 1.0
    return {name: round(value, 2) for name, value in figures.items()}


def sqlite_memory():
    with tempfile.TemporaryDirectory() as directory:
        return measure_backend(sqlite_store(directory)), {}


def postgres_memory():
    import psycopg

    dsn = os.environ["MARNIVOLE_TEST_PG_DSN"]
    schema = "bench_memory_" + uuid.uuid4().hex[:8]
    try:
        return measure_backend({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn,
                                "MARNIVOLE_PG_SCHEMA_BASE": schema}), {}
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def reports():
    target = "mix 32: all equal, peak under the bound; after seeding within 100 MB of idle"
    yield Report("server memory sqlite", sqlite_memory, target=target, higher_is_better=())
    if os.environ.get("MARNIVOLE_TEST_PG_DSN"):
        yield Report("server memory postgres", postgres_memory, target=target, higher_is_better=())


if __name__ == "__main__":
    raise SystemExit("run through bench/run.py server_memory")
