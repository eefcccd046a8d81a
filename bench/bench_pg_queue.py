"""The PostgreSQL store as a queue and an event log, against what a user
would write with psycopg on the same tables, on the server of scripts/pg.sh
(MARNIVOLE_TEST_PG_DSN). Each figure is measured for ours and the peer in
the same run; worker processes start together and the clock runs from their
start signal to the last one's end.

Every figure has two psycopg peers: "psycopg" prepares a statement after 5
executions (its default prepare_threshold), "psycopg-unprepared" never does
(prepare_threshold=None).

Lanes (target: ours at least 1.0x the peer's messages/s):
  ours   claim_projected_lane_messages and ack_projected_lane_message through
         store_postgres_json, without a session
  peer   one open psycopg connection per worker in autocommit: the claim is
         one UPDATE ... WHERE message_id IN (SELECT ... ORDER BY seq,
         created_at, message_id LIMIT n FOR UPDATE SKIP LOCKED) RETURNING
         the row, the ack one guarded UPDATE
  10^4 messages drained by 1 and by 8 worker processes (claim limit 1, then
  the ack); and 2,000 messages drained by one worker from an inbox that also
  holds 10^5 settled messages.

Event appends (target: at least 1.0x): raw_append against psycopg running
the same statements (the class-0 advisory lock on the event id, the id
lookup, the namespace sequence, INSERT ... RETURNING) in one transaction per
event on one open connection; one namespace from one process, eight
namespaces from eight processes.

Beside each: the workers' own CPU per message or append (client CPU), and
with one worker the rest of its time (waiting: the database and the wire);
where both sides send the same statements, the waiting is the same work,
and it bounds the ratio any client could reach.

Reported without target: latency percentiles of one call without a session,
inside a session and as the one item of a batch; a recorded start
transition with a 1 KB and a 64 KB state; a vector query (cosine, 10 nearest)
over 10^4 rows of dimension 384 against psycopg sending the same SQL with
bound parameters.
"""

from __future__ import annotations

import atexit
import json
import os
import random
import secrets
import subprocess
import sys
import time

import psycopg

import marnivole._native as native
from run import Report

DSN = os.environ["MARNIVOLE_TEST_PG_DSN"]
SCHEMA = "bench_q_" + secrets.token_hex(4)
LANE_COLUMNS = ("message_id,namespace,purpose,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,seq,"
                "conversation_seq,claimed_by,lease_until::TEXT,retry_count,created_at,available_at,run_id,step_id,"
                "correlation_id,payload_json,error_json,prev_message_id,next_message_id,inbox_tail_message_id,"
                "conversation_tail_message_id")
EVENT_COLUMNS = "namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at::TEXT"


def table(name):
    return f'"{SCHEMA}"."{name}"'


def ours(operation, **envelope):
    return json.loads(native.store_postgres_json(json.dumps({"dsn": DSN, "schema": SCHEMA, **envelope,
                                                             "operation": operation})))


_ready = False


