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
- `crash_safety(dsn, kills)`: a child loops over writes of every family
  (some in sessions and batches) and reports each call that returned; it is
  killed with SIGKILL at a random moment, and the schema is checked against
  the reports, the dead client's locks taken at once by a fresh client.
- `run_races(dsn, processes, rounds)`: a cancel against claimed results and
  against first starts of one run, sent by several processes at once.
- `server_restart(dsn, restart, rounds)`: the server restarted between
  calls; every call after it succeeds at its first attempt.
"""

from __future__ import annotations

import collections
import json
import random
import secrets
import subprocess
import sys
import threading
import time

import psycopg

import marnivole._native as native
from . import proof_support
from .proof_support import (CLAIM_WORKER_LOOP, CRASH_CHILD_HELPERS, CRASH_CHILD_LOOP, CRASH_CHILD_STEPS,
                           check_claim_logs, queue_operations, run_killed_child, transition)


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
store({"kind": "current_global_seq"})  # a warm connection before the start
''' + CLAIM_WORKER_LOOP


def fill_queue(dsn, schema, mode, count):
    """`count` pending messages (jobs), in batches; their ids in order."""
    operations = queue_operations(mode, count)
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

        claims, longest = check_claim_logs({f"w{k}": entries for k, entries in enumerate(logs)}, ids)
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


# ---------------------------------------------------------------------------------------
# Killed clients

# The child: every step writes an "intent" line before its calls and a "done"
# line once they have returned, both flushed to the pipe. Ids carry the
# child's generation so that children on one schema never collide. A session
# step writes events, projects a lane message and claims it inside one open
# transaction, so a kill inside it leaves advisory locks (event ids, the
# lane's inbox and conversation) and row locks held by a dead client.
CRASH_CHILD = r'''
generation, seed = int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
out = sys.stdout
''' + CRASH_CHILD_HELPERS + CRASH_CHILD_STEPS + r'''
def session_step(tag, i):
    transaction = f"tx-{tag}"
    ids = [f"{transaction}-{k}" for k in range(rng.randint(1, 3))]
    message = f"{transaction}-lane"
    commit = rng.random() < 0.7
    say({"intent": "session", "event_ids": ids, "message_id": message})
    store({"kind": "begin_transaction"}, transaction_id=transaction)
    seqs = [store(event(event_id), transaction_id=transaction)["seq"] for event_id in ids]
    store(lane(message), transaction_id=transaction)
    claim(message, "session", transaction_id=transaction)
    say({"intent": "commit" if commit else "rollback", "event_ids": ids, "message_id": message, "seqs": seqs})
    store({"kind": "commit_transaction" if commit else "rollback_transaction"}, transaction_id=transaction)
    say({"done": "commit" if commit else "rollback", "event_ids": ids, "message_id": message, "seqs": seqs})

STEPS = [append_step, run_step, lane_step, batch_step, session_step, session_step, job_step]
# Jobs of this child only: one killed earlier may have left a claimed job.
jobs = f"crash-g{generation}"
store({"kind": "current_global_seq"})
''' + CRASH_CHILD_LOOP


def _run_crash_child(dsn, schema, generation, rng):
    """Starts a child, kills it 0-150 ms after it is ready; its lines."""
    return run_killed_child(CHILD_PRELUDE + CRASH_CHILD, [dsn, schema, generation, rng.randrange(1 << 30)], rng, 0.15)


UNIT = "\x1f"


class CrashModel(proof_support.CrashModel):
    """What the reports of all children so far say the schema must hold."""

    def add_done(self, record):
        done = record["done"]
        if done in ("append", "batch", "commit"):
            self.events.update(zip(record["event_ids"], record["seqs"]))
            if done == "batch":
                self.global_seq = max(self.global_seq, record["global_seq"])
            if done == "commit":
                self.lanes[record["message_id"]] = {"claimed"}
        elif done == "rollback":
            self.absent.update(record["event_ids"])
            self.lanes[record["message_id"]] = {None}

    def add_pending(self, pending):
        kind = pending["intent"]
        if kind in ("append", "batch"):
            # Whole or absent (a kill after the commit but before the report
            # leaves it whole).
            self.maybe.append((pending["event_ids"], None))
        elif kind == "commit":
            self.maybe.append((pending["event_ids"], pending["message_id"]))
        elif kind in ("session", "rollback"):
            # Killed before its commit was asked for, or while rolling back.
            self.absent.update(pending["event_ids"])
            self.lanes[pending["message_id"]] = {None}

    def locks_free(self, dsn):
        """A fresh client takes the dead client's locks at once: the advisory
        locks of its unfinished step and the row locks of every lane message
        and job (each wait bounded); the seconds it waited."""
        keys = [("lane-inbox" + UNIT + "crash" + UNIT + "inbox", 31),
                ("lane-conversation" + UNIT + "crash" + UNIT + "c", 32)]
        if self.in_flight is not None:
            keys += [(event_id, 0) for event_id in self.in_flight.get("event_ids", [])]
        started = time.perf_counter()
        with psycopg.connect(dsn) as conn:
            conn.execute("SET lock_timeout = '5s'")
            for key, lock_class in keys:
                conn.execute("SELECT pg_advisory_xact_lock(hashtextextended(%s, %s))", (key, lock_class))
            conn.execute(f'SELECT message_id FROM "{self.schema}".projected_lane_messages FOR UPDATE').fetchall()
            conn.execute(f'SELECT job_id FROM "{self.schema}".index_jobs FOR UPDATE').fetchall()
            conn.rollback()
        return time.perf_counter() - started

    def check(self, dsn, schema, generation):
        self.schema = schema
        waited = self.locks_free(dsn)
        stored = dict(query(dsn, f'SELECT event_id, seq FROM "{schema}".entity_events WHERE namespace = %s', "crash"))
        for event_id, seq in self.events.items():
            assert event_id in stored, ("reported event missing", event_id)
            assert stored[event_id] == seq, ("event moved", event_id, seq, stored[event_id])
        for event_id in self.absent:
            assert event_id not in stored, ("unreported or rolled-back event present", event_id)
        statuses = dict(query(dsn, f'SELECT message_id, status FROM "{schema}".projected_lane_messages'))
        for event_ids, message in self.maybe:
            present = [e in stored for e in event_ids] + ([message in statuses] if message else [])
            assert all(present) or not any(present), ("torn write", event_ids, message, present)
            if all(present):
                self.events.update((e, stored[e]) for e in event_ids)
                if message:
                    self.lanes[message] = {"claimed"}
            else:
                self.absent.update(event_ids)
                if message:
                    self.lanes[message] = {None}
        self.maybe.clear()
        # Sequences continue above every stored value.
        appended = store(dsn, schema, {"kind": "raw_append", "namespace": "crash", "event_id": f"probe-{generation}",
                                       "entity_kind": "doc", "entity_id": "d", "op": "UPSERT", "payload_json": "{}"})
        assert appended["seq"] > max(stored.values(), default=0)
        self.events[f"probe-{generation}"] = appended["seq"]
        next_global = store(dsn, schema, {"kind": "next_global_seq"})
        assert next_global > self.global_seq
        self.global_seq = next_global
        self.check_runs(lambda operation: store(dsn, schema, operation), generation, older=5)
        self.check_statuses(statuses, dict(query(dsn, f'SELECT job_id, status FROM "{schema}".index_jobs')))
        return waited


def crash_safety(dsn, kills, seed=0):
    """`kills` children killed at random moments on one schema; after each
    the schema is checked against every report so far."""
    rng = random.Random(seed)
    schema = new_schema("crash")
    model = CrashModel()
    longest_wait = 0.0
    calls = 0
    in_flight = collections.Counter()
    try:
        assert store(dsn, schema, {"kind": "ensure_schema"}) == {"initialized": True}
        for generation in range(kills):
            records = _run_crash_child(dsn, schema, generation, rng)
            calls += sum(1 for r in records if "done" in r)
            model.add(records)
            in_flight[model.in_flight["intent"] if model.in_flight else "between steps"] += 1
            longest_wait = max(longest_wait, model.check(dsn, schema, generation))
        return {"kills": kills, "reported calls": calls, "results checked": model.checked(),
                "longest lock wait ms": round(longest_wait * 1000, 2), "killed in": dict(sorted(in_flight.items()))}
    finally:
        drop_schemas(dsn, schema)


# ---------------------------------------------------------------------------------------
# Races on one run

# A child answers each command line (one operation) with one line: the
# answer's summary or the refusal. Commands of one round go to all its
# children back to back, in a random order, so they meet at the database.
RACER = r'''
sys.stdout.write("ready\n")
sys.stdout.flush()
for line in sys.stdin:
    operation = json.loads(line)
    try:
        answer = store(operation)
        if isinstance(answer, dict):
            answer = {"idempotent": answer["idempotent"], "event_seq": answer["event_seq"]}
        sys.stdout.write(json.dumps({"answer": answer}) + "\n")
    except native.NativeStoreValueError as error:
        sys.stdout.write(json.dumps({"error": [error.code, str(error)]}) + "\n")
    sys.stdout.flush()
'''


def _start(run):
    """The start that a cancel of a run without state records itself (from
    the run-execute payload {"initial_state": {"n": 1}})."""
    return transition(run, "start", f"start-{run}", 0, 0, node_id="start", token_id=run, user_turn_node_id="turn",
                      initial_state={"n": 1}, frontier={"pending": [["start", 0, run, None]]})


def _run_lane(run, message, msg_type, payload, **fields):
    return {"kind": "project_lane_message", "message_id": message, "namespace": "runs", "inbox_id": "inbox",
            "conversation_id": "c", "recipient_id": "worker", "sender_id": "server", "msg_type": msg_type,
            "status": "pending", "created_at": 0, "available_at": 0, "run_id": run, "payload_json": payload, **fields}


def _run_outcome(dsn, schema, run):
    """The end state of a run: its row, the transitions it recorded (ids
    without the run and sequence), its lane messages' statuses."""
    (row,) = query(dsn, f'SELECT status, cancel_requested FROM "{schema}".server_runs WHERE run_id = %s', run)
    events = query(dsn, f'SELECT payload_json FROM "{schema}".server_run_events WHERE run_id = %s ORDER BY seq', run)
    lanes = query(dsn, f'SELECT status, claimed_by FROM "{schema}".projected_lane_messages WHERE run_id = %s '
                       "ORDER BY message_id", run)
    return (row, tuple(json.loads(payload)["transition_id"].split("-")[0] for (payload,) in events), tuple(lanes))


