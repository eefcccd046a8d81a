"""store_sqlite_json: the SQLite store from Python, with the package's own
host context module around every request.

The store cache lives as long as the process, so every test works on files
of its own temporary directory."""

import json
import sqlite3
import time
import types
import weakref

import pytest

import marnivole._native as native
from marnivole.engine_core import sqlite_context

INVALID_JSON = "MARNIVOLE_STORE_INVALID_JSON"
INVALID_PAYLOAD = "MARNIVOLE_STORE_INVALID_PAYLOAD"
ABORTED = "MARNIVOLE_STORE_TRANSACTION_ABORTED"
MISMATCH = "MARNIVOLE_SQLITE_ENGINE_MISMATCH"
OPERATION_INVALID = "MARNIVOLE_STORE_OPERATION_INVALID"
PERSISTENCE = "MARNIVOLE_STORE_PERSISTENCE_FAILED"

DOES_NOT_OWN = (ABORTED, "transaction aborted: SQLite operation does not own the active transaction")
CONTROL_DOES_NOT_OWN = (ABORTED, "transaction aborted: SQLite transaction control does not own the active transaction")
STALE = (ABORTED, "transaction aborted: SQLite transaction_id is stale")
OTHER_CONTEXT = (MISMATCH, "SQLite cached session belongs to another execution context")
FILE_MISSING = (ABORTED, "transaction aborted: SQLite database file is missing while transaction is active")


def request(path, operation, **envelope):
    return json.dumps({"path": str(path), **envelope, "operation": operation})


def call(path, operation, **envelope):
    """The answer, parsed."""
    return json.loads(native.store_sqlite_json(request(path, operation, **envelope)))


def failure(text):
    """(code, message) of a refused request text."""
    with pytest.raises(native.NativeStoreValueError) as caught:
        native.store_sqlite_json(text)
    error = caught.value
    assert type(error) is native.NativeStoreValueError and isinstance(error, ValueError)
    assert error.args == (str(error),)
    return error.code, str(error)


def fails(path, operation, **envelope):
    return failure(request(path, operation, **envelope))


def outcome(path, operation, **envelope):
    """The parsed answer, or (code, message)."""
    try:
        return call(path, operation, **envelope)
    except native.NativeStoreValueError as error:
        return (error.code, str(error))


class Host:
    """Stands in for the context module's hooks: names the context the test
    chooses, records every hook call, and fails on request."""

    def __init__(self, monkeypatch):
        self.context = "ctx-1"
        self.calls = []
        self.result = None  # what enter returns instead of (context, token)
        self.enter_error = None
        self.exit_error = None
        self.token_alive_at_exit = None
        monkeypatch.setattr(sqlite_context, "native_sqlite_enter", self.enter)
        monkeypatch.setattr(sqlite_context, "native_sqlite_exit", self.exit)

    def enter(self, *args):
        self.calls.append(("enter",) + args)
        if self.enter_error is not None:
            raise self.enter_error
        if self.result is not None:
            return self.result
        self.token = Token()
        self.token_ref = weakref.ref(self.token)
        token, self.token = self.token, None
        return (self.context, token)

    def exit(self, *args):
        self.calls.append(("exit",) + args)
        if self.result is None:
            self.token_alive_at_exit = self.token_ref() is not None
        if self.exit_error is not None:
            raise self.exit_error
        return object()


class Token:
    pass


@pytest.fixture
def host(monkeypatch):
    return Host(monkeypatch)


@pytest.fixture
def db(tmp_path):
    return tmp_path / "store.db"


def rows(path, sql):
    with sqlite3.connect(path) as connection:
        return connection.execute(sql).fetchall()


# ---- the module boundary -------------------------------------------------------------


def test_surface():
    names = native.__all__
    assert names[names.index("store_memory_read_json") + 1] == "store_sqlite_json"
    assert native.store_sqlite_json.__text_signature__ == "(payload_json)"
    with pytest.raises(TypeError, match="payload_json"):
        native.store_sqlite_json(b"{}")