def setup():
    global _ready
    if _ready:
        return
    ours({"kind": "ensure_schema"})
    ours({"kind": "create_graph_schema", "embedding_dim": 384})

    def drop():
        with psycopg.connect(DSN, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{SCHEMA}" CASCADE')

    atexit.register(drop)
    _ready = True


# ---------------------------------------------------------------------------------------
# Worker processes

WORKER = r'''
import json, sys, time
import psycopg
import marnivole._native as native

dsn, schema, mode, task, name = sys.argv[1:6]
count = int(sys.argv[6])
table = lambda n: f'"{schema}"."{n}"'
EVENT_COLUMNS = "namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at::TEXT"
LANE_COLUMNS = sys.argv[7]

def ours(operation):
    return native.store_postgres_json(json.dumps({"dsn": dsn, "schema": schema, "operation": operation}))

# The peers: psycopg preparing after 5 executions (its default), and not at all.
PREPARE = {"prepare_threshold": None} if mode == "psycopg-unprepared" else {}
conn = psycopg.connect(dsn, autocommit=True, **PREPARE)
ours({"kind": "current_global_seq"})  # a warm connection of our own too
CLAIM = (f"UPDATE {table('projected_lane_messages')} SET status='claimed',claimed_by=%s,"
         "lease_until=NOW()+'600 seconds'::interval WHERE message_id IN (SELECT message_id FROM "
         f"{table('projected_lane_messages')} WHERE namespace=%s AND inbox_id=%s AND "
         "((status='pending' AND available_at<=EXTRACT(EPOCH FROM NOW())::BIGINT) OR "
         "(status='claimed' AND lease_until IS NOT NULL AND lease_until<NOW())) "
         "ORDER BY seq,created_at,message_id COLLATE \"C\" LIMIT %s FOR UPDATE SKIP LOCKED) RETURNING " + LANE_COLUMNS)
ACK = (f"UPDATE {table('projected_lane_messages')} SET status='completed',claimed_by=NULL,lease_until=NULL "
       "WHERE message_id=%s AND status NOT IN ('completed','failed','cancelled','dead-letter') "
       "AND (claimed_by IS NULL OR claimed_by=%s)")
sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.readline()
cpu_start = time.process_time()
done = 0
if task.startswith("lanes:"):
    inbox = task[len("lanes:"):]
    while True:
        if mode == "ours":
            got = json.loads(ours({"kind": "claim_projected_lane_messages", "namespace": "q", "inbox_id": inbox,
                                   "claimed_by": name, "limit": 1, "lease_seconds": 600}))
            if not got:
                break
            for message in got:
                ours({"kind": "ack_projected_lane_message", "message_id": message["message_id"], "claimed_by": name})
        else:
            got = conn.execute(CLAIM, (name, "q", inbox, 1)).fetchall()
            if not got:
                break
            for row in got:
                conn.execute(ACK, (row[0], name))
        done += len(got)
else:
    namespace = task[len("events:"):]
    peer = psycopg.connect(dsn, **PREPARE)
    for i in range(count):
        event_id = f"{namespace}-{i}"
        if mode == "ours":
            ours({"kind": "raw_append", "namespace": namespace, "event_id": event_id, "entity_kind": "doc",
                  "entity_id": "d1", "op": "ADD", "payload_json": '{"a":1}'})
        else:
            with peer.transaction():
                peer.execute("SELECT pg_advisory_xact_lock(hashtextextended(%s, 0))", (event_id,))
                peer.execute(f"SELECT {EVENT_COLUMNS} FROM {table('entity_events')} WHERE event_id = %s",
                             (event_id,)).fetchone()
                seq = peer.execute(f"INSERT INTO {table('namespace_seq')} AS target(namespace, next_seq) "
                                   "VALUES (%s, 2) ON CONFLICT(namespace) DO UPDATE SET next_seq = target.next_seq + 1 "
                                   "RETURNING next_seq - 1", (namespace,)).fetchone()[0]
                row = peer.execute(f"INSERT INTO {table('entity_events')}(namespace, seq, event_id, entity_kind, "
                                   "entity_id, op, payload_json) VALUES (%s, %s, %s, %s, %s, %s, %s) "
                                   f"RETURNING {EVENT_COLUMNS}",
                                   (namespace, seq, event_id, "doc", "d1", "ADD", '{"a":1}')).fetchone()
            json.dumps({"seq": seq, "inserted": True, "event": dict(zip(
                ["namespace", "seq", "event_id", "entity_kind", "entity_id", "op", "payload_json", "created_at"], row))})
        done += 1
sys.stdout.write(json.dumps([done, time.process_time() - cpu_start]) + "\n")
'''


# psycopg with its default preparing (after 5 executions) and with none.
PEERS = ("psycopg", "psycopg-unprepared")


def run_workers(mode, tasks, count=0):
    """Starts one worker per task, waits for all to be ready, starts them
    together; (items done, seconds, the workers' CPU seconds from their
    start signal on)."""
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, DSN, SCHEMA, mode, task, f"w{k}", str(count),
                                 LANE_COLUMNS],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for k, task in enumerate(tasks)]
    for worker in workers:
        line = worker.stdout.readline()
        assert line == "ready\n", worker.stderr.read()
    started = time.perf_counter()
    for worker in workers:
        worker.stdin.write("go\n")
        worker.stdin.flush()
    done = 0
    cpu = 0.0
    for worker in workers:
        out, errors = worker.communicate(timeout=1800)
        assert worker.returncode == 0, errors
        items, seconds = json.loads(out.strip().splitlines()[-1])
        done += items
        cpu += seconds
    return done, time.perf_counter() - started, cpu


