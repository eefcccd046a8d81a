"""The server under a bench, and the stores it serves.

`server(env, budget)` starts `api_run_server` in a child process over the
store `env` names (a temporary SQLite file, or a PostgreSQL schema of its
own: `sqlite_store`, `postgres_store`), with its memory budget, and ends it
on leaving; the child inherits PYTHONPATH, so that a bench measures other
code when its package comes first there. `seed` writes a run through a
header-mode server: r1 is a dozen worker results of 1.5 MB of state each
(its event stream is about 234 MB, its recorded steps hold a state growing
to 18 MB), the tiny run one result of a few bytes. `fresh(store, mode, ...)`
is a new server over a store seeded once per bench run with r1 and the tiny
run (`seeded_store`), removed when the run ends. PostgreSQL needs
MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start); without it `stores()` is
SQLite alone.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import pathlib
import tempfile
import uuid

import httpx

import http_peers
from server_harness.messages import MODES

BUDGET_MIB = int(os.environ.get("BENCH_MEMORY_BUDGET_MIB", "512"))
RESULTS = 12
STATE_BYTES_PER_RESULT = 1_500_000
WORKER = {"x-marnivole-roles": "worker"}


def stores() -> list[str]:
    return ["sqlite"] + (["postgres"] if os.environ.get("MARNIVOLE_TEST_PG_DSN") else [])


def server(env, budget_mib: int = BUDGET_MIB):
    """A server over `env`'s store at `budget_mib`, while in use: (its url, its process)."""
    settings = dict(env)
    settings["MARNIVOLE_SERVER_MEMORY_BUDGET_MIB"] = str(budget_mib)
    return http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                    settings)


def port_of(url: str) -> int:
    return int(url.rsplit(":", 1)[1])


def server_ended(process, name: str = "") -> dict[str, float]:
    """Whether the server ended before its case did (its exit status too:
    the negative of a signal that ended it)."""
    if process.poll() is None:
        return {f"{name}server ended early": 0.0}
    return {f"{name}server ended early": 1.0, f"{name}server exit status": float(process.returncode)}


def alive(url: str) -> float:
    """1 when the server still answers GET /health with a 200."""
    try:
        return 1.0 if httpx.get(url + "/health", timeout=10).status_code == 200 else 0.0
    except httpx.HTTPError:
        return 0.0


# The stores.


def sqlite_store(directory) -> dict[str, str]:
    return {"MARNIVOLE_BACKEND": "sqlite", "MARNIVOLE_META_SQLITE_PATH": str(pathlib.Path(directory) / "meta.sqlite")}


@contextlib.contextmanager
def postgres_store(prefix: str):
    """The settings of a PostgreSQL schema of its own, dropped on leaving."""
    import psycopg

    dsn = os.environ["MARNIVOLE_TEST_PG_DSN"]
    schema = prefix + uuid.uuid4().hex[:8]
    try:
        yield {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": schema}
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def on_postgres(prefix: str, measure):
    """`measure` of the settings of a PostgreSQL schema of its own, dropped
    afterwards."""
    with postgres_store(prefix) as env:
        return measure(env)


def on_store(store: str, prefix: str, measure):
    """`measure` of the settings of a fresh store: a temporary SQLite file,
    or a PostgreSQL schema of its own (named from `prefix`)."""
    if store == "postgres":
        return on_postgres(prefix, measure)
    with tempfile.TemporaryDirectory() as directory:
        return measure(sqlite_store(directory))


# Seeding.


def seed(url: str, run_id: str = "r1", results: int = RESULTS, state_bytes: int = STATE_BYTES_PER_RESULT) -> None:
    """A run, its results each adding `state_bytes` of state (the run r1:
    a dozen of 1.5 MB), written through the server at `url`: submitted, then
    each result claimed and handed back through the worker endpoints."""
    routes = [{"source_node_id": f"n{i}", "target_node_id": f"n{i + 1}"} for i in range(results + 1)]
    with httpx.Client(base_url=url, timeout=300) as client:
        submitted = client.post("/api/workflow/runs", headers={"x-marnivole-roles": "rw"},
                                json={"run_id": run_id, "workflow_id": "wf", "conversation_id": "c1",
                                      "runtime_routes": routes, "start_node_id": "n0"})
        assert submitted.status_code == 202, submitted.text
        for index in range(results):
            work = client.post("/internal/runtime/claim", headers=WORKER,
                               json={"claimed_by": "w1", "limit": 1, "lease_seconds": 300, "run_id": run_id}).json()["work"]
            assert len(work) == 1, work
            handoff = {key: work[0][key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}
            update = {f"blob{index:02d}": "x" * state_bytes}
            effect_id = f"e{index}" if run_id == "r1" else f"{run_id}-e{index}"
            answer = client.post("/internal/runtime/results", headers=WORKER, json={
                "handoff": handoff, "effect": {"contract_version": 1, "effect_id": effect_id, "status": "success",
                                               "state_update": [["u", update]], "result": {"step": index}}})
            assert answer.status_code == 200, answer.text[:300]


def seed_r1_and_tiny(env, *more: tuple[str, int]) -> None:
    """r1 and the tiny run (and each of `more`: a run id and its results
    of 1.5 MB), written through a header-mode server."""
    with server(env) as (url, _):
        seed(url)
        seed(url, "tiny", 1, 10)
        for run_id, results in more:
            seed(url, run_id, results)


_STORES = contextlib.ExitStack()
_SEEDED: dict[str, dict[str, str]] = {}
atexit.register(_STORES.close)


def seeded_store(store: str) -> dict[str, str]:
    """The settings of `store` seeded with r1 and the tiny run: seeded once
    per bench run, removed when the run ends."""
    if store not in _SEEDED:
        if store == "postgres":
            env = _STORES.enter_context(postgres_store("bench_fairness_"))
        else:
            env = sqlite_store(_STORES.enter_context(tempfile.TemporaryDirectory()))
        seed_r1_and_tiny(env)
        _SEEDED[store] = env
    return _SEEDED[store]


def fresh(store: str, mode: str, cap: int | None = None, budget_mib: int = 512,
          settings_too: dict[str, str] | None = None):
    """A fresh server over the seeded store, in `mode`, at that connection
    cap (the default 256 without one) and budget, with `settings_too`."""
    settings = seeded_store(store) | MODES[mode] | (settings_too or {})
    if cap is not None:
        settings["MARNIVOLE_SERVER_MAX_CONNECTIONS"] = str(cap)
    return server(settings, budget_mib)