def test_front_failures_call_no_hook(host, db):
    cases = [
        ("{", (INVALID_JSON, "invalid JSON: EOF while parsing an object at line 1 column 1")),
        ("[]", (INVALID_PAYLOAD, "missing SQLite path")),
        ('{"operation": {"kind": "open_init"}}', (INVALID_PAYLOAD, "missing SQLite path")),
        ('{"path": null, "operation": {"kind": "open_init"}}', (INVALID_PAYLOAD, "missing SQLite path")),
        ('{"path": 5, "operation": {"kind": "open_init"}}', (INVALID_PAYLOAD, "missing SQLite path")),
        # An empty path would name a private temporary database.
        ('{"path": "", "operation": {"kind": "open_init"}}', (INVALID_PAYLOAD, "missing SQLite path")),
    ]
    for text, expected in cases:
        assert failure(text) == expected, text
    assert host.calls == []


def test_core_failures_after_both_hooks(host, db):
    cases = [
        ({"path": str(db)}, "", False, (INVALID_PAYLOAD, "invalid SQLite store payload: missing operation")),
        ({"path": str(db), "operation": None}, "", False,
         (INVALID_PAYLOAD, "invalid SQLite store payload: operation must be an object")),
        ({"path": str(db), "operation": {"kind": 5}}, "", False, None),
        ({"path": str(db), "reuse_session": "yes", "operation": {"kind": "open_init"}}, "open_init", False, None),
        ({"path": str(db), "reuse_session": True, "operation": {"kind": "nope"}}, "nope", True, None),
        ({"path": str(db), "extra": 1, "operation": {"kind": "open_init"}}, "open_init", False, None),
    ]
    for body, kind, reuse, expected in cases:
        host.calls.clear()
        code, message = failure(json.dumps(body))
        assert code == INVALID_PAYLOAD
        if expected is not None:
            assert (code, message) == expected
        else:
            assert message.startswith("invalid SQLite store payload: ")
        assert host.calls == [("enter", str(db), kind, reuse), ("exit", str(db), "ctx-1", kind, reuse, False)]


def test_hook_arguments_and_context(host, db):
    # The caller's context_id is replaced by the host's; the token lives until
    # the exit hook has run and is released after it.
    host.context = "ctx-é😀"
    body = {"path": str(db), "context_id": "forged", "reuse_session": True,
            "operation": {"kind": "begin_transaction"}, "transaction_id": "T"}
    assert native.store_sqlite_json(json.dumps(body)) == "null"
    assert host.calls == [("enter", str(db), "begin_transaction", True),
                          ("exit", str(db), "ctx-é😀", "begin_transaction", True, True)]
    assert host.token_alive_at_exit is True
    assert host.token_ref() is None
    for argument in host.calls[0][1:] + host.calls[1][1:]:
        assert type(argument) in (str, bool)
    # "forged" owns nothing; the host's context does.
    host.context = "forged"
    assert fails(db, {"kind": "next_global_seq"}, transaction_id="T", context_id="ctx-é😀") == OTHER_CONTEXT
    host.context = "ctx-é😀"
    assert call(db, {"kind": "commit_transaction"}, transaction_id="T") is None
    # A path given twice: the second one counts.
    other = db.parent / "second.db"
    text = '{"path": "%s", "path": "%s", "operation": {"kind": "open_init"}}' % (db.parent / "first.db", other)
    host.calls.clear()
    assert native.store_sqlite_json(text) == '{"initialized":true}'
    assert host.calls[0][1] == str(other) and other.exists() and not (db.parent / "first.db").exists()


class HookFailure(Exception):
    pass