def fill_inbox(inbox, pending, settled=0):
    """`settled` completed messages, then `pending` ones, in one inbox (rows
    written with SQL, sequences as the store numbers them)."""
    with psycopg.connect(DSN, autocommit=True) as conn:
        conn.execute(
            f"INSERT INTO {table('projected_lane_messages')}(message_id,namespace,inbox_id,conversation_id,recipient_id,"
            "sender_id,msg_type,status,seq,conversation_seq,created_at,available_at) "
            "SELECT %s||'-'||lpad(g::TEXT, 7, '0'),'q',%s,'c-'||%s,'worker','server','step',"
            "CASE WHEN g<=%s THEN 'completed' ELSE 'pending' END,g,g,g,0 FROM generate_series(1, %s) g",
            (inbox, inbox, inbox, settled, settled + pending))
        conn.execute(f"ANALYZE {table('projected_lane_messages')}")


def lane_report(processes, pending, settled=0):
    def measure():
        setup()
        figures = {}
        for mode in ("ours",) + PEERS:
            inbox = f"{mode}-{processes}-{settled}-{secrets.token_hex(3)}"
            fill_inbox(inbox, pending, settled)
            done, seconds, cpu = run_workers(mode, [f"lanes:{inbox}"] * processes)
            assert done == pending, (mode, done, pending)
            figures[mode] = {"messages/s": pending / seconds, "client CPU us/message": cpu / pending * 1e6}
            if processes == 1:
                # One worker waits for each answer: the rest of its time is
                # the database's and the wire's.
                figures[mode]["waiting us/message"] = (seconds - cpu) / pending * 1e6
        return figures["ours"], {peer: figures[peer] for peer in PEERS}

    return measure


def append_report(processes, events):
    def measure():
        setup()
        figures = {}
        for mode in ("ours",) + PEERS:
            tag = secrets.token_hex(3)
            done, seconds, cpu = run_workers(mode, [f"events:{mode}-{tag}-{k}" for k in range(processes)], events)
            assert done == processes * events
            figures[mode] = {"appends/s": done / seconds, "client CPU us/append": cpu / done * 1e6}
            if processes == 1:
                figures[mode]["waiting us/append"] = (seconds - cpu) / done * 1e6
        return figures["ours"], {peer: figures[peer] for peer in PEERS}

    return measure


# ---------------------------------------------------------------------------------------
# Latencies, in this process

