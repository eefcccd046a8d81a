"""Durability and concurrency proofs of the PostgreSQL store through
store_postgres_json, shared by the bounded tests (tests/test_pg_proofs.py)
and the longer runs under bench/ (bench/pg_proofs_long.py).

Each proof is a function that runs it against a DSN and returns its
figures, raising AssertionError on the first fault found; each works in
schemas of its own, dropped at the end:

- `contention(dsn, mode, processes, count)`: worker processes claim from
  one inbox (one index queue) with limits 1-5 and acknowledge what they
  claimed; every claim is logged and checked.
- `first_use(dsn, processes, rounds)`: processes run ensure_schema and
  create_graph_schema on a fresh schema at the same moment.
"""

from __future__ import annotations

import collections
import json
import secrets
import subprocess
import sys
import time

import psycopg

import marnivole._native as native


def new_schema(prefix="proof"):
    return f"{prefix}_{secrets.token_hex(6)}"


def store(dsn, schema, operation, **envelope):
    """The parsed answer of one request."""
    return json.loads(native.store_postgres_json(
        json.dumps({"dsn": dsn, "schema": schema, **envelope, "operation": operation})))


def query(dsn, sql, *args):
    with psycopg.connect(dsn, autocommit=True) as conn:
        return conn.execute(sql, args).fetchall()


def drop_schemas(dsn, *schemas):
    with psycopg.connect(dsn, autocommit=True) as conn:
        for schema in schemas:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


# Shared by every child: the request helper over argv's dsn and schema.
CHILD_PRELUDE = r'''
import json, random, sys, time
import marnivole._native as native

dsn, schema = sys.argv[1], sys.argv[2]

def store(operation, **envelope):
    return json.loads(native.store_postgres_json(
        json.dumps({"dsn": dsn, "schema": schema, **envelope, "operation": operation})))
'''


class Children:
    """Child interpreters running `code` (after the prelude), each given
    dsn, schema and its own arguments. A child writes "ready" once set up
    and waits for one line on stdin, so that all start at one moment."""

    def __init__(self, code, dsn, schema, arguments):
        self.children = [subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + code, dsn, schema, *map(str, args)],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True)
                         for args in arguments]

    def start(self):
        for child in self.children:
            line = child.stdout.readline()
            assert line == "ready\n", (line, child.stderr.read())
        started = time.perf_counter()
        for child in self.children:
            child.stdin.write("go\n")
            child.stdin.flush()
        return started

    def results(self, timeout=600):
        """The last stdout line of each child, parsed; a child that failed
        is a fault."""
        answers = []
        for child in self.children:
            out, errors = child.communicate(timeout=timeout)
            assert child.returncode == 0, errors
            answers.append(json.loads(out.strip().splitlines()[-1]))
        return answers


# ---------------------------------------------------------------------------------------
# Contention

WORKER = r'''
mode, name, seed = sys.argv[3], sys.argv[4], int(sys.argv[5])
rng = random.Random(seed)
store({"kind": "current_global_seq"})  # a warm connection before the start
sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.readline()
claims = []
while True:
    limit = rng.randint(1, 5)
    started = time.perf_counter()
    if mode == "lanes":
        got = store({"kind": "claim_projected_lane_messages", "namespace": "busy", "inbox_id": "inbox",
                     "claimed_by": name, "limit": limit, "lease_seconds": 3600})
        ids = [m["message_id"] for m in got]
        assert all(m["claimed_by"] == name and m["status"] == "claimed" for m in got), got
    else:
        got = store({"kind": "claim_index_jobs", "namespace": "busy", "limit": limit, "lease_seconds": 3600})
        ids = [j["job_id"] for j in got]
        assert all(j["status"] == "DOING" for j in got), got
    elapsed = time.perf_counter() - started
    claims.append({"ids": ids, "seconds": elapsed})
    if not ids:
        break
    assert len(ids) <= limit
    for item in got:
        if mode == "lanes":
            assert store({"kind": "ack_projected_lane_message", "message_id": item["message_id"],
                          "claimed_by": name}) is None
        else:
            assert store({"kind": "mark_index_job_done", "job_id": item["job_id"],
                          "claim_token": item["claim_token"]}) is True
sys.stdout.write(json.dumps(claims) + "\n")
'''


def fill_queue(dsn, schema, mode, count, namespace="busy", inbox="inbox"):
    """`count` pending messages (jobs), in batches; their ids in order."""
    operations = []
    for i in range(count):
        if mode == "lanes":
            operations.append({"kind": "project_lane_message", "message_id": f"m{i:06d}", "namespace": namespace,
                               "inbox_id": inbox, "conversation_id": f"c{i % 7}", "recipient_id": "worker",
                               "sender_id": "server", "msg_type": "step", "status": "pending", "created_at": i,
                               "available_at": 0})
        else:
            operations.append({"kind": "enqueue_index_job", "job_id": f"j{i:06d}", "namespace": namespace,
                               "entity_kind": "doc", "entity_id": f"d{i}", "index_kind": "vec", "op": "UPSERT"})
    for start in range(0, count, 500):
        store(dsn, schema, {"kind": "batch", "operations": operations[start:start + 500]})
    return [o.get("message_id") or o.get("job_id") for o in operations]