def test_hook_failures(host, db, monkeypatch):
    begin = request(db, {"kind": "begin_transaction"}, transaction_id="T")
    commit = request(db, {"kind": "commit_transaction"}, transaction_id="T", reuse_session=True)

    host.enter_error = HookFailure("enter")
    with pytest.raises(HookFailure):
        native.store_sqlite_json(begin)
    assert [c[0] for c in host.calls] == ["enter"] and not db.exists()
    host.enter_error = None

    for result, error in [(("ctx-1",), IndexError), ((5, None), TypeError), ({}, KeyError), (None, None)]:
        if result is None:
            continue
        host.result = result
        host.calls.clear()
        with pytest.raises(error):
            native.store_sqlite_json(begin)
        assert [c[0] for c in host.calls] == ["enter"] and not db.exists()
    host.result = None

    # A raising exit hook wins over the answer, but the work is done.
    assert native.store_sqlite_json(begin) == "null"
    assert native.store_sqlite_json(request(db, {"kind": "next_global_seq"}, transaction_id="T")) == "1"
    host.exit_error = HookFailure("exit")
    with pytest.raises(HookFailure):
        native.store_sqlite_json(commit)
    assert rows(db, "SELECT value FROM global_seq") == [(1,)]
    # ... and over a failure of the core.
    with pytest.raises(HookFailure):
        native.store_sqlite_json(commit)
    assert host.calls[-1] == ("exit", str(db), "ctx-1", "commit_transaction", True, False)
    host.exit_error = None

    # The host module cannot be imported: nothing runs.
    monkeypatch.setitem(__import__("sys").modules, "marnivole.engine_core.sqlite_context", None)
    host.calls.clear()
    with pytest.raises(ImportError):
        native.store_sqlite_json(request(db.parent / "never.db", {"kind": "open_init"}))
    assert host.calls == [] and not (db.parent / "never.db").exists()

    # Another module object under the name: its hooks serve from the next
    # call on, and the module first found is no longer asked.
    stand_in = types.ModuleType("marnivole.engine_core.sqlite_context")
    stand_in.native_sqlite_enter = lambda path, kind, reuse: ("ctx-stand-in", None)
    stand_in.native_sqlite_exit = lambda *args: host.calls.append(("stand-in exit",) + args)
    monkeypatch.setitem(__import__("sys").modules, "marnivole.engine_core.sqlite_context", stand_in)
    native.store_sqlite_json(request(db, {"kind": "open_init"}))
    assert host.calls == [("stand-in exit", str(db), "ctx-stand-in", "open_init", False, True)]


def test_diagnostics_line(host, db, monkeypatch, capfd):
    host.context = "ctx-1"
    text = request(db, {"kind": "begin_transaction"})
    line = f"[sqlite-native-call] implementation=native context=ctx-1 operation=begin_transaction " \
           f"reuse_session=false database={db}\n"
    for value, written in [("1", True), ("true", False), ("01", False), ("", False), (None, False)]:
        if value is None:
            monkeypatch.delenv("MARNIVOLE_SQLITE_DIAGNOSTICS", raising=False)
        else:
            monkeypatch.setenv("MARNIVOLE_SQLITE_DIAGNOSTICS", value)
        capfd.readouterr()
        with pytest.raises(native.NativeStoreValueError):
            native.store_sqlite_json(text)  # begin without transaction_id: refused after the line
        err = capfd.readouterr().err
        assert (line in err) is written, (value, err)
        if not written:
            assert "[sqlite-native-call]" not in err


def test_utf8_round_trip(tmp_path):
    path = tmp_path / "dír 😀" / "störe.db"
    run = {"kind": "create_server_run", "run_id": "r-é", "conversation_id": "c-\u2028-😀",
           "workflow_id": "w\u0000x", "user_turn_node_id": "ü"}
    assert call(path, run) is None
    got = call(path, {"kind": "get_server_run", "run_id": "r-é"})
    assert (got["conversation_id"], got["workflow_id"], got["user_turn_node_id"]) == ("c-\u2028-😀", "w\u0000x", "ü")
    assert rows(path, "SELECT conversation_id FROM server_runs") == [("c-\u2028-😀",)]
    lone = json.dumps({"path": str(path), "operation": {"kind": "get_server_run", "run_id": "\ud800"}},
                      ensure_ascii=False)
    with pytest.raises(UnicodeEncodeError):
        native.store_sqlite_json(lone)
    assert failure(request(path, {"kind": "get_server_run", "run_id": "\ud800"}))[0] == INVALID_JSON


def test_reference_counts(tmp_path):
    import sys
    text = request(tmp_path / "r.db", {"kind": "current_global_seq"}, reuse_session=True)
    bad = request(tmp_path / "r.db", {"kind": "batch", "operations": [{"kind": "get_server_run", "run_id": "r"}]})
    objects = (text, bad, True, False, None, native.NativeStoreValueError, sqlite_context)
    native.store_sqlite_json(text)
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(2000):
        native.store_sqlite_json(text)
        try:
            native.store_sqlite_json(bad)
        except native.NativeStoreValueError:
            pass
    after = [sys.getrefcount(o) for o in objects]
    # One reference taken or dropped per call would show as 2000; the
    # interpreter's own bookkeeping moves shared objects by a few.
    assert all(abs(a - b) < 100 for a, b in zip(after, before)), list(zip(after, before))


