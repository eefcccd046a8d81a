"""store_postgres_json sessions: one PostgreSQL transaction kept open across
calls under a caller's transaction_id, served by a worker thread."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import psycopg
import pytest

from support.pg_bridge import Failure, PgBridge, db, in_threads, new_schema, store  # noqa: F401 (fixtures)

ABORTED = "MARNIVOLE_STORE_TRANSACTION_ABORTED"
PERSISTENCE = "MARNIVOLE_STORE_PERSISTENCE_FAILED"
OPERATION_INVALID = "MARNIVOLE_STORE_OPERATION_INVALID"


def aborted(text):
    return (ABORTED, "transaction aborted: " + text)


@pytest.fixture
def session(store):
    """An open session on the store; rolled back if the test left it open."""
    tx = "tx-" + store.schema
    assert store.call("begin_transaction", transaction_id=tx) is None
    yield tx
    try:
        store.call("rollback_transaction", transaction_id=tx)
    except Exception:
        pass


def count(db, store, table):
    return db.execute(f"SELECT count(*) FROM {store.table(table)}").fetchone()[0]


def test_commit_keeps_the_writes_and_rollback_drops_them(store, db, session):
    assert store.call("next_user_seq", transaction_id=session, user_id="u") == 1
    assert store.call("next_user_seq", transaction_id=session, user_id="u") == 2
    assert count(db, store, "user_seq") == 0  # not visible before the commit
    assert store.call("commit_transaction", transaction_id=session) is None
    assert db.execute(f"SELECT value FROM {store.table('user_seq')}").fetchone()[0] == 2

    assert store.call("begin_transaction", transaction_id=session) is None  # the id is free again
    store.call("set_user_seq", transaction_id=session, user_id="u", value=40)
    assert store.call("current_user_seq", transaction_id=session, user_id="u") == 40
    assert store.call("rollback_transaction", transaction_id=session) is None
    assert store.call("current_user_seq", user_id="u") == 2


def test_registry_refusals(store, session):
    assert store.fails("begin_transaction", transaction_id=session) == aborted(
        "PostgreSQL transaction_id is already active")
    assert store.fails("begin_transaction", transaction_id="other") == aborted(
        "PostgreSQL external transaction is already active for this store")
    # Without the id, the session's store is refused; with it, the call runs inside.
    assert store.fails("next_global_seq") == aborted("PostgreSQL operation does not own the active transaction")
    assert store.call("next_global_seq", transaction_id=session) == 1
    for bad in (None, ""):
        envelope = {} if bad is None else {"transaction_id": bad}
        for control in ("begin_transaction", "commit_transaction", "rollback_transaction"):
            with pytest.raises(Exception) as refused:
                store.raw({"kind": control}, **envelope)
            assert (refused.value.code, refused.value.message) == aborted(
                "PostgreSQL transaction control requires transaction_id")
    assert store.fails("next_global_seq", transaction_id="") == aborted("PostgreSQL transaction_id is stale")
    for kind in ("next_global_seq", "commit_transaction", "rollback_transaction"):
        assert store.fails(kind, transaction_id="unknown") == aborted("PostgreSQL transaction_id is stale")
    store.call("commit_transaction", transaction_id=session)
    assert store.fails("commit_transaction", transaction_id=session) == aborted("PostgreSQL transaction_id is stale")


def test_pairs_are_compared_as_exact_text(store, db, session):
    other_schema = PgBridge(store.dsn, new_schema())
    assert other_schema.call("ensure_schema") == {"initialized": True}
    spaced = PgBridge(store.dsn + " ", store.schema)
    assert spaced.call("current_global_seq") == 0  # another text: not the session's store
    # A request carrying the session's id runs in the session, whatever it names.
    assert other_schema.call("next_global_seq", transaction_id=session) == 1
    assert store.call("current_global_seq", transaction_id=session) == 1
    assert other_schema.call("current_global_seq") == 0
    assert other_schema.call("begin_transaction", transaction_id=session + "-2") is None
    other_schema.call("rollback_transaction", transaction_id=session + "-2")
    db.execute(f'DROP SCHEMA "{other_schema.schema}" CASCADE')


def test_refused_kinds_and_store_errors_leave_the_session_usable(store, db, session):
    store.call("set_user_seq", transaction_id=session, user_id="kept", value=7)
    for kind, fields in (("ensure_schema", {}), ("list_index_jobs", {}), ("batch", {"operations": []}),
                         ("get_workflow_design_snapshot", {"workflow_id": "w", "max_version": 1,
                                                           "schema_version": 1})):
        assert store.fails(kind, transaction_id=session, **fields) == (
            OPERATION_INVALID, "transaction aborted: unsupported PostgreSQL batch operation")
    assert store.fails("get_index_job_result", transaction_id=session, job_id="j") == aborted(
        "get_index_job_result is not available inside a transaction")
    assert store.fails("raw_append", transaction_id=session, namespace="", event_id="e", entity_kind="k",
                       entity_id="i", op="ADD", payload_json="{}") == (PERSISTENCE, "namespace must not be empty")
    store.call("set_index_applied_fingerprint", transaction_id=session, namespace="ns", coalesce_key="k",
               applied_fingerprint="f")
    assert store.call("get_index_applied_fingerprint", transaction_id=session, namespace="ns", coalesce_key="k") == "f"
    assert store.call("get_index_applied_fingerprint", transaction_id=session, namespace="ns", coalesce_key="x") is None
    assert store.call("commit_transaction", transaction_id=session) is None
    assert db.execute(f"SELECT value FROM {store.table('user_seq')}").fetchone()[0] == 7
    assert store.call("get_index_applied_fingerprint", namespace="ns", coalesce_key="k") == "f"


def test_commit_after_a_failed_statement_reports_the_failure(store, db, session):
    job = {"job_id": "j", "namespace": "ns", "entity_kind": "d", "entity_id": "1", "index_kind": "v", "op": "UPSERT"}
    store.call("set_user_seq", transaction_id=session, user_id="lost", value=1)
    assert store.call("enqueue_index_job", transaction_id=session, **job) == "j"
    store.call("claim_index_jobs", transaction_id=session, limit=1, lease_seconds=60, namespace="ns")
    # The same id while the first job is DOING: the primary key refuses it,
    # and the server aborts the transaction.
    code, _ = store.fails("enqueue_index_job", transaction_id=session, **job)
    assert code == PERSISTENCE
    assert store.fails("commit_transaction", transaction_id=session) == (
        PERSISTENCE, "PostgreSQL operation failed: commit rolled back: the transaction had failed earlier")
    assert count(db, store, "user_seq") == 0 and count(db, store, "index_jobs") == 0
    # The entry is gone: the id is stale and the store free again.
    assert store.fails("rollback_transaction", transaction_id=session) == aborted("PostgreSQL transaction_id is stale")
    assert store.call("current_global_seq") == 0


def test_begin_failures_register_nothing(store, pg_dsn):
    bad = PgBridge(pg_dsn, "1bad")
    assert bad.fails("begin_transaction", transaction_id="b") == (
        PERSISTENCE, 'invalid PostgreSQL schema identifier "1bad"')
    closed = PgBridge("host=127.0.0.1 port=1 connect_timeout=5", "s")
    code, message = closed.fails("begin_transaction", transaction_id="b")
    assert code == PERSISTENCE and message.startswith("PostgreSQL operation failed: ")
    assert store.call("begin_transaction", transaction_id="b") is None
    assert store.call("commit_transaction", transaction_id="b") is None


def test_eight_threads_share_one_session(store, db, session):
    answers, errors = in_threads(8, 20, lambda: store.call("next_global_seq", transaction_id=session))
    assert errors == []
    assert sorted(answers) == list(range(1, 161))
    assert store.call("commit_transaction", transaction_id=session) is None
    assert store.call("current_global_seq") == 160


def test_a_second_finish_while_the_first_waits(store, db, session):
    outcomes = []

    def record(function):
        def run():
            try:
                outcomes.append(function())
            except Failure as failure:
                outcomes.append((failure.code, failure.message))
        thread = threading.Thread(target=run)
        thread.start()
        return thread

    with psycopg.connect(store.dsn) as holder:
        # Another transaction holds the sequence table; the session's next
        # operation waits for it, and the finishes queued behind it wait too.
        holder.execute(f"LOCK TABLE {store.table('global_seq')} IN EXCLUSIVE MODE")
        threads = [record(lambda: store.call("next_global_seq", transaction_id=session))]
        waiting = f"SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%{store.schema}%'"
        deadline = time.monotonic() + 30
        while db.execute(waiting).fetchone()[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        # Two commits: whichever comes second finds the session finishing
        # and answers at once, while the first waits.
        threads += [record(lambda: store.call("commit_transaction", transaction_id=session)) for _ in range(2)]
        deadline = time.monotonic() + 30
        while not outcomes and time.monotonic() < deadline:
            time.sleep(0.01)
        assert outcomes == [aborted("PostgreSQL transaction is already finishing")]
        # A finishing session still holds its store.
        assert store.fails("begin_transaction", transaction_id="new") == aborted(
            "PostgreSQL external transaction is already active for this store")
        holder.rollback()
    for thread in threads:
        thread.join()
    assert sorted(outcomes, key=repr) == sorted([aborted("PostgreSQL transaction is already finishing"), 1, None],
                                                key=repr)
    assert store.call("current_global_seq") == 1


def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, **env})


def test_a_worker_that_throws_is_contained(store, db):
    script = f"""
        import json, marnivole._native as n
        def call(kind, **fields):
            request = {{"dsn": {store.dsn!r}, "schema": {store.schema!r}, "transaction_id": "t",
                        "operation": {{"kind": kind, **fields}}}}
            try:
                return n.store_postgres_json(json.dumps(request))
            except n.NativeStoreValueError as error:
                return error.code + " " + str(error)
        print(call("begin_transaction"))
        print(call("set_user_seq", user_id="u", value=5))
        print(call("next_global_seq"))
        print(call("current_global_seq"))
        print(call("commit_transaction"))
        print(call("begin_transaction"))
        print(call("rollback_transaction"))
    """
    done = run_python(script, MARNIVOLE_TEST_PG_SESSION_FAULT_KIND="next_global_seq")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "null",
        "null",
        "MARNIVOLE_STORE_TRANSACTION_ABORTED transaction aborted: PostgreSQL transaction worker dropped its response",
        "MARNIVOLE_STORE_TRANSACTION_ABORTED transaction aborted: PostgreSQL transaction worker is unavailable",
        "MARNIVOLE_STORE_TRANSACTION_ABORTED transaction aborted: PostgreSQL transaction worker is unavailable",
        "null",
        "null",
    ]
    assert count(db, store, "user_seq") == 0  # the orphaned transaction was rolled back


def test_a_process_holding_open_sessions_exits_cleanly(store, db):
    script = f"""
        import json, marnivole._native as n
        for i in range(3):
            request = {{"dsn": {store.dsn!r}, "schema": {store.schema!r} if i == 0 else "s_{store.schema}_%d" % i,
                        "transaction_id": "t%d" % i, "operation": {{"kind": "begin_transaction"}}}}
            n.store_postgres_json(json.dumps(request))
        request = {{"dsn": {store.dsn!r}, "schema": {store.schema!r}, "transaction_id": "t0",
                    "operation": {{"kind": "set_user_seq", "user_id": "u", "value": 1}}}}
        n.store_postgres_json(json.dumps(request))
        print("done")
    """
    done = run_python(script)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
    # The abandoned transaction ended with its process.
    assert count(db, store, "user_seq") == 0


def test_a_forked_child_starts_with_no_sessions(store):
    script = f"""
        import json, os, marnivole._native as n
        def call(kind, transaction_id=None):
            request = {{"dsn": {store.dsn!r}, "schema": {store.schema!r}, "operation": {{"kind": kind}}}}
            if transaction_id is not None:
                request["transaction_id"] = transaction_id
            try:
                return n.store_postgres_json(json.dumps(request))
            except n.NativeStoreValueError as error:
                return str(error)
        print(call("begin_transaction", "t"), flush=True)
        pid = os.fork()
        if pid == 0:
            # The parent's session is not the child's: its id is unknown
            # here and its store is free.
            print("child", call("next_global_seq", "t"), call("current_global_seq"), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent", call("next_global_seq"), call("commit_transaction", "t"), flush=True)
    """
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "null",
        "child transaction aborted: PostgreSQL transaction_id is stale 0",
        "parent transaction aborted: PostgreSQL operation does not own the active transaction null",
    ]
