"""store_sqlite_json against Python's sqlite3 doing the same statements.

Each case measures one operation through the whole call boundary (request
text built in Python, the host context hooks, reading, the store, the answer
text parsed back with json.loads) on a cached store (`reuse_session` true),
against Python's sqlite3 running the same SQL in one open connection with the
same pragmas, request and answer texts built and parsed the same way. Target:
ratio >= 1 (at least as fast). Also printed:

- the same append on the per-request-open road (`reuse_session` false);
- a limit-1 claim on an inbox holding 10^5 settled messages, and on one
  holding 10^4 pending messages as well, beside the same claim on an empty
  history (target: within 2x), and the same for an index
  job claim beside 10^4 finished jobs;
- the request-reading time of one request (refused by the reader at its
  last key, so no store is touched; the call boundary and the host hooks
  included) beside json.loads of the same text;
- the engine's floor of the append and of the claim + requeue: the same
  statements run from C (bench/native/sqlite_store_bench, prepared once, no
  JSON, no Python), beside ours and the peer; and from it the highest ratio
  any store could reach against this peer: peer / (floor + the part of our
  case that is the bench's own Python, i.e. building the request text and
  parsing the answer text, timed with the store call replaced by its
  recorded answer).

Every database lives in its own temporary directory.
"""

from __future__ import annotations

import atexit
import hashlib
import itertools
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time

import marnivole._native as native
from native_programs import build
from run import Case, Report, measure

_DIRECTORY = tempfile.mkdtemp(prefix="marnivole-bench-sqlite-")
atexit.register(shutil.rmtree, _DIRECTORY, ignore_errors=True)
_names = itertools.count()
PAYLOAD = '{"entity":{"id":"d","title":"a document title","tags":["x","y"]}}'


def fresh_path() -> str:
    return os.path.join(_DIRECTORY, f"db{next(_names)}", "store.db")


def ours(path: str, reuse: bool = True, store=native.store_sqlite_json):
    def call(operation: dict):
        return json.loads(store(json.dumps({"path": path, "reuse_session": reuse, "operation": operation})))
    call({"kind": "open_init"})
    return call


def peer_connection(path: str) -> sqlite3.Connection:
    """Python's sqlite3 on a file whose schema the store created."""
    ours(path, reuse=False)
    conn = sqlite3.connect(path, isolation_level=None, timeout=30)
    for pragma in ("PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL", "PRAGMA journal_mode = WAL",
                   "PRAGMA busy_timeout = 30000"):
        conn.execute(pragma)
    return conn


# ---- appends --------------------------------------------------------------------------