NOT_CLAIMED = "recorded runtime conflict: worker lane message {} is not actively claimed by \"stepper\""
# The end states a serial order of the round's calls gives.
SERIAL_OUTCOMES = {
    # the result, then the cancel | the cancel, then the result (refused)
    "cancel-result": {(("cancelled", 1), ("start", "step", "cancel"), (("completed", None), ("completed", None))),
                      (("cancelled", 1), ("start", "cancel"), (("completed", None), ("cancelled", None)))},
    # the starts and the cancel in any order: the cancel records the start itself when it comes first
    "cancel-start": {(("cancelled", 1), ("start", "cancel"), (("cancelled", None),))},
}


def run_races(dsn, processes, rounds, seed=0):
    """Rounds of races on a fresh run each, alternating: a cancel against
    the claimed result of the run's step (sent by the other processes at
    once), and a cancel against first starts from the other processes.
    Every call answers or is refused as a serial order would refuse it,
    never with a deadlock, and the end state is one of a serial order."""
    assert processes >= 2
    rng = random.Random(seed)
    schema = new_schema("races")
    store(dsn, schema, {"kind": "ensure_schema"})
    children = [subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + RACER, dsn, schema],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(processes)]
    seen = collections.Counter()
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
        for round_number in range(rounds):
            kind = ("cancel-result", "cancel-start")[round_number % 2]
            run = f"run-{round_number}"
            store(dsn, schema, {"kind": "create_server_run", "run_id": run, "conversation_id": "c",
                                "workflow_id": "w", "user_turn_node_id": "turn"})
            store(dsn, schema, _run_lane(run, f"exec-{run}", "workflow.run.execute", json.dumps({"initial_state": {"n": 1}})))
            cancel = {"kind": "request_server_run_cancel", "run_id": run}
            if kind == "cancel-result":
                started = store(dsn, schema, {"kind": "apply_recorded_runtime_transition", "transition": _start(run)})
                message = f"step-{run}"
                # The run-execute message is settled, as a worker's first claim settles it.
                store(dsn, schema, {"kind": "claim_projected_lane_messages", "namespace": "runs", "inbox_id": "inbox",
                                    "claimed_by": "starter", "limit": 1, "message_ids": [f"exec-{run}"],
                                    "lease_seconds": 600})
                store(dsn, schema, {"kind": "ack_projected_lane_message", "message_id": f"exec-{run}",
                                    "claimed_by": "starter"})
                store(dsn, schema, _run_lane(run, message, "workflow.step.execute", "{}", step_id="start",
                                             correlation_id="start"))
                claimed = store(dsn, schema, {"kind": "claim_projected_lane_messages", "namespace": "runs",
                                              "inbox_id": "inbox", "claimed_by": "stepper", "limit": 1,
                                              "message_ids": [message], "lease_seconds": 600})
                assert len(claimed) == 1
                other = {"kind": "apply_claimed_recorded_runtime_transition",
                         "handoff": {"message_id": message, "claimed_by": "stepper", "run_id": run,
                                     "step_id": "start", "correlation_id": "start"},
                         "transition": transition(run, "recorded_step_success", f"step-{run}", started["event_seq"],
                                                  1, node_id="start", token_id=run, update={"x": 1},
                                                  frontier={})}
            else:
                other = {"kind": "apply_recorded_runtime_transition", "transition": _start(run)}
            operations = [cancel] + [other] * (processes - 1)
            order = list(range(processes))
            rng.shuffle(order)
            for k in order:
                children[k].stdin.write(json.dumps(operations[k]) + "\n")
                children[k].stdin.flush()
            answers = [json.loads(children[k].stdout.readline() or "null") for k in range(processes)]
            assert None not in answers, [child.stderr.read() for child in children if child.poll() is not None]
            assert answers[0] == {"answer": None}, (round_number, answers[0])
            outcome = _run_outcome(dsn, schema, run)
            assert outcome in SERIAL_OUTCOMES[kind], (round_number, kind, outcome, answers)
            others = answers[1:]
            fresh = [a for a in others if "answer" in a and not a["answer"]["idempotent"]]
            assert len(fresh) <= 1, (round_number, others)
            for answer in others:
                if "error" in answer:
                    # Only a result that came after the cancel is refused, as in the serial order.
                    assert kind == "cancel-result" and outcome[1] == ("start", "cancel"), (round_number, answer)
                    assert answer["error"] == ["MARNIVOLE_STORE_PERSISTENCE_FAILED",
                                               NOT_CLAIMED.format(json.dumps(f"step-{run}"))], answer
                    seen[f"{kind}: refused after the cancel"] += 1
                else:
                    # Every success names the one recorded event.
                    assert answer["answer"]["event_seq"] == others[0].get("answer", answer["answer"])["event_seq"] \
                        or "error" in others[0], (round_number, others)
                    seen[f"{kind}: {'idempotent' if answer['answer']['idempotent'] else 'recorded'}"] += 1
            if kind == "cancel-result" and outcome[1] == ("start", "step", "cancel"):
                assert len(fresh) == 1, (round_number, others)
            seen[f"{kind} outcome: {'+'.join(outcome[1])}"] += 1
    finally:
        for child in children:
            child.stdin.close()
        for child in children:
            child.wait(timeout=60)
        drop_schemas(dsn, schema)
    return {"processes": processes, "rounds": rounds, **dict(sorted(seen.items()))}


