"""The fixed cost of one bridge request, SQL included, on both store bridges.

Four requests, each the whole call boundary (a request text prepared once,
the call, the answer text; no json work in Python):

  sqlite get_server_run     a cached store (`reuse_session` true), one run
  sqlite raw_append         the same store, a new event id at every call
  postgres get_server_run   no session: the store built for the call
  postgres raw_append       the same, a new event id at every call

Run with bench/run.py (the PostgreSQL cases need MARNIVOLE_TEST_PG_DSN; they
are left out without it), or alone to drive one request N times for a
profiler (callgrind counts instructions, which the machine's load does not
change):

    python bench/bench_bridge_cost.py {sqlite,postgres}_{get,append} N

which prints the microseconds per request of that run.
"""

from __future__ import annotations

import atexit
import itertools
import json
import os
import secrets
import shutil
import sys
import tempfile
import time

import marnivole._native as native

try:
    from run import Case
except ImportError:  # run alone, outside bench/run.py
    Case = None

DSN = os.environ.get("MARNIVOLE_TEST_PG_DSN")
PAYLOAD = '{"entity":{"id":"d","title":"a document title","tags":["x","y"]}}'
CREATE_RUN = {"kind": "create_server_run", "run_id": "r1", "conversation_id": "c1", "workflow_id": "w1",
              "user_turn_node_id": "turn"}


def append_operation(event_id: str) -> dict:
    return {"kind": "raw_append", "namespace": "bench", "event_id": event_id, "entity_kind": "doc",
            "entity_id": "d", "op": "UPSERT", "payload_json": PAYLOAD}


def sqlite_calls():
    """(get, append) callables on a fresh database."""
    directory = tempfile.mkdtemp(prefix="marnivole-bench-bridge-")
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    path = os.path.join(directory, "store.db")

    def text(operation):
        return json.dumps({"path": path, "reuse_session": True, "operation": operation})

    native.store_sqlite_json(text({"kind": "open_init"}))
    native.store_sqlite_json(text(CREATE_RUN))
    get_text = text({"kind": "get_server_run", "run_id": "r1"})
    ids = itertools.count()
    prefix = text(append_operation("@"))

    def get():
        return native.store_sqlite_json(get_text)

    def append():
        return native.store_sqlite_json(prefix.replace('"@"', f'"e{next(ids)}"'))

    return get, append


def postgres_calls():
    """(get, append) callables on a schema of their own, dropped at exit."""
    schema = "bench_bridge_" + secrets.token_hex(4)

    def text(operation):
        return json.dumps({"dsn": DSN, "schema": schema, "operation": operation})

    native.store_postgres_json(text({"kind": "ensure_schema"}))

    def drop():
        import psycopg
        with psycopg.connect(DSN, autocommit=True) as admin:
            admin.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')

    atexit.register(drop)
    native.store_postgres_json(text(CREATE_RUN))
    get_text = text({"kind": "get_server_run", "run_id": "r1"})
    ids = itertools.count()
    prefix = text(append_operation("@"))

    def get():
        return native.store_postgres_json(get_text)

    def append():
        return native.store_postgres_json(prefix.replace('"@"', f'"e{next(ids)}"'))

    return get, append


def cases():
    get, append = sqlite_calls()
    yield Case("sqlite get_server_run (cached store)", get, {}, "reported")
    yield Case("sqlite raw_append (cached store)", append, {}, "reported")
    if DSN:
        get, append = postgres_calls()
        yield Case("postgres get_server_run (no session)", get, {}, "reported")
        yield Case("postgres raw_append (no session)", append, {}, "reported")


def main(argv: list[str]) -> None:
    name, count = argv[1], int(argv[2])
    backend, request = name.split("_")
    get, append = sqlite_calls() if backend == "sqlite" else postgres_calls()
    call = get if request == "get" else append
    call()  # warm: the store, the connection, the imports
    start = time.perf_counter()
    for _ in range(count):
        call()
    elapsed = time.perf_counter() - start
    print(f"{name}: {elapsed / count * 1e6:.2f} us per request ({count} requests)")


if __name__ == "__main__":
    main(sys.argv)