def test_stand_in_context_module():
    import asyncio
    import threading

    first = sqlite_context.native_sqlite_enter("p", "open_init", False)
    assert first[0] == sqlite_context.native_sqlite_enter("p", "open_init", True)[0]
    assert sqlite_context.native_sqlite_exit("p", first[0], "open_init", False, True) is None
    seen = []
    thread = threading.Thread(target=lambda: seen.append(sqlite_context.current_context_id()))
    thread.start()
    thread.join()

    async def in_tasks():
        async def one():
            return sqlite_context.current_context_id(), sqlite_context.current_context_id()
        return await asyncio.gather(one(), one())

    (a1, a2), (b1, b2) = asyncio.run(in_tasks())
    assert a1 == a2 and b1 == b2
    ids = {first[0], seen[0], a1, b1}
    assert len(ids) == 4 and all(type(i) is str for i in ids)


# ---- end-to-end scenarios ------------------------------------------------------------


def transition(kind, transition_id, expected, step, **fields):
    return {"contract_version": 1, "transition_id": transition_id, "expected_event_seq": expected, "kind": kind,
            "run_id": "r1", "workflow_id": "w1", "conversation_id": "c1", "step_seq": step, **fields}


START = transition("start", "t-start", 0, 0, user_turn_node_id="turn", initial_state={"question": "hi"},
                   frontier={"pending": [["plan", 0, "tok-1", None]]})


def step_message(message_id="m1", status="pending"):
    return {"kind": "project_lane_message", "message_id": message_id, "namespace": "workflow",
            "inbox_id": "workflow-runtime", "conversation_id": "c1", "recipient_id": "worker", "sender_id": "server",
            "msg_type": "workflow.step.execute", "status": status, "created_at": 1, "available_at": 0,
            "run_id": "r1", "step_id": "plan", "correlation_id": "corr",
            "payload_json": json.dumps({"workflow_id": "w1", "conversation_id": "c1", "token_id": "tok-1"})}


CREATE_RUN = {"kind": "create_server_run", "run_id": "r1", "conversation_id": "c1", "workflow_id": "w1",
              "user_turn_node_id": "turn"}


def test_run_start_claimed_step_and_completion(db):
    assert call(db, CREATE_RUN) is None
    started = call(db, {"kind": "apply_recorded_runtime_transition", "transition": START})
    assert started["idempotent"] is False
    again = call(db, {"kind": "apply_recorded_runtime_transition", "transition": START})
    assert again["idempotent"] is True and again["event_seq"] == started["event_seq"]
    changed = dict(START, initial_state={"question": "other"})
    code, message = fails(db, {"kind": "apply_recorded_runtime_transition", "transition": changed})
    assert code == PERSISTENCE and message.startswith("recorded runtime transition conflict: ")

    assert call(db, step_message()) is None
    claim = {"kind": "claim_projected_lane_messages", "namespace": "workflow", "inbox_id": "workflow-runtime",
             "claimed_by": "worker-1", "limit": 1}
    claimed = call(db, claim)
    assert [(m["message_id"], m["status"], m["claimed_by"]) for m in claimed] == [("m1", "claimed", "worker-1")]
    assert call(db, claim) == []
    handoff = {"message_id": "m1", "claimed_by": "worker-1", "run_id": "r1", "step_id": "plan",
               "correlation_id": "corr"}
    step = transition("recorded_step_success", "t-step", started["event_seq"], 1, node_id="plan",
                      token_id="tok-1", update={"answer": 42}, frontier={})
    stepped = call(db, {"kind": "apply_claimed_recorded_runtime_transition", "handoff": handoff, "transition": step})
    assert stepped["idempotent"] is False
    assert call(db, {"kind": "get_projected_lane_message", "message_id": "m1"})["status"] == "completed"
    done = call(db, {"kind": "apply_recorded_runtime_transition",
                     "transition": transition("complete", "t-done", stepped["event_seq"], 2, result={"answer": 42})})
    state = call(db, {"kind": "read_recorded_runtime_state", "run_id": "r1", "workflow_id": "w1",
                      "conversation_id": "c1"})
    assert state["status"] == "completed" and state["state"]["answer"] == 42
    run = call(db, {"kind": "get_server_run", "run_id": "r1"})
    assert (run["status"], run["result"]) == ("succeeded", {"answer": 42})
    events = call(db, {"kind": "list_server_run_events", "run_id": "r1"})
    assert done["event_seq"] == len(rows(db, "SELECT 1 FROM server_run_events")) == len(events)
    assert rows(db, "SELECT status FROM projected_lane_messages") == [("completed",)]