def append_cases(counter=itertools.count()):
    call = ours(fresh_path())
    open_call = ours(fresh_path(), reuse=False)
    conn = peer_connection(fresh_path())

    def append_ours():
        i = next(counter)
        answer = call({"kind": "raw_append", "namespace": "bench", "event_id": f"e{i}", "entity_kind": "doc",
                       "entity_id": "d", "op": "UPSERT", "payload_json": PAYLOAD})
        assert answer["inserted"]

    def append_open():
        i = next(counter)
        open_call({"kind": "raw_append", "namespace": "bench", "event_id": f"e{i}", "entity_kind": "doc",
                   "entity_id": "d", "op": "UPSERT", "payload_json": PAYLOAD})

    def append_peer():
        i = next(counter)
        operation = json.loads(json.dumps({"kind": "raw_append", "namespace": "bench", "event_id": f"e{i}",
                                           "entity_kind": "doc", "entity_id": "d", "op": "UPSERT",
                                           "payload_json": PAYLOAD}))
        json.loads(operation["payload_json"])
        conn.execute("BEGIN IMMEDIATE")
        row = conn.execute(
            "SELECT namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at "
            "FROM entity_events WHERE event_id = ?1", (operation["event_id"],)).fetchone()
        assert row is None
        seq = conn.execute(
            "INSERT INTO namespace_seq(namespace, next_seq) VALUES (?1, 2) ON CONFLICT(namespace) DO UPDATE "
            "SET next_seq = namespace_seq.next_seq + 1 RETURNING next_seq - 1", ("bench",)).fetchone()[0]
        created = int(time.time())
        conn.execute(
            "INSERT INTO entity_events(namespace, seq, event_id, entity_kind, entity_id, op, payload_json, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            ("bench", seq, operation["event_id"], "doc", "d", "UPSERT", operation["payload_json"], created))
        conn.execute("COMMIT")
        json.loads(json.dumps({"seq": seq, "inserted": True, "event": {
            "namespace": "bench", "seq": seq, "event_id": operation["event_id"], "entity_kind": "doc",
            "entity_id": "d", "op": "UPSERT", "payload_json": operation["payload_json"], "created_at": created}}))

    peer_path = fresh_path()
    peer_connection(peer_path).close()

    def append_peer_per_request():
        # A connection opened and closed per request, as the store is; the
        # last close of a written WAL file checkpoints it (an fsync).
        nonlocal conn
        kept, conn = conn, sqlite3.connect(peer_path, isolation_level=None, timeout=30)
        conn.execute("PRAGMA synchronous = NORMAL")
        try:
            append_peer()
        finally:
            conn.close()
            conn = kept

    yield Case("sqlite raw_append (cached store)", append_ours, {"python sqlite3": append_peer}, ">= 1")
    yield Case("sqlite raw_append (store opened per request)", append_open,
               {"python sqlite3, connection per request": append_peer_per_request}, "reported")


# ---- lane claims ----------------------------------------------------------------------

# The store's claim statement (an ordered walk of the open-message index).
CLAIM_SELECT = (
    "SELECT * FROM projected_lane_messages INDEXED BY idx_lane_messages_open WHERE namespace=?1 AND inbox_id=?2 "
    "AND status IN ('pending','claimed') AND ((status='pending' AND available_at<=?3) OR "
    "(status='claimed' AND lease_until IS NOT NULL AND lease_until<?3)) "
    "ORDER BY seq ASC,created_at ASC,message_id ASC LIMIT ?4")
# The claim statement of a store from before that index (when this bench
# measures an older build as the baseline).
CLAIM_SELECT_BEFORE_OPEN_INDEX = (
    "SELECT * FROM (SELECT * FROM projected_lane_messages INDEXED BY idx_lane_messages_claim "
    "WHERE namespace=?1 AND inbox_id=?2 AND status='pending' AND available_at<=?3 UNION ALL "
    "SELECT * FROM projected_lane_messages INDEXED BY idx_lane_messages_claim WHERE namespace=?1 AND inbox_id=?2 "
    "AND status='claimed' AND lease_until IS NOT NULL AND lease_until<?3) "
    "ORDER BY seq ASC,created_at ASC,message_id ASC LIMIT ?4")


def lane_message(message_id: str, status: str = "pending") -> dict:
    return {"kind": "project_lane_message", "message_id": message_id, "namespace": "bench", "inbox_id": "inbox",
            "conversation_id": "c", "recipient_id": "worker", "sender_id": "server", "msg_type": "step",
            "status": status, "created_at": 0, "available_at": 0, "payload_json": PAYLOAD}


def claim_cycle(call):
    """One claim of limit 1 and the requeue that puts the message back."""
    def cycle():
        claimed = call({"kind": "claim_projected_lane_messages", "namespace": "bench", "inbox_id": "inbox",
                        "claimed_by": "w", "limit": 1, "lease_seconds": 60})
        call({"kind": "requeue_projected_lane_message", "message_id": claimed[0]["message_id"], "claimed_by": "w"})
    return cycle


def settled_inbox(path: str, settled: int, pending: int = 0) -> None:
    """`settled` completed messages, then the one pending message that the
    cycle claims and requeues, then `pending` more pending messages."""
    call = ours(path)
    if settled:
        conn = sqlite3.connect(path, isolation_level=None, timeout=30)
        conn.execute("BEGIN IMMEDIATE")
        conn.executemany(
            "INSERT INTO projected_lane_messages(message_id, namespace, inbox_id, conversation_id, recipient_id, "
            "sender_id, msg_type, status, seq, conversation_seq, created_at, available_at) "
            "VALUES (?1, 'bench', 'inbox', 'c', 'worker', 'server', 'step', 'completed', ?2, ?2, 0, 0)",
            ((f"done{i}", i + 1) for i in range(settled)))
        conn.execute("COMMIT")
        conn.close()
    call(lane_message("live"))
    for i in range(pending):
        call(lane_message(f"waiting{i}"))


def claim_cases():
    empty, settled, crowded, peer_path = fresh_path(), fresh_path(), fresh_path(), fresh_path()
    settled_inbox(empty, 0)
    settled_inbox(settled, 100_000)
    settled_inbox(crowded, 100_000, 10_000)
    settled_inbox(peer_path, 0)
    conn = peer_connection(peer_path)
    columns = [row[1] for row in conn.execute("PRAGMA table_info(projected_lane_messages)")]
    open_index = conn.execute("SELECT 1 FROM sqlite_master WHERE name='idx_lane_messages_open'").fetchone()
    claim_select = CLAIM_SELECT if open_index else CLAIM_SELECT_BEFORE_OPEN_INDEX

    def peer_cycle():
        request = json.loads(json.dumps({"kind": "claim_projected_lane_messages", "namespace": "bench",
                                         "inbox_id": "inbox", "claimed_by": "w", "limit": 1,
                                         "lease_seconds": 60}))
        now = int(time.time())
        conn.execute("BEGIN IMMEDIATE")
        rows = conn.execute(claim_select, ("bench", "inbox", now, request["limit"])).fetchall()
        for row in rows:
            conn.execute("UPDATE projected_lane_messages SET status='claimed',claimed_by=?1,lease_until=?2 "
                         "WHERE message_id=?3", ("w", now + 60, row[0]))
        conn.execute("COMMIT")
        claimed = json.loads(json.dumps([dict(zip(columns, row)) for row in rows]))
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("UPDATE projected_lane_messages SET status='pending',claimed_by=NULL,lease_until=NULL,"
                     "retry_count=retry_count+1,available_at=?2,error_json=COALESCE(?3,error_json) "
                     "WHERE message_id=?1 AND status='claimed' AND claimed_by=?4",
                     (claimed[0]["message_id"], now, None, "w"))
        conn.execute("COMMIT")

    yield Case("sqlite claim limit 1 + requeue (cached store)", claim_cycle(ours(empty)),
               {"python sqlite3": peer_cycle}, ">= 1")
    yield Case("sqlite claim limit 1 + requeue, 10^5 settled messages", claim_cycle(ours(settled)),
               {"same claim, empty history": claim_cycle(ours(empty))}, ">= 0.5 (within 2x)")
    yield Case("sqlite claim limit 1 + requeue, 10^5 settled and 10^4 pending messages", claim_cycle(ours(crowded)),
               {"same claim, empty history": claim_cycle(ours(empty))}, ">= 0.5 (within 2x)")


def job_claim_cases(counter=itertools.count()):
    """A limit-1 index job claim and its completion, beside 10^4 finished
    jobs and on an empty history."""
    def queue(finished):
        path = fresh_path()
        call = ours(path)
        if finished:
            jobs = [{"kind": "enqueue_index_job", "job_id": f"old{i}", "namespace": "bench", "entity_kind": "doc",
                     "entity_id": f"old{i}", "index_kind": "vec", "op": "UPSERT"} for i in range(finished)]
            for start in range(0, finished, 1000):
                call({"kind": "batch", "operations": jobs[start:start + 1000]})
            conn = sqlite3.connect(path, isolation_level=None, timeout=30)
            conn.execute("UPDATE index_jobs SET status='DONE'")
            conn.close()

        def cycle():
            job = f"j{next(counter)}"
            call({"kind": "enqueue_index_job", "job_id": job, "namespace": "bench", "entity_kind": "doc",
                  "entity_id": job, "index_kind": "vec", "op": "UPSERT"})
            claimed = call({"kind": "claim_index_jobs", "namespace": "bench", "limit": 1})
            assert call({"kind": "mark_index_job_done", "job_id": job, "claim_token": claimed[0]["claim_token"]})
        return cycle

    yield Case("sqlite index job enqueue + claim limit 1 + done, 10^4 finished jobs", queue(10_000),
               {"same, empty history": queue(0)}, ">= 0.5 (within 2x)")


# ---- transitions ----------------------------------------------------------------------


def start_transition(run_id: str) -> dict:
    return {"contract_version": 1, "transition_id": f"start-{run_id}", "expected_event_seq": 0, "kind": "start",
            "run_id": run_id, "workflow_id": "w", "conversation_id": "c", "step_seq": 0,
            "user_turn_node_id": "turn", "initial_state": {"question": "hi", "n": 1},
            "frontier": {"pending": [["plan", 0, "tok-1", None]]}}


def transition_cases(counter=itertools.count()):
    call = ours(fresh_path())
    conn = peer_connection(fresh_path())

    def start_ours():
        run_id = f"r{next(counter)}"
        call({"kind": "create_server_run", "run_id": run_id, "conversation_id": "c", "workflow_id": "w",
              "user_turn_node_id": "turn"})
        answer = call({"kind": "apply_recorded_runtime_transition", "transition": start_transition(run_id)})
        assert not answer["idempotent"]

    def start_peer():
        # The statements the store runs for a run's creation and its start
        # transition, in one immediate transaction each: the run row; then the
        # idempotency lookup, the run (twice: identity, then the recorded
        # state's read), the state projection, the replay of the run's
        # recorded events (none yet), the latest event seq, the recorded
        # event, the three projections (state, checkpoint, status) and the
        # run's update. The state, the payloads and their digests are
        # computed in Python.
        run_id = f"r{next(counter)}"
        now = int(time.time() * 1000)
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("INSERT INTO server_runs(run_id, conversation_id, workflow_id, user_id, user_turn_node_id, "
                     "status, cancel_requested, created_at_ms, updated_at_ms) VALUES (?1,'c','w',NULL,'turn',"
                     "'queued',0,?2,?2)", (run_id, now))
        conn.execute("COMMIT")
        transition = json.loads(json.dumps({"kind": "apply_recorded_runtime_transition",
                                            "transition": start_transition(run_id)}))["transition"]
        conn.execute("BEGIN IMMEDIATE")
        found = conn.execute(
            "SELECT payload_json, seq FROM server_run_events WHERE event_type = ?1 AND "
            "json_extract(payload_json, '$.transition_id') = ?2 LIMIT 1",
            ("workflow.recorded_transition.v1", transition["transition_id"])).fetchone()
        assert found is None
        for _ in range(2):
            conn.execute("SELECT * FROM server_runs WHERE run_id=?1", (run_id,)).fetchone()
        conn.execute("SELECT * FROM named_projections WHERE namespace=?1 AND key=?2",
                     ("runtime.current_state", run_id)).fetchone()
        conn.execute("SELECT seq, payload_json FROM server_run_events WHERE run_id = ?1 AND event_type = ?2 "
                     "ORDER BY seq ASC", (run_id, "workflow.recorded_transition.v1")).fetchall()
        conn.execute("SELECT COALESCE(MAX(seq), 0) FROM server_run_events WHERE run_id=?1", (run_id,)).fetchone()
        canonical = json.dumps(transition, sort_keys=True, separators=(",", ":"))
        state = {"contract_version": 1, "run_id": run_id, "workflow_id": "w", "conversation_id": "c",
                 "user_turn_node_id": "turn", "status": "running", "last_step_seq": 0,
                 "state": dict(transition["initial_state"], _rt_join={
                     "pending": transition["frontier"]["pending"], "suspended": [], "join_node_ids": [],
                     "join_outstanding": [], "join_waiters": {}}),
                 "frontier": transition["frontier"]}
        state_json = json.dumps(state, sort_keys=True, separators=(",", ":"))
        payload = json.dumps({"contract_version": 1, "transition_id": transition["transition_id"],
                              "transition_digest": hashlib.sha256(canonical.encode()).hexdigest(),
                              "state_digest": hashlib.sha256(state_json.encode()).hexdigest(),
                              "checkpoint_schema_version": 1, "state_json": state_json, "checkpoint": state,
                              "run_status": {"status": "running"}, "server_status": "running"},
                             separators=(",", ":"))
        seq = conn.execute("INSERT INTO server_run_events(run_id, event_type, payload_json, created_at_ms) "
                           "VALUES (?1, ?2, ?3, ?4) RETURNING seq",
                           (run_id, "workflow.recorded_transition.v1", payload, now)).fetchone()[0]
        for namespace, text in (("runtime.current_state", state_json), ("runtime.checkpoint.c", state_json),
                                ("runtime.status.c", '{"status":"running"}')):
            conn.execute("INSERT INTO named_projections(namespace, key, payload_json, last_authoritative_seq, "
                         "last_materialized_seq, projection_schema_version, materialization_status, "
                         "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?4, 1, 'ready', ?5) ON CONFLICT(namespace, key) "
                         "DO UPDATE SET payload_json=excluded.payload_json, "
                         "last_authoritative_seq=excluded.last_authoritative_seq, "
                         "last_materialized_seq=excluded.last_materialized_seq, "
                         "projection_schema_version=excluded.projection_schema_version, "
                         "materialization_status=excluded.materialization_status, "
                         "updated_at_ms=excluded.updated_at_ms", (namespace, run_id, text, seq, now))
        conn.execute("UPDATE server_runs SET status=?1, assistant_turn_node_id=?2, result_json=?3, error_json=?4, "
                     "started_at_ms=?5, finished_at_ms=?6, cancel_requested=COALESCE(?7,cancel_requested), "
                     "updated_at_ms=?8 WHERE run_id=?9", ("running", None, None, None, now, None, None, now, run_id))
        conn.execute("COMMIT")
        json.loads(json.dumps({"event_seq": seq, "idempotent": False, "state_json": state_json, "state": state}))

    yield Case("sqlite create run + start transition (cached store)", start_ours, {"python sqlite3": start_peer},
               ">= 1")


# ---- request reading ------------------------------------------------------------------


def reading_cases():
    # 200 lane-message projections in one batch, and an envelope key the
    # reader refuses after it has read them: the whole request is read, no
    # store is touched.
    items = [lane_message(f"m{i}") for i in range(200)]
    text = json.dumps({"path": fresh_path(), "reuse_session": True,
                       "operation": {"kind": "batch", "operations": items}, "unread": 1})

    def read_ours():
        try:
            native.store_sqlite_json(text)
        except native.NativeStoreValueError:
            pass
        else:
            raise AssertionError("read")

    yield Case("sqlite request reading (batch of 200 items, refused after reading)", read_ours,
               {"json.loads": lambda: json.loads(text)}, "reported")


# ---- the engine's floor ---------------------------------------------------------------


def floor_seconds(mode: str, n: int) -> float:
    """Best of three runs of the C loop, each on a fresh database."""
    program = build("sqlite_store_bench")
    best = float("inf")
    for _ in range(3):
        directory = os.path.dirname(fresh_path())
        os.makedirs(directory)
        out = subprocess.run([str(program), mode, directory, str(n)], check=True, capture_output=True, text=True)
        best = min(best, float(out.stdout) * 1e-9)
    return best


def recorded_store():
    """A stand-in for the store call that answers each operation kind's
    recorded answer text: what is left of our case is the bench's Python."""
    answers: dict[str, str] = {}

    def record(text: str) -> str:
        answer = native.store_sqlite_json(text)
        answers.setdefault(json.loads(text)["operation"]["kind"], answer)
        return answer

    def replay(text: str) -> str:
        return answers[json.loads(text)["operation"]["kind"]]

    return record, replay


def floor_reports():
    def measure_floor():
        append_case = next(append_cases())
        record, replay = recorded_store()
        path = fresh_path()
        settled_inbox(path, 0)
        claim_case = next(claim_cases())
        figures = {"append us": (append_case.ours, append_case.peers["python sqlite3"]),
                   "claim + requeue us": (claim_case.ours, claim_case.peers["python sqlite3"])}
        counter = itertools.count(10**9)
        recorded_append = ours(fresh_path(), store=record)
        append_op = {"kind": "raw_append", "namespace": "bench", "entity_kind": "doc", "entity_id": "d",
                     "op": "UPSERT", "payload_json": PAYLOAD}
        recorded_append(dict(append_op, event_id="e-recorded"))
        recorded_claim = claim_cycle(ours(path, store=record))
        recorded_claim()
        stub_append = ours(path, store=replay)
        stub_claim = claim_cycle(ours(path, store=replay))
        python_part = {"append us": measure(lambda: stub_append(dict(append_op, event_id=f"e{next(counter)}"))),
                       "claim + requeue us": measure(stub_claim)}
        floor = {"append us": floor_seconds("c-append", 20_000), "claim + requeue us": floor_seconds("c-claim", 10_000)}
        ours_figures, peer_figures = {}, {}
        for figure, (our_call, peer_call) in figures.items():
            ours_figures[figure] = measure(our_call) * 1e6
            peer_figures[figure] = measure(peer_call) * 1e6
        floor_figures = {figure: seconds * 1e6 for figure, seconds in floor.items()}
        reachable = {figure: peer_figures[figure] / (floor_figures[figure] + python_part[figure] * 1e6)
                     for figure in figures}
        print(f"store_sqlite: bench's own Python in our case: "
              + ", ".join(f"{figure} {python_part[figure] * 1e6:.2f}" for figure in figures)
              + "; highest reachable ratio against python sqlite3: "
              + ", ".join(f"{figure.removesuffix(' us')} {ratio:.2f}x" for figure, ratio in reachable.items()),
              flush=True)
        return ours_figures, {"python sqlite3": peer_figures, "C, same statements (floor)": floor_figures}

    yield Report("sqlite store paths beside the engine's floor", measure_floor,
                 "floor: how far ours is from the engine alone", higher_is_better=())


def reports():
    yield from floor_reports()


def cases():
    yield from append_cases()
    yield from claim_cases()
    yield from job_claim_cases()
    yield from transition_cases()
    yield from reading_cases()