def contention(dsn, mode, processes, count, seed=0):
    """`processes` workers drain a queue of `count` items; returns figures."""
    schema = new_schema(f"busy_{mode}")
    try:
        assert store(dsn, schema, {"kind": "ensure_schema"}) == {"initialized": True}
        ids = fill_queue(dsn, schema, mode, count)
        children = Children(WORKER, dsn, schema, [(mode, f"w{k}", seed * 100 + k) for k in range(processes)])
        started = children.start()
        logs = children.results()
        elapsed = time.perf_counter() - started

        holders = collections.defaultdict(list)
        claims = 0
        longest = 0.0
        for k, entries in enumerate(logs):
            assert not entries[-1]["ids"]  # each stopped at an empty claim
            for entry in entries:
                longest = max(longest, entry["seconds"])
                claims += bool(entry["ids"])
                for item in entry["ids"]:
                    holders[item].append(f"w{k}")
        # Leases never expire here: an item claimed twice was held by two at once.
        double = {item: names for item, names in holders.items() if len(names) > 1}
        assert not double, list(double.items())[:5]
        assert sorted(holders) == ids, (len(holders), len(ids))  # none lost
        if mode == "lanes":
            rows = query(dsn, f'SELECT status, claimed_by IS NULL, COUNT(*) FROM "{schema}".projected_lane_messages '
                              "GROUP BY 1, 2")
            assert rows == [("completed", True, count)], rows
        else:
            rows = query(dsn, f'SELECT status, claim_token IS NULL, COUNT(*) FROM "{schema}".index_jobs GROUP BY 1, 2')
            assert rows == [("DONE", True, count)], rows
        return {"mode": mode, "processes": processes, "items": count, "claims": claims,
                "items per second": round(count / elapsed, 1), "longest claim ms": round(longest * 1000, 2)}
    finally:
        drop_schemas(dsn, schema)


# ---------------------------------------------------------------------------------------
# First use

FIRST_USE = r'''
warm, graph_first = sys.argv[3], sys.argv[4] == "1"
# A warm connection (the process-wide cache) so that all start together.
json.loads(native.store_postgres_json(json.dumps({"dsn": dsn, "schema": warm,
                                                  "operation": {"kind": "current_global_seq"}})))
sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.readline()
graph = {"kind": "create_graph_schema", "embedding_dim": 3}
answers = []
for operation in ([graph, {"kind": "ensure_schema"}] if graph_first else [{"kind": "ensure_schema"}, graph]):
    try:
        answers.append(store(operation))
    except native.NativeStoreValueError as error:
        answers.append({"code": error.code, "message": str(error)})
sys.stdout.write(json.dumps(answers) + "\n")
'''

GRAPH_TABLES = ["vtm_documents", "vtm_domains", "vtm_edges", "vtm_nodes"]


def first_use(dsn, processes, rounds):
    """Each round: `processes` processes run ensure_schema and
    create_graph_schema (half of them in the other order) on one fresh
    schema at once; every call must succeed and leave a whole schema."""
    warm = new_schema("warm")
    store(dsn, warm, {"kind": "ensure_schema"})
    made = []
    try:
        expected_tables = None
        for round_number in range(rounds):
            schema = new_schema("first")
            made.append(schema)
            children = Children(FIRST_USE, dsn, schema, [(warm, k % 2) for k in range(processes)])
            children.start()
            for answers in children.results():
                assert answers == [{"initialized": True}] * 2, answers
            tables = sorted(row[0] for row in query(
                dsn, "SELECT table_name FROM information_schema.tables WHERE table_schema = %s", schema))
            # Every round leaves the same whole set of tables, the graph's among them.
            assert set(GRAPH_TABLES) <= set(tables), tables
            if expected_tables is None:
                expected_tables = tables
                reference = new_schema("ref")
                made.append(reference)
                store(dsn, reference, {"kind": "ensure_schema"})
                store(dsn, reference, {"kind": "create_graph_schema", "embedding_dim": 3})
                assert tables == sorted(row[0] for row in query(
                    dsn, "SELECT table_name FROM information_schema.tables WHERE table_schema = %s", reference))
            assert tables == expected_tables, (round_number, tables)
            # The schema works.
            assert store(dsn, schema, {"kind": "next_global_seq"}) == 1
        return {"processes": processes, "rounds": rounds, "tables": len(expected_tables)}
    finally:
        drop_schemas(dsn, warm, *made)