def test_cancel_of_a_queued_run(db):
    assert call(db, CREATE_RUN) is None
    execute = dict(step_message("exec"), msg_type="workflow.run.execute", step_id=None, correlation_id=None,
                   payload_json=json.dumps({"turn_node_id": "turn", "initial_state": {"a": 1}}))
    assert call(db, execute) is None
    assert call(db, {"kind": "request_server_run_cancel", "run_id": "r1"}) is None
    run = call(db, {"kind": "get_server_run", "run_id": "r1"})
    assert (run["status"], run["cancel_requested"]) == ("cancelled", True)
    assert call(db, {"kind": "get_projected_lane_message", "message_id": "exec"})["status"] == "cancelled"
    assert call(db, {"kind": "read_recorded_runtime_state", "run_id": "r1", "workflow_id": "w1",
                     "conversation_id": "c1"})["status"] == "cancelled"


def test_index_queue(db):
    job = {"kind": "enqueue_index_job", "job_id": "j1", "entity_kind": "doc", "entity_id": "1",
           "index_kind": "vec", "op": "UPSERT", "payload_json": '{"v":1}'}
    assert call(db, job) == "j1"
    assert call(db, dict(job, job_id="j2", payload_json='{"v":2}')) == "j1"  # coalesced
    claimed = call(db, {"kind": "claim_index_jobs", "limit": 5, "lease_seconds": 30})
    assert [j["job_id"] for j in claimed] == ["j1"]
    token = claimed[0]["claim_token"]
    assert call(db, {"kind": "claim_index_jobs"}) == []
    assert call(db, {"kind": "renew_index_job_lease", "job_id": "j1", "claim_token": token, "lease_seconds": 30})
    import hashlib
    result = '{"ok":true}'
    assert fails(db, {"kind": "accept_index_job_result", "job_id": "j1", "claim_token": token, "result_json": result,
                      "result_sha256": "0" * 64}) == (
        INVALID_PAYLOAD, "transaction aborted: result_sha256 does not match result_json")
    digest = hashlib.sha256(result.encode()).hexdigest()
    accepted = call(db, {"kind": "accept_index_job_result", "job_id": "j1", "claim_token": token,
                         "result_json": result, "result_sha256": digest})
    assert accepted["result_sha256"] == digest
    assert call(db, {"kind": "get_index_job_result", "job_id": "j1"})["result_json"] == result
    assert call(db, {"kind": "mark_index_job_done", "job_id": "j1", "claim_token": token}) is True
    assert [j["status"] for j in call(db, {"kind": "list_index_jobs"})] == ["DONE"]
    assert rows(db, "SELECT job_id, status FROM index_jobs") == [("j1", "DONE")]


