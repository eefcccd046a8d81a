"""Durability and concurrency proofs of the SQLite store through
store_sqlite_json, shared by the bounded tests (tests/test_sqlite_proofs.py)
and the longer runs under bench/ (bench/sqlite_proofs_long.py).

Three proofs, each a function that runs it and returns its figures, raising
AssertionError on the first fault found:

- `crash_safety(directory, kills)`: a child interpreter loops over writes of
  every family and reports each call that returned; the parent kills it with
  SIGKILL at a random moment and checks the file.
- `claim_contention(directory, processes, messages)` and
  `job_contention(...)`: worker processes claim from one inbox (one index
  queue) and acknowledge what they claimed; every claim is logged and
  checked.
- `thread_transactions(directory, threads, rounds)`: Python threads, each
  its own execution context and file, run external transactions and send
  requests with each other's paths and transaction ids.
"""

from __future__ import annotations

import collections
import json
import os
import random
import sqlite3
import subprocess
import sys
import threading
import time

import marnivole._native as native
from . import proof_support
from .proof_support import (CLAIM_WORKER_LOOP, CRASH_CHILD_HELPERS, CRASH_CHILD_LOOP, CRASH_CHILD_STEPS,
                           check_claim_logs, queue_operations, run_killed_child)
from marnivole.engine_core import sqlite_context

ABORTED = "MARNIVOLE_STORE_TRANSACTION_ABORTED"
MISMATCH = "MARNIVOLE_SQLITE_ENGINE_MISMATCH"
DOES_NOT_OWN = "transaction aborted: SQLite operation does not own the active transaction"
CONTROL_DOES_NOT_OWN = "transaction aborted: SQLite transaction control does not own the active transaction"
STALE = "transaction aborted: SQLite transaction_id is stale"
OTHER_CONTEXT = "SQLite cached session belongs to another execution context"


def store(path, operation, **envelope):
    """The parsed answer of one request."""
    return json.loads(native.store_sqlite_json(json.dumps({"path": str(path), **envelope, "operation": operation})))


def integrity(path) -> str:
    connection = sqlite3.connect(path)
    try:
        return connection.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        connection.close()


def query(path, sql, *args):
    connection = sqlite3.connect(path)
    try:
        return connection.execute(sql, args).fetchall()
    finally:
        connection.close()


# ---------------------------------------------------------------------------------------
# 1. Crash safety

# The child: every step writes an "intent" line before its calls and a "done"
# line once they have returned, both flushed to the pipe. Ids carry the
# child's generation so that children on the same file never collide.
CHILD = r'''
import json, random, sys
import marnivole._native as native

path, generation, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
out = sys.stdout

def store(operation, **envelope):
    return json.loads(native.store_sqlite_json(
        json.dumps({"path": path, "reuse_session": True, **envelope, "operation": operation})))

''' + CRASH_CHILD_HELPERS + CRASH_CHILD_STEPS + r'''
def transaction_step(tag, i):
    transaction = f"tx-{tag}"
    ids = [f"{transaction}-{k}" for k in range(rng.randint(1, 3))]
    commit = rng.random() < 0.7
    say({"intent": "transaction", "event_ids": ids, "commit": commit})
    store({"kind": "begin_transaction"}, transaction_id=transaction)
    for event_id in ids:
        store(event(event_id), transaction_id=transaction)
        say({"written": event_id})
    say({"intent": "commit" if commit else "rollback", "event_ids": ids})
    store({"kind": "commit_transaction" if commit else "rollback_transaction"}, transaction_id=transaction)
    say({"done": "commit" if commit else "rollback", "event_ids": ids})

STEPS = [append_step, run_step, lane_step, batch_step, transaction_step, job_step]
# Jobs of this child only: one killed earlier may have left a pending job.
jobs = f"crash-g{generation}"
store({"kind": "open_init"})
''' + CRASH_CHILD_LOOP


def _run_child(path, generation, rng):
    """Starts a child, kills it 0-200 ms after it is ready; its lines."""
    return run_killed_child(CHILD, [path, generation, rng.randrange(1 << 30)], rng, 0.2)