def percentiles(function, calls):
    function()
    samples = []
    for _ in range(calls):
        started = time.perf_counter()
        function()
        samples.append(time.perf_counter() - started)
    samples.sort()
    return {"p50 us": samples[len(samples) // 2] * 1e6, "p99 us": samples[int(len(samples) * 0.99)] * 1e6}


def call_latency_report():
    def measure():
        setup()
        peer = psycopg.connect(DSN)
        statement = (f"INSERT INTO {table('user_seq')}(user_id,value) VALUES (%s,1) ON CONFLICT(user_id) "
                     "DO UPDATE SET value=user_seq.value+1 RETURNING value")
        ours_figures, peer_figures = {}, {}
        call = {"kind": "next_user_seq", "user_id": "lat"}
        text = json.dumps({"dsn": DSN, "schema": SCHEMA, "operation": call})
        batch = json.dumps({"dsn": DSN, "schema": SCHEMA, "operation": {"kind": "batch", "operations": [call]}})
        session = "bench-" + secrets.token_hex(3)
        in_session = json.dumps({"dsn": DSN, "schema": SCHEMA, "transaction_id": session, "operation": call})

        def peer_call():
            with peer.transaction():
                return json.dumps(peer.execute(statement, ("lat",)).fetchone()[0])

        for name, figures in percentiles(lambda: native.store_postgres_json(text), 2000).items():
            ours_figures[f"no session {name}"] = figures
        for name, figures in percentiles(lambda: native.store_postgres_json(batch), 2000).items():
            ours_figures[f"batch item {name}"] = figures
        ours({"kind": "begin_transaction"}, transaction_id=session)
        try:
            for name, figures in percentiles(lambda: native.store_postgres_json(in_session), 2000).items():
                ours_figures[f"in session {name}"] = figures
        finally:
            ours({"kind": "commit_transaction"}, transaction_id=session)
        for name, figures in percentiles(peer_call, 2000).items():
            peer_figures[f"no session {name}"] = figures
            peer_figures[f"batch item {name}"] = figures
        with peer.transaction():
            for name, figures in percentiles(lambda: json.dumps(peer.execute(statement, ("lat",)).fetchone()[0]),
                                             2000).items():
                peer_figures[f"in session {name}"] = figures
        peer.close()
        return ours_figures, {"psycopg": peer_figures}

    return measure


def transition_report():
    def measure():
        setup()
        figures = {}
        for size in (1024, 65536):
            calls = 300 if size < 10000 else 100
            runs = (f"tr{size}-{secrets.token_hex(3)}-{n}" for n in range(calls + 1))
            blob = "x" * (size - 16)

            def start():
                run = next(runs)
                ours({"kind": "apply_recorded_runtime_transition", "transition": {
                    "contract_version": 1, "transition_id": f"start-{run}", "expected_event_seq": 0, "kind": "start",
                    "run_id": run, "workflow_id": "w", "conversation_id": "c", "step_seq": 0,
                    "user_turn_node_id": "turn", "initial_state": {"blob": blob},
                    "frontier": {"pending": [["plan", 0, "tok", None]]}}})

            for name, value in percentiles(start, calls).items():
                figures[f"{size // 1024} KB state {name}"] = value
        return figures, {}

    return measure


def vector_report():
    def measure():
        setup()
        rng = random.Random(7)
        with psycopg.connect(DSN, autocommit=True) as conn:
            rows = [(f"v{i:05d}", json.dumps({"namespace": "vec"}),
                     "[" + ",".join(f"{rng.uniform(-1, 1):.6f}" for _ in range(384)) + "]") for i in range(10_000)]
            with conn.cursor().copy(f"COPY {table('vtm_nodes')}(id, metadata, embedding) FROM STDIN") as copy:
                for row in rows:
                    copy.write_row(row)
            conn.execute(f"ANALYZE {table('vtm_nodes')}")
        query = [rng.uniform(-1, 1) for _ in range(384)]
        text = json.dumps({"dsn": DSN, "schema": SCHEMA, "operation": {
            "kind": "graph_projection_vector_query", "namespace": "vec", "table": "vtm_nodes", "embedding": query,
            "embedding_dim": 384, "limit": 10, "metric": "cosine"}})
        peer = psycopg.connect(DSN, autocommit=True)
        sql = (f"SELECT id, document, metadata::TEXT, embedding::TEXT, embedding <=> %s::vector AS distance "
               f"FROM {table('vtm_nodes')} WHERE embedding IS NOT NULL AND metadata -> %s::TEXT = %s::JSONB "
               "ORDER BY distance ASC, id ASC LIMIT %s::TEXT::BIGINT")
        literal = "[" + ",".join(repr(x) for x in query) + "]"

        def peer_query():
            return peer.execute(sql, (literal, "namespace", '"vec"', "10")).fetchall()

        ours_ids = [m["record"]["id"] for m in json.loads(native.store_postgres_json(text))]
        assert ours_ids == [row[0] for row in peer_query()], ours_ids
        ours_figures = percentiles(lambda: json.loads(native.store_postgres_json(text)), 200)
        peer_figures = percentiles(peer_query, 200)
        peer.close()
        return ours_figures, {"psycopg": peer_figures}

    return measure


MESSAGES = ("messages/s",)


def reports():
    yield Report("lanes 10^4 messages, 1 worker", lane_report(1, 10_000), ">= 1.0", MESSAGES)
    yield Report("lanes 10^4 messages, 8 workers", lane_report(8, 10_000), ">= 1.0", MESSAGES)
    yield Report("lanes 2,000 messages beside 10^5 settled, 1 worker", lane_report(1, 2_000, 100_000), ">= 1.0",
                 MESSAGES)
    yield Report("raw_append 1 namespace, 1 process", append_report(1, 3_000), ">= 1.0", ("appends/s",))
    yield Report("raw_append 8 namespaces, 8 processes", append_report(8, 1_500), ">= 1.0", ("appends/s",))
    yield Report("latency of next_user_seq", call_latency_report(), "reported", ())
    yield Report("recorded start transition", transition_report(), "reported", ())
    yield Report("vector query 10^4 x 384, cosine, 10 nearest", vector_report(), "reported", ())