def test_request_errors(db):
    cases = [
        ({"kind": "set_user_seq", "user_id": "u", "value": -1},
         ("MARNIVOLE_STORE_INVALID_SEQUENCE_VALUE", "sequence value must not be negative: -1")),
        ({"kind": "strict_cursor_advance", "namespace": "n", "consumer": "c", "last_seq": 3},
         ("MARNIVOLE_STORE_CURSOR_OUT_OF_RANGE", "replay cursor 3 exceeds latest event sequence 0")),
        ({"kind": "enqueue_index_job", "job_id": "j", "namespace": "", "entity_kind": "d", "entity_id": "1",
          "index_kind": "v", "op": "UPSERT"}, (PERSISTENCE, "namespace must not be empty")),
        ({"kind": "batch", "operations": [{"kind": "close"}]},
         (OPERATION_INVALID, "transaction aborted: unsupported SQLite batch operation")),
        ({"kind": "batch", "operations": [{"kind": "next_global_seq"}], "abort": True},
         (ABORTED, "transaction aborted: requested by SQLite JSON ABI abort flag")),
        ({"kind": "batch", "operations": [{"kind": "get_index_job_result", "job_id": "j"}]},
         (ABORTED, "transaction aborted: get_index_job_result is not available inside a transaction")),
        ({"kind": "raw_restore", "namespace": "n", "seq": 1, "event_id": "e", "entity_kind": "k", "entity_id": "i",
          "op": "ADD", "payload_json": "{", "created_at": 1},
         (PERSISTENCE, "event payload is not valid JSON: EOF while parsing an object at line 1 column 1")),
    ]
    for operation, expected in cases:
        assert fails(db, operation) == expected, operation
    assert call(db, {"kind": "raw_append", "namespace": "n", "event_id": "e", "entity_kind": "k", "entity_id": "i",
                     "op": "ADD", "payload_json": "{}"})["inserted"] is True
    assert fails(db, {"kind": "raw_append", "namespace": "m", "event_id": "e", "entity_kind": "k", "entity_id": "i",
                      "op": "ADD", "payload_json": "{}"}) == (
        "MARNIVOLE_STORE_EVENT_ID_NAMESPACE_COLLISION", 'event_id "e" already belongs to namespace "n", not "m"')
    assert rows(db, "SELECT value FROM global_seq") == [(0,)] or rows(db, "SELECT value FROM global_seq") == [(0,)]


# ---- external transactions -----------------------------------------------------------

NEXT = {"kind": "next_global_seq"}
BEGIN = {"kind": "begin_transaction"}
COMMIT = {"kind": "commit_transaction"}
ROLLBACK = {"kind": "rollback_transaction"}


@pytest.mark.parametrize(
    "reuse, cached, held, sent, expected",
    [
        (True, True, None, None, "run"),
        (True, False, None, None, "run"),
        (True, True, "T", None, DOES_NOT_OWN),
        (True, True, None, "T", STALE),
        (True, True, "T", "T", "run in T"),
        (True, True, "T", "U", DOES_NOT_OWN),
        (False, False, None, None, "run"),
        (False, False, None, "T", STALE),
        (False, True, None, None, "run"),
        (False, True, "T", None, DOES_NOT_OWN),
        (False, True, None, "T", STALE),
        (False, True, "T", "T", "run in T"),
        (False, True, "T", "U", DOES_NOT_OWN),
    ],
)
def test_ownership_table(host, db, reuse, cached, held, sent, expected):
    if cached:
        assert call(db, {"kind": "open_init"}, reuse_session=True) == {"initialized": True}
    if held:
        assert call(db, BEGIN, transaction_id=held) is None
    envelope = {"reuse_session": reuse}
    if sent:
        envelope["transaction_id"] = sent
    got = outcome(db, NEXT, **envelope)
    if expected == "run":
        assert got == 1 and rows(db, "SELECT value FROM global_seq") == [(1,)]
    elif expected == "run in T":
        assert got == 1 and rows(db, "SELECT value FROM global_seq") == [(0,)]  # not committed yet
        assert call(db, COMMIT, transaction_id="T") is None
        assert rows(db, "SELECT value FROM global_seq") == [(1,)]
    else:
        assert got == expected
    if held and expected != "run in T":
        assert call(db, ROLLBACK, transaction_id=held) is None  # still open after the refusal


def test_contexts_never_share_a_transaction(host, db):
    host.context = "A"
    assert call(db, BEGIN, transaction_id="T") is None
    assert call(db, NEXT, transaction_id="T") == 1
    host.context = "B"
    assert fails(db, NEXT, transaction_id="T") == OTHER_CONTEXT
    assert fails(db.parent / "other.db", NEXT, transaction_id="T") == STALE
    # B's commit gets an entry of its own at once (no wait for A's lock).
    started = time.monotonic()
    assert fails(db, COMMIT, transaction_id="T") == CONTROL_DOES_NOT_OWN
    assert time.monotonic() - started < 5
    assert call(db, {"kind": "current_global_seq"}, reuse_session=True) == 0
    host.context = "A"
    assert call(db, {"kind": "current_global_seq"}, transaction_id="T") == 1
    assert call(db, COMMIT, transaction_id="T") is None
    host.context = "B"
    assert call(db, {"kind": "current_global_seq"}, reuse_session=True) == 1
    assert rows(db, "SELECT value FROM global_seq") == [(1,)]


