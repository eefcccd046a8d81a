"""store_postgres_json against psycopg, on the PostgreSQL test server.

Each case is one call without a session: ours builds a store for the call
(its connection comes warm from the process-wide cache) and answers JSON
text; the peer runs the same statements on one open psycopg connection in a
transaction of the same shape and writes the same answer with json.dumps.
Two peers: psycopg with its default preparing (after 5 executions of a
statement) and with none (prepare_threshold=None).

  next_global_seq   BEGIN; UPDATE ... RETURNING value; COMMIT
  raw_append        BEGIN; the event id's advisory lock; the id lookup; the
                    namespace sequence; the INSERT ... RETURNING; COMMIT
                    (a new event id at every call)
  batch_two_items   BEGIN; two next_global_seq; COMMIT

Needs MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start prints it). The schema is
made for the run and dropped afterwards.

Targets: warm no-session calls open no connection (the server's count of
connections before and after the cases is printed); raw_append at least as
fast as its peer.
"""

from __future__ import annotations

import atexit
import itertools
import json
import os
import secrets

import psycopg

import marnivole._native as native
from run import Case

DSN = os.environ["MARNIVOLE_TEST_PG_DSN"]
SCHEMA = "bench_" + secrets.token_hex(4)
EVENT_COLUMNS = "namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at::TEXT"


def table(name):
    return f'"{SCHEMA}"."{name}"'


def ours(operation):
    text = json.dumps({"dsn": DSN, "schema": SCHEMA, "operation": operation})
    return lambda: native.store_postgres_json(text)


def connection_count(conn):
    return conn.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()").fetchone()[0]


def cases():
    native.store_postgres_json(json.dumps({"dsn": DSN, "schema": SCHEMA, "operation": {"kind": "ensure_schema"}}))
    # psycopg preparing after 5 executions (its default) and not at all.
    peer = psycopg.connect(DSN)
    unprepared = psycopg.connect(DSN, prepare_threshold=None)
    admin = psycopg.connect(DSN, autocommit=True)

    def drop():
        admin.execute(f'DROP SCHEMA IF EXISTS "{SCHEMA}" CASCADE')
        peer.close()
        unprepared.close()
        admin.close()

    atexit.register(drop)

    def peer_calls(peer, prefix):
        def peer_next_global_seq():
            with peer.transaction():
                value = peer.execute(f"UPDATE {table('global_seq')} SET value=value+1 RETURNING value").fetchone()[0]
            return json.dumps(value)

        def peer_batch():
            with peer.transaction():
                values = [peer.execute(f"UPDATE {table('global_seq')} SET value=value+1 RETURNING value").fetchone()[0]
                          for _ in range(2)]
            return json.dumps(values, separators=(",", ":"))

        peer_ids = (f"{prefix}{n}" for n in itertools.count())

        def peer_raw_append():
            event_id = next(peer_ids)
            with peer.transaction():
                peer.execute("SELECT pg_advisory_xact_lock(hashtextextended(%s, 0))", (event_id,))
                peer.execute(f"SELECT {EVENT_COLUMNS} FROM {table('entity_events')} WHERE event_id = %s",
                             (event_id,)).fetchone()
                seq = peer.execute(f"INSERT INTO {table('namespace_seq')} AS target(namespace, next_seq) VALUES (%s, 2) "
                                   "ON CONFLICT(namespace) DO UPDATE SET next_seq = target.next_seq + 1 "
                                   "RETURNING next_seq - 1", ("peer",)).fetchone()[0]
                row = peer.execute(f"INSERT INTO {table('entity_events')}(namespace, seq, event_id, entity_kind, "
                                   "entity_id, op, payload_json) VALUES (%s, %s, %s, %s, %s, %s, %s) "
                                   f"RETURNING {EVENT_COLUMNS}",
                                   ("peer", seq, event_id, "doc", "d1", "ADD", '{"a":1}')).fetchone()
            event = dict(zip(["namespace", "seq", "event_id", "entity_kind", "entity_id", "op", "payload_json",
                              "created_at"], row))
            return json.dumps({"seq": seq, "inserted": True, "event": event}, separators=(",", ":"))

        return peer_next_global_seq, peer_batch, peer_raw_append

    peers = {"psycopg": peer_calls(peer, "p"), "psycopg-unprepared": peer_calls(unprepared, "u")}

    our_ids = (f"o{n}" for n in itertools.count())

    def our_raw_append():
        return native.store_postgres_json(json.dumps({"dsn": DSN, "schema": SCHEMA, "operation": {
            "kind": "raw_append", "namespace": "ours", "event_id": next(our_ids), "entity_kind": "doc",
            "entity_id": "d1", "op": "ADD", "payload_json": '{"a":1}'}}))

    our_next = ours({"kind": "next_global_seq"})
    our_batch = ours({"kind": "batch", "operations": [{"kind": "next_global_seq"}, {"kind": "next_global_seq"}]})
    our_next()
    before = connection_count(admin)

    yield Case("next_global_seq", our_next, {name: calls[0] for name, calls in peers.items()})
    yield Case("raw_append", our_raw_append, {name: calls[2] for name, calls in peers.items()}, target=">= 1.0")
    yield Case("batch_two_items", our_batch, {name: calls[1] for name, calls in peers.items()})
    after = connection_count(admin)
    print(f"store_postgres: server connections before the cases {before}, after {after} "
          f"({'no connection opened by warm calls' if after <= before else 'CONNECTIONS OPENED'})", flush=True)