class CrashModel(proof_support.CrashModel):
    """What the reports of all children so far say the file must hold."""

    def add_done(self, record):
        done = record["done"]
        if done in ("append", "batch"):
            self.events.update(zip(record["event_ids"], record["seqs"]))
            if done == "batch":
                self.global_seq = max(self.global_seq, record["global_seq"])
        elif done == "commit":
            self.events.update({e: None for e in record["event_ids"]})
        elif done == "rollback":
            self.absent.update(record["event_ids"])

    def add_pending(self, pending):
        kind = pending["intent"]
        if kind in ("append", "batch", "commit"):
            # Whole or absent (a kill after the commit but before the report
            # leaves it whole).
            self.maybe.append(pending["event_ids"])
        elif kind in ("transaction", "rollback"):
            # Killed before its commit was asked for, or while rolling back.
            self.absent.update(pending["event_ids"])

    def check(self, path, generation):
        assert integrity(path) == "ok"
        stored = dict(query(path, "SELECT event_id, seq FROM entity_events WHERE namespace = 'crash'"))
        for event_id, seq in self.events.items():
            assert event_id in stored, ("reported event missing", event_id)
            if seq is not None:
                assert stored[event_id] == seq, ("event moved", event_id, seq, stored[event_id])
        for event_id in self.absent:
            assert event_id not in stored, ("unreported or rolled-back event present", event_id)
        for group in self.maybe:
            present = [e in stored for e in group]
            assert all(present) or not any(present), ("torn write", group, present)
        if self.events:
            top = max(stored.values())
            assert all(seq is None or seq <= top for seq in self.events.values())
        # Sequences continue above every reported value.
        latest = max(stored.values(), default=0)
        appended = store(path, {"kind": "raw_append", "namespace": "crash", "event_id": f"probe-{generation}",
                                "entity_kind": "doc", "entity_id": "d", "op": "UPSERT", "payload_json": "{}"})
        self.events[appended["event"]["event_id"]] = appended["seq"]
        assert appended["seq"] > latest
        next_global = store(path, {"kind": "next_global_seq"})
        assert next_global > self.global_seq
        self.global_seq = next_global
        self.check_runs(lambda operation: store(path, operation), generation, older=10)
        self.check_statuses(dict(query(path, "SELECT message_id, status FROM projected_lane_messages")),
                            dict(query(path, "SELECT job_id, status FROM index_jobs")))
        self.maybe.clear()
        return self.checked()


def crash_safety(directory, kills, seed=0):
    """`kills` children killed at random moments on one file; after each the
    file is opened and checked against every report so far."""
    rng = random.Random(seed)
    path = os.path.join(directory, "crash.db")
    model = CrashModel()
    longest_open = 0.0
    checked = 0
    calls = 0
    for generation in range(kills):
        records = _run_child(path, generation, rng)
        calls += sum(1 for r in records if "done" in r)
        model.add(records)
        started = time.perf_counter()
        assert store(path, {"kind": "open_init"}) == {"initialized": True}
        longest_open = max(longest_open, time.perf_counter() - started)
        checked = model.check(path, generation)
    return {"kills": kills, "reported calls": calls, "results checked": checked,
            "longest recovery open ms": round(longest_open * 1000, 2)}


# ---------------------------------------------------------------------------------------
# 2. Contention

WORKER = r'''
import json, random, sys, time
import marnivole._native as native

path, mode, name, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def store(operation):
    return json.loads(native.store_sqlite_json(
        json.dumps({"path": path, "reuse_session": True, "operation": operation})))

store({"kind": "open_init"})
''' + CLAIM_WORKER_LOOP


def _fill_queue(path, mode, count):
    operations = queue_operations(mode, count)
    for start in range(0, count, 500):
        store(path, {"kind": "batch", "operations": operations[start:start + 500]})
    return [o.get("message_id") or o.get("job_id") for o in operations]


def contention(directory, mode, processes, count, seed=0):
    """`processes` workers drain a queue of `count` items; returns figures."""
    path = os.path.join(directory, f"{mode}-{processes}.db")
    ids = _fill_queue(path, mode, count)
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, path, mode, f"w{k}", str(seed * 100 + k)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for k in range(processes)]
    for worker in workers:
        assert worker.stdout.readline() == "ready\n", worker.stderr.read()
    started = time.perf_counter()
    for worker in workers:
        worker.stdin.write("go\n")
        worker.stdin.flush()
    logs = {}
    for k, worker in enumerate(workers):
        out, errors = worker.communicate(timeout=600)
        assert worker.returncode == 0, errors  # "database is locked" included
        logs[f"w{k}"] = json.loads(out.strip().splitlines()[-1])
    elapsed = time.perf_counter() - started

    claims, longest = check_claim_logs(logs, ids)
    if mode == "lanes":
        rows = query(path, "SELECT status, COUNT(*) FROM projected_lane_messages GROUP BY status")
        assert rows == [("completed", count)], rows
    else:
        rows = query(path, "SELECT status, COUNT(*) FROM index_jobs GROUP BY status")
        assert rows == [("DONE", count)], rows
    return {"mode": mode, "processes": processes, "items": count, "claims": claims,
            "claims per second": round(claims / elapsed, 1), "longest claim ms": round(longest * 1000, 2)}


# ---------------------------------------------------------------------------------------
# 3. External transactions across threads


class _Contexts:
    """The context module's hooks, naming each thread's context by the
    name the thread registered (threads of one test never share one)."""

    def __init__(self):
        self.local = threading.local()
        self.enter = sqlite_context.native_sqlite_enter
        self.exit = sqlite_context.native_sqlite_exit

    def install(self):
        def enter(path, kind, reuse_session):
            return (self.local.name, None)
        sqlite_context.native_sqlite_enter = enter
        sqlite_context.native_sqlite_exit = lambda *args: None

    def restore(self):
        sqlite_context.native_sqlite_enter = self.enter
        sqlite_context.native_sqlite_exit = self.exit