# ---------------------------------------------------------------------------------------
# Server restart

def _in_threads(count, function):
    """`function(k)` in `count` threads at once; their answers, or the first error raised."""
    answers, errors = [None] * count, []

    def worker(k):
        try:
            answers[k] = function(k)
        except Exception as error:  # noqa: BLE001 - raised below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return answers


def server_restart(dsn, restart, rounds, threads=8):
    """Rounds of: calls from `threads` threads at once (so that this
    process caches many connections), a session left open, the server
    restarted (`restart(mode)`, fast and immediate in turn), and then calls
    of every road, each of which must succeed at its first attempt."""
    schema, other = new_schema("restart"), new_schema("restart_held")
    assert store(dsn, schema, {"kind": "ensure_schema"}) == {"initialized": True}
    # The held session is on a schema of its own: a store with an open
    # session refuses the calls that do not name it.
    assert store(dsn, other, {"kind": "ensure_schema"}) == {"initialized": True}
    figures = collections.Counter()
    try:
        for round_number in range(rounds):
            mode = ("fast", "immediate")[round_number % 2]
            _in_threads(threads, lambda k: [store(dsn, schema, {"kind": "next_user_seq", "user_id": f"u{k}"})
                                            for _ in range(5)])
            held = f"held-{round_number}"
            assert store(dsn, other, {"kind": "begin_transaction"}, transaction_id=held) is None
            store(dsn, other, {"kind": "next_global_seq"}, transaction_id=held)
            restart(mode)
            # Every road, first attempt: plain calls from many threads, a
            # batch, a session, the event log, graph reads.
            seqs = _in_threads(threads, lambda k: [store(dsn, schema, {"kind": "next_user_seq", "user_id": f"u{k}"})
                                                   for _ in range(3)])
            assert all(s == sorted(s) and len(set(s)) == 3 for s in seqs), seqs
            figures["threaded calls"] += 3 * threads
            assert len(store(dsn, schema, {"kind": "batch", "operations": [{"kind": "next_global_seq"}] * 2})) == 2
            event = store(dsn, schema, {"kind": "raw_append", "namespace": "r", "event_id": f"e{round_number}",
                                        "entity_kind": "doc", "entity_id": "d", "op": "ADD", "payload_json": "{}"})
            assert event["inserted"] is True
            session = f"after-{round_number}"
            assert store(dsn, schema, {"kind": "begin_transaction"}, transaction_id=session) is None
            store(dsn, schema, {"kind": "next_user_seq", "user_id": "s"}, transaction_id=session)
            assert store(dsn, schema, {"kind": "commit_transaction"}, transaction_id=session) is None
            figures["calls after restarts"] += 4
            # The session whose connection the restart closed reports the
            # loss, and its id can be used again once it has been ended.
            try:
                store(dsn, other, {"kind": "next_global_seq"}, transaction_id=held)
                raise AssertionError("a session survived the restart")
            except native.NativeStoreValueError as error:
                figures[f"held session: {error.code}"] += 1
            try:
                store(dsn, other, {"kind": "rollback_transaction"}, transaction_id=held)
            except native.NativeStoreValueError as error:
                figures[f"held session rollback: {error.code}"] += 1
            assert store(dsn, other, {"kind": "begin_transaction"}, transaction_id=held) is None
            assert store(dsn, other, {"kind": "rollback_transaction"}, transaction_id=held) is None
            figures[f"restarts ({mode})"] += 1
        return dict(sorted(figures.items()))
    finally:
        drop_schemas(dsn, schema, other)