def test_transaction_lifecycle(host, db):
    assert fails(db, BEGIN) == (ABORTED, "transaction aborted: SQLite begin requires transaction_id")
    assert call(db, BEGIN, transaction_id="T") is None
    assert fails(db, BEGIN, transaction_id="U") == (
        ABORTED, "transaction aborted: SQLite external transaction is already active")
    assert fails(db, {"kind": "close"}) == (INVALID_PAYLOAD, "cannot close SQLite store while transaction is active")
    assert call(db, NEXT, transaction_id="T") == 1
    # A failed operation leaves the transaction open.
    assert fails(db, {"kind": "set_user_seq", "user_id": "u", "value": -1}, transaction_id="T")[0] == (
        "MARNIVOLE_STORE_INVALID_SEQUENCE_VALUE")
    batch = {"kind": "batch", "operations": [NEXT, NEXT]}
    assert call(db, batch, transaction_id="T") == [2, 3]
    assert call(db, ROLLBACK, transaction_id="T", reuse_session=True) is None
    assert rows(db, "SELECT value FROM global_seq") == [(0,)]
    assert call(db, {"kind": "close"}) is None
    assert call(db, {"kind": "close"}) is None
    assert call(db, BEGIN, transaction_id="T") is None
    assert call(db, batch, transaction_id="T") == [1, 2]
    assert call(db, COMMIT, transaction_id="T") is None  # without reuse_session: the entry leaves
    assert fails(db, COMMIT, transaction_id="T") == CONTROL_DOES_NOT_OWN
    assert rows(db, "SELECT value FROM global_seq") == [(2,)]


def test_file_removed_under_an_open_transaction(host, db):
    assert call(db, BEGIN, transaction_id="T") is None
    assert call(db, NEXT, transaction_id="T") == 1
    for suffix in ("", "-wal", "-shm"):
        db.with_name(db.name + suffix).unlink(missing_ok=True)
    # The entry is kept with its transaction; only its rollback passes.
    assert fails(db, NEXT, transaction_id="T", reuse_session=True) == FILE_MISSING
    assert fails(db, COMMIT, transaction_id="T") == FILE_MISSING
    assert fails(db, BEGIN, transaction_id="U") == FILE_MISSING
    assert call(db, ROLLBACK, transaction_id="T", reuse_session=True) is None
    assert call(db, NEXT, reuse_session=True) == 1
    assert rows(db, "SELECT value FROM global_seq") == [(1,)]


def test_transaction_ended_by_sqlite_itself(host, db):
    # A trigger that makes SQLite roll the whole transaction back, as an I/O
    # or full-disk failure would.
    assert call(db, {"kind": "open_init"}) == {"initialized": True}
    with sqlite3.connect(db) as connection:
        connection.execute("CREATE TRIGGER boom BEFORE INSERT ON entity_events WHEN NEW.event_id = 'boom' "
                           "BEGIN SELECT RAISE(ROLLBACK, 'boom'); END")
    boom = {"kind": "raw_append", "namespace": "n", "event_id": "boom", "entity_kind": "k", "entity_id": "i",
            "op": "ADD", "payload_json": "{}"}
    not_active = (ABORTED, "transaction aborted: SQLite external transaction is not active")
    for end in (COMMIT, ROLLBACK):
        assert call(db, BEGIN, transaction_id="T", reuse_session=True) is None
        assert call(db, NEXT, transaction_id="T") == 1
        code, message = fails(db, boom, transaction_id="T")
        assert code == PERSISTENCE and "boom" in message
        # Nothing runs outside the transaction the request names.
        assert fails(db, NEXT, transaction_id="T") == not_active
        assert rows(db, "SELECT value FROM global_seq") == [(0,)]
        if end is COMMIT:
            assert fails(db, COMMIT, transaction_id="T", reuse_session=True)[0] in (ABORTED, PERSISTENCE)
        else:
            assert call(db, ROLLBACK, transaction_id="T", reuse_session=True) is None
        # The entry is not wedged: the id is gone and a new transaction begins.
        assert fails(db, NEXT, transaction_id="T", reuse_session=True) == STALE
        assert call(db, NEXT, reuse_session=True) == 1
        with sqlite3.connect(db) as connection:
            connection.execute("UPDATE global_seq SET value = 0")