def thread_transactions(directory, threads, rounds, seed=0):
    """Each thread owns a file and runs rounds of begin, writes and commit or
    rollback, interleaved with reads and transaction requests naming the
    other threads' paths and transaction ids."""
    paths = [os.path.join(directory, f"thread{k}.db") for k in range(threads)]
    current = [None] * threads  # the transaction each thread has open (read by the others)
    counts = collections.Counter()
    committed = [[] for _ in range(threads)]
    rolled_back = [[] for _ in range(threads)]
    faults = []
    contexts = _Contexts()
    barrier = threading.Barrier(threads)
    run_tag = f"{seed}-{time.monotonic_ns()}"

    def attempt(path, operation, expected, **envelope):
        """Sends one request; `expected` is None for an answer, else the
        refusal's message."""
        try:
            answer = store(path, operation, **envelope)
        except native.NativeStoreValueError as error:
            counts[f"{error.code}: {str(error).removeprefix('transaction aborted: ')}"] += 1
            if str(error) != expected:
                raise AssertionError((operation["kind"], envelope, str(error), expected)) from None
            return None
        counts["answered"] += 1
        if expected is not None:
            raise AssertionError((operation["kind"], envelope, "answered", expected))
        return answer

    def worker(k):
        rng = random.Random(seed * 1000 + k)
        contexts.local.name = f"thread-context-{run_tag}-{k}"
        mine = paths[k]
        foreign_entries = set()  # other paths this context has a cache entry for
        try:
            attempt(mine, {"kind": "open_init"}, None, reuse_session=True)
            barrier.wait()
            for r in range(rounds):
                transaction = f"T{k}-{r}"
                attempt(mine, {"kind": "begin_transaction"}, None, transaction_id=transaction, reuse_session=True)
                current[k] = transaction
                ids = []
                for w in range(rng.randint(1, 4)):
                    event_id = f"e{k}-{r}-{w}"
                    attempt(mine, {"kind": "raw_append", "namespace": "t", "event_id": event_id, "entity_kind": "d",
                                   "entity_id": "x", "op": "ADD", "payload_json": "{}"}, None,
                            transaction_id=transaction, reuse_session=rng.random() < 0.5)
                    ids.append(event_id)
                    # A write of this context without the id does not join it.
                    if rng.random() < 0.3:
                        attempt(mine, {"kind": "next_global_seq"}, DOES_NOT_OWN, reuse_session=rng.random() < 0.5)
                    # Requests naming another thread's file and transaction.
                    other = rng.randrange(threads)
                    if other == k:
                        continue
                    theirs = paths[other]
                    their_transaction = current[other] or f"T{other}-none"
                    choice = rng.randrange(4)
                    if choice == 0:
                        # A read with their id: another context caches that path.
                        expected = STALE if theirs in foreign_entries else OTHER_CONTEXT
                        attempt(theirs, {"kind": "current_global_seq"}, expected, transaction_id=their_transaction)
                    elif choice == 1:
                        # Control with their id: a cached entry of our own, never theirs.
                        kind = rng.choice(["commit_transaction", "rollback_transaction"])
                        attempt(theirs, {"kind": kind}, CONTROL_DOES_NOT_OWN, transaction_id=their_transaction,
                                reuse_session=rng.random() < 0.5)
                        foreign_entries.add(theirs)
                    elif choice == 2:
                        # A plain read beside their transaction: the committed state.
                        attempt(theirs, {"kind": "latest_retained_event_seq", "namespace": "t"}, None,
                                reuse_session=theirs in foreign_entries)
                    else:
                        attempt(theirs, {"kind": "current_global_seq"}, STALE, transaction_id=their_transaction,
                                reuse_session=True)
                        foreign_entries.add(theirs)
                commit = rng.random() < 0.6
                current[k] = None
                attempt(mine, {"kind": "commit_transaction" if commit else "rollback_transaction"}, None,
                        transaction_id=transaction, reuse_session=True)
                (committed if commit else rolled_back)[k].extend(ids)
                # The finished id is stale now.
                attempt(mine, {"kind": "next_global_seq"}, STALE, transaction_id=transaction, reuse_session=True)
            # Nothing is wedged: a new transaction begins and commits, the
            # entry closes (once every thread is done with the others' paths).
            barrier.wait()
            attempt(mine, {"kind": "begin_transaction"}, None, transaction_id="final", reuse_session=True)
            attempt(mine, {"kind": "commit_transaction"}, None, transaction_id="final", reuse_session=True)
            attempt(mine, {"kind": "close"}, None)
        except BaseException as error:  # reported by the main thread
            faults.append((k, error))
            barrier.abort()

    contexts.install()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        workers = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
        contexts.restore()
    assert not faults, faults[:3]
    for k in range(threads):
        stored = {row[0] for row in query(paths[k], "SELECT event_id FROM entity_events")}
        assert stored == set(committed[k]), (k, stored ^ set(committed[k]))
        assert not stored & set(rolled_back[k])
        assert integrity(paths[k]) == "ok"
    return {"threads": threads, "rounds": rounds, "operations": sum(counts.values()), **dict(sorted(counts.items()))}
