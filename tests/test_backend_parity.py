"""Both backends agree: one scenario corpus over the kinds both store
protocols share runs through store_sqlite_json (a fresh file) and
store_postgres_json (a fresh schema), step by step, and every answer or
refusal must be equal once the differences that the two stores define
apart are taken out. Those differences are listed here by name:

- TIME_FIELDS: times the SQLite store keeps as whole Unix seconds and the
  PostgreSQL store as timestamp text (an event's or a job's created_at, a
  lease's end, ...). Each is checked for its backend's form, then compared
  as present or null.
- CLOCK_FIELDS: wall-clock values both stores write in one form (Unix
  milliseconds, or seconds from now for a delayed lane message): checked to
  be numbers close to now on both, not compared.
- CLAIM_TOKEN: "sqlite-" and 32 hexadecimal digits on SQLite, the 32 digits
  alone on PostgreSQL; fresh at every claim on both.
- SQLITE_ZERO: counters that only the PostgreSQL store keeps (a job's
  claim_attempts, its take-overs of expired leases); SQLite reports 0.
- MESSAGE_PAIRS: the error texts each store words in its own way (its
  backend prefix before the database engine's own text, the conflict and
  runtime-error wrappers, the abort flag's text).

The mends both stores share are part of the corpus: the kept cancel flag,
refused invalid JSON, an unreadable newest transition, checked result
digests, random claim tokens and the retry rule of a completed worker
handoff. The few behaviours that the stores define apart on purpose are
checked beside the corpus, each with both answers (BACKEND_SPECIFIC).
"""

import hashlib
import json
import re
import time

import pytest

import marnivole._native as native
from support import pg_proofs
from support.backend_differences import normal_message
from support.proof_support import transition

# --- what differs by definition -------------------------------------------------------

TIME_FIELDS = {"created_at", "updated_at", "lease_until", "next_run_at", "accepted_at"}
CLOCK_FIELDS = {"created_at_ms", "updated_at_ms", "started_at_ms", "finished_at_ms", "available_at"}
CLAIM_TOKEN = {"sqlite": re.compile(r"sqlite-[0-9a-f]{32}"), "postgres": re.compile(r"[0-9a-f]{32}")}
SQLITE_ZERO = {"claim_attempts"}
PG_TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?\+00")
SECONDS_2020 = 1_577_836_800

def normal(backend, value, key=None):
    """The answer with the per-backend fields checked and replaced."""
    if isinstance(value, dict):
        return {k: normal(backend, v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [normal(backend, v) for v in value]
    if value is None:
        return None
    now = time.time()
    if key in TIME_FIELDS and (isinstance(value, str) or value >= SECONDS_2020):
        if backend == "sqlite":
            assert type(value) is int and abs(value - now) < 7200, (key, value)
        else:
            assert isinstance(value, str) and PG_TIMESTAMP.fullmatch(value), (key, value)
        return "<time>"
    if key in CLOCK_FIELDS and value >= SECONDS_2020:
        assert type(value) is int
        seconds = value / 1000 if key.endswith("_ms") else value
        assert abs(seconds - now) < 7200, (key, value)
        return "<clock>"
    if key in SQLITE_ZERO:
        assert type(value) is int and (value == 0 if backend == "sqlite" else value >= 0), (key, value)
        return "<counted by PostgreSQL only>"
    if key == "claim_token" and isinstance(value, str) and len(value) >= 32:
        assert CLAIM_TOKEN[backend].fullmatch(value), value
        return "<claim token>"
    return value


# --- the corpus ----------------------------------------------------------------------

def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def K(kind, **fields):
    return {"kind": kind, **fields}


def event(namespace, event_id, payload='{"a":1}'):
    return K("raw_append", namespace=namespace, event_id=event_id, entity_kind="doc", entity_id="d1", op="ADD",
             payload_json=payload)


def lane(message_id, inbox="inbox", created_at=5, **fields):
    return K("project_lane_message", message_id=message_id, namespace="ln", inbox_id=inbox, conversation_id="c",
             recipient_id="worker", sender_id="server", msg_type="step", status="pending", created_at=created_at,
             available_at=0, **fields)


def entity_event(event_id, op, payload):
    return K("raw_append", namespace="n4", event_id=event_id, entity_kind="doc", entity_id=payload["id"], op=op,
             payload_json=json.dumps(payload))


def job(job_id, entity_id="e1", namespace="jn", **fields):
    return K("enqueue_index_job", job_id=job_id, namespace=namespace, entity_kind="doc", entity_id=entity_id,
             index_kind="vec", op="UPSERT", **fields)


def claim(worker, limit=5, **fields):
    return K("claim_projected_lane_messages", namespace="ln", inbox_id="inbox", claimed_by=worker, limit=limit,
             lease_seconds=600, **fields)


def projection(key, payload, seq, namespace="p", **expected):
    return dict(namespace=namespace, key=key, payload=payload, last_authoritative_seq=seq, last_materialized_seq=seq,
                projection_schema_version=1, materialization_status="ready", **expected)


START = transition("r1", "start", "start-r1", 0, 0, node_id="start", token_id="r1", user_turn_node_id="turn",
                   initial_state={"n": 1}, frontier={"pending": [["plan", 0, "tok", None]]})
STEP = transition("r1", "recorded_step_success", "step-r1", 2, 1, node_id="plan", token_id="tok", update={"d": 1},
                  frontier={})
HANDOFF = {"message_id": "step1", "claimed_by": "stepper", "run_id": "r1", "step_id": "plan", "correlation_id": "plan"}
RESULT = '{"vectors":3}'
# Stands for the claim token that the backend's latest claim of the job handed out.
TOKEN = "<the job's claim token>"

CORPUS = [
    # counters and batches
    K("next_global_seq"), K("next_global_seq"), K("current_global_seq"),
    K("next_user_seq", user_id="u"), K("set_user_seq", user_id="u", value=40), K("current_user_seq", user_id="u"),
    K("current_user_seq", user_id="nobody"),
    K("batch", operations=[K("next_global_seq"), K("next_user_seq", user_id="u")]),
    K("batch", abort=True, operations=[K("next_global_seq")]),
    K("batch", operations=[K("next_user_seq", user_id="v"), K("alloc_event_seq", namespace="n9"),
                           K("strict_cursor_advance", namespace="n9", consumer="c", last_seq=5),
                           K("next_global_seq")]),
    K("batch", operations=[K("next_user_seq", user_id="v"), K("apply_recorded_runtime_transition",
                                                              transition={"contract_version": 1})]),
    K("current_global_seq"), K("current_user_seq", user_id="v"), K("alloc_event_seq", namespace="n9"),
    # the event log
    event("n1", "e1"), event("n1", "e1", "{}"), event("n2", "e1"), event("n1", "e2", '{"b":[1,2]}'),
    K("alloc_event_seq", namespace="n1"), event("n1", "e3"),
    K("exclusive_raw_replay", namespace="n1", after_seq=0, limit=10),
    K("exclusive_raw_replay", namespace="n1", after_seq=1, limit=1),
    K("latest_retained_event_seq", namespace="n1"), K("latest_retained_event_seq", namespace="none"),
    K("prune_entity_events_after", namespace="n1", to_seq=2), K("latest_retained_event_seq", namespace="n1"),
    K("batch", operations=[event("n3", "b1"), event("n2", "e1")]), K("latest_retained_event_seq", namespace="n3"),
    # cursors
    K("cursor_get", namespace="n1", consumer="c"), K("legacy_cursor_set", namespace="n1", consumer="c", last_seq=1),
    K("strict_cursor_advance", namespace="n1", consumer="c", last_seq=2),
    K("strict_cursor_advance", namespace="n1", consumer="c", last_seq=99),
    K("strict_cursor_advance", namespace="n1", consumer="c", last_seq=1), K("cursor_get", namespace="n1", consumer="c"),
    # named projections
    K("get_named_projection", namespace="p", key="k"),
    K("replace_named_projection", **projection("k", {"b": 1, "a": [1]}, 1)),
    K("get_named_projection", namespace="p", key="k"), K("list_named_projections", namespace="p"),
    K("compare_and_swap_named_projection", **projection("k", {"c": 2}, 2, expected_last_authoritative_seq=1,
                                                        expected_last_materialized_seq=1)),
    K("compare_and_swap_named_projection", **projection("k", {"c": 3}, 3, expected_last_authoritative_seq=1,
                                                        expected_last_materialized_seq=1)),
    K("compare_and_swap_named_projections", updates=[projection("z", {}, 1), projection("a", {"x": None}, 1)]),
    K("compare_and_swap_named_projections", updates=[projection("y", {}, 1),
                                                     projection("a", {}, 2, expected_last_authoritative_seq=7)]),
    K("list_named_projections", namespace="p"), K("clear_named_projection", namespace="p", key="z"),
    K("clear_named_projection", namespace="p", key="z"), K("clear_projection_namespace", namespace="p"),
    K("list_named_projections", namespace="p"),
    K("recover_entity_projection", namespace="n1", consumer="rc", projection_namespace="pn", projection_key="pk",
      batch_limit=10),
    K("rebuild_entity_projection", namespace="n1", consumer="rc", projection_namespace="pn", projection_key="pk"),
    K("get_named_projection", namespace="pn", key="pk"), K("cursor_get", namespace="n1", consumer="rc"),
    K("recover_entity_projection", namespace="n1", consumer="", projection_namespace="pn", projection_key="pk",
      batch_limit=10),
    entity_event("x1", "ADD", {"id": "a", "v": 1}), entity_event("x2", "ADD", {"id": "b", "v": 2}),
    entity_event("x3", "REPLACE", {"id": "a", "v": 3}), entity_event("x4", "DELETE", {"id": "b"}),
    K("recover_entity_projection", namespace="n4", consumer="rc", projection_namespace="pn", projection_key="pk4",
      batch_limit=2),
    K("get_named_projection", namespace="pn", key="pk4"), K("cursor_get", namespace="n4", consumer="rc"),
    K("recover_entity_projection", namespace="n4", consumer="rc", projection_namespace="pn", projection_key="pk4",
      batch_limit=10),
    K("rebuild_entity_projection", namespace="n4", consumer="rc2", projection_namespace="pn", projection_key="pk5"),
    K("list_named_projections", namespace="pn"),
    # workflow designs
    K("put_workflow_design_snapshot", workflow_id="w", version=1, seq=2, payload_json='{"n":1}', schema_version=3),
    K("put_workflow_design_snapshot", workflow_id="w", version=2, seq=4, payload_json='{"n":2}', schema_version=3),
    K("put_workflow_design_snapshot", workflow_id="w", version=2, seq=5, payload_json='{"n":3}', schema_version=3),
    K("get_workflow_design_snapshot", workflow_id="w", max_version=1, schema_version=3),
    K("get_workflow_design_snapshot", workflow_id="w", max_version=9, schema_version=3),
    K("get_workflow_design_snapshot", workflow_id="w", max_version=9, schema_version=4),
    K("put_workflow_design_delta", workflow_id="w", version=2, prev_version=1, target_seq=4, forward_json="[1]",
      inverse_json="[2]", schema_version=1),
    K("get_workflow_design_delta", workflow_id="w", version=2, schema_version=1),
    K("get_workflow_design_delta", workflow_id="w", version=3, schema_version=1),
    K("clear_workflow_design_deltas", workflow_id="w"), K("clear_workflow_design_snapshots", workflow_id="w"),
    K("get_workflow_design_snapshot", workflow_id="w", max_version=9, schema_version=3),
    # server runs and their events; the refused invalid JSON, the kept cancel flag
    K("create_server_run", run_id="r0", conversation_id="c", workflow_id="w", user_turn_node_id="turn"),
    K("create_server_run", run_id="r0", conversation_id="c", workflow_id="w", user_turn_node_id="turn"),
    K("get_server_run", run_id="r0"), K("get_server_run", run_id="none"), K("list_server_runs"),
    K("append_server_run_event", run_id="r0", event_type="run.created", payload_json='{"a":1}'),
    K("append_server_run_event", run_id="r0", event_type="run.note", payload_json="not json"),
    K("list_server_run_events", run_id="r0"),
    K("update_server_run", run_id="r0", status="running", cancel_requested=True),
    K("update_server_run", run_id="r0", status="running", result_json="{"),
    K("update_server_run", run_id="r0", status="running", result_json='{"ok":1}', started_at_ms=7),
    K("get_server_run", run_id="r0"),
    K("list_server_runs", status="running", workflow_id="w"),
    # recorded transitions, claimed results and their retry rule, cancel
    K("create_server_run", run_id="r1", conversation_id="c", workflow_id="w", user_turn_node_id="turn"),
    K("read_recorded_runtime_state", run_id="r1", workflow_id="w", conversation_id="c"),
    K("apply_recorded_runtime_transition", transition={**START, "expected_event_seq": 3}),
    K("apply_recorded_runtime_transition", transition=START), K("apply_recorded_runtime_transition", transition=START),
    K("apply_recorded_runtime_transition", transition={**START, "initial_state": {"n": 2}}),
    K("read_recorded_runtime_state", run_id="r1", workflow_id="w", conversation_id="c"),
    K("read_recorded_runtime_state", run_id="r1", workflow_id="other", conversation_id="c"),
    lane("step1", run_id="r1", step_id="plan", correlation_id="plan", payload_json='{"token_id":"tok"}'),
    K("apply_claimed_recorded_runtime_transition", handoff=HANDOFF, transition=STEP),
    claim("stepper", 1, message_ids=["step1"]),
    K("apply_claimed_recorded_runtime_transition", handoff={**HANDOFF, "step_id": "other"}, transition=STEP),
    K("apply_claimed_recorded_runtime_transition", handoff=HANDOFF, transition=STEP),
    K("apply_claimed_recorded_runtime_transition", handoff=HANDOFF, transition=STEP),
    K("apply_claimed_recorded_runtime_transition", handoff={**HANDOFF, "claimed_by": "other"}, transition=STEP),
    K("apply_claimed_recorded_runtime_transition", handoff=HANDOFF, transition={**STEP, "update": {"d": 2}}),
    K("get_projected_lane_message", message_id="step1"),
    K("request_server_run_cancel", run_id="r1"), K("request_server_run_cancel", run_id="r1"),
    K("get_server_run", run_id="r1"), K("list_server_run_events", run_id="r1"),
    K("read_recorded_runtime_state", run_id="r1", workflow_id="w", conversation_id="c"),
    K("request_server_run_cancel", run_id="ghost"),
    # a run whose newest transition event cannot be read
    K("create_server_run", run_id="r2", conversation_id="c", workflow_id="w", user_turn_node_id="turn"),
    K("apply_recorded_runtime_transition", transition={**START, "run_id": "r2", "transition_id": "start-r2"}),
    K("append_server_run_event", run_id="r2", event_type="workflow.recorded_transition.v1", payload_json='{"x":1}'),
    K("read_recorded_runtime_state", run_id="r2", workflow_id="w", conversation_id="c"),
    # lanes
    lane("m1"), lane("m2", created_at=6), lane("m1"), lane("m3", inbox="other"),
    K("get_projected_lane_message", message_id="m1"), K("get_projected_lane_message", message_id="none"),
    K("list_projected_lane_messages", namespace="ln", inbox_id="inbox"),
    claim("w1", 1), K("ack_projected_lane_message", message_id="m1", claimed_by="w2"),
    K("ack_projected_lane_message", message_id="m1", claimed_by="w1"), claim("w1"),
    K("requeue_projected_lane_message", message_id="m2", claimed_by="w1", error_json='{"e":1}'),
    claim("w2"), K("requeue_projected_lane_message", message_id="m2", claimed_by="w2", delay_seconds=3600),
    claim("w2"),
    K("dead_letter_projected_lane_message", message_id="m2", claimed_by="w2", error_json='{"e":2}'),
    K("update_projected_lane_message_status", message_id="m3", status="done"),
    K("update_projected_lane_message_status", message_id="none", status="done"),
    K("update_projected_lane_message_links", message_id="m3", prev_message_id="m1"),
    K("list_projected_lane_messages", namespace="ln", newest_first=True, limit=3),
    K("list_projected_lane_messages", namespace="ln", status="dead-letter"),
    K("clear_projected_lane_messages", namespace="ln"), K("list_projected_lane_messages", namespace="ln"),
    # index jobs; checked result digests
    job("j1", payload_json='{"v":1}'), job("j2", payload_json='{"v":2}'), job("j3", entity_id="e2", max_retries=1),
    K("list_index_jobs", namespace="jn"),
    K("claim_index_jobs", namespace="jn", limit=1, lease_seconds=60),
    K("accept_index_job_result", job_id="j1", claim_token="bad", result_json=RESULT, result_sha256=sha(RESULT)),
    K("get_index_job_result", job_id="j1"),
    K("mark_index_job_done", job_id="j1", claim_token="bad"),
    K("renew_index_job_lease", job_id="j1", claim_token="bad", lease_seconds=60),
    K("renew_index_job_lease", job_id="j1", claim_token=TOKEN, lease_seconds=120),
    K("accept_index_job_result", job_id="j1", claim_token=TOKEN, result_json=RESULT, result_sha256=sha("other")),
    K("accept_index_job_result", job_id="j1", claim_token=TOKEN, result_json=RESULT, result_sha256=sha(RESULT)),
    K("accept_index_job_result", job_id="j1", claim_token=TOKEN, result_json="{}", result_sha256=sha("{}")),
    K("get_index_job_result", job_id="j1"),
    K("mark_index_job_done", job_id="j1", claim_token=TOKEN), K("mark_index_job_done", job_id="j1", claim_token=TOKEN),
    K("claim_index_jobs", namespace="jn", limit=5, lease_seconds=60),
    K("bump_retry_and_requeue", job_id="j3", error="x", next_run_at_seconds=0),
    K("mark_index_job_failed", job_id="j3", error="boom"),
    K("list_index_jobs", namespace="jn", status="FAILED"),
    K("requeue_index_job_at_tail", job_id="j3", payload_json='{"again":1}'),
    K("list_index_jobs", namespace="jn", entity_id="e2"),
    K("get_index_applied_fingerprint", namespace="jn", coalesce_key="doc:e1:vec"),
    K("set_index_applied_fingerprint", namespace="jn", coalesce_key="doc:e1:vec", applied_fingerprint="f1",
      last_job_id="j1"),
    K("get_index_applied_fingerprint", namespace="jn", coalesce_key="doc:e1:vec"),
    # A job whose lease ran out is claimed again under a new token.
    job("j5", entity_id="e5", namespace="jm"), K("claim_index_jobs", namespace="jm", limit=1, lease_seconds=-1),
    K("claim_index_jobs", namespace="jm", limit=1, lease_seconds=60),
    K("mark_index_job_done", job_id="j5", claim_token=TOKEN),
    K("batch", operations=[job("j4", entity_id="e4"), K("claim_index_jobs", namespace="jn", limit=1),
                           K("list_index_jobs", namespace="jn", entity_id="e4")]),
]


# --- the run ------------------------------------------------------------------------

class Backends:
    """One fresh store per backend; `both(operation)` calls the two. Each
    backend's claim tokens are kept by job id and put in place of TOKEN."""

    def __init__(self, path, dsn):
        self.path = path
        self.dsn = dsn
        self.schema = pg_proofs.new_schema("parity")
        self.tokens = {"sqlite": {}, "postgres": {}}
        self.handed_out = []  # every claim token of both backends

    def call(self, backend, operation):
        if operation.get("claim_token") == TOKEN:
            operation = {**operation, "claim_token": self.tokens[backend][operation["job_id"]]}
        outcome = self._call(backend, operation)
        answers = outcome.get("answer")
        for item in answers if isinstance(answers, list) else [answers]:
            if isinstance(item, dict) and item.get("claim_token"):
                if operation["kind"] == "claim_index_jobs":
                    self.handed_out.append(item["claim_token"])
                self.tokens[backend][item["job_id"]] = item["claim_token"]
        return outcome

    def _call(self, backend, operation):
        try:
            if backend == "sqlite":
                text = native.store_sqlite_json(json.dumps({"path": self.path, "operation": operation}))
            else:
                text = native.store_postgres_json(json.dumps({"dsn": self.dsn, "schema": self.schema,
                                                              "operation": operation}))
            return {"answer": json.loads(text)}
        except native.NativeStoreValueError as error:
            return {"error": [error.code, str(error)]}

    def both(self, operation):
        return self.call("sqlite", operation), self.call("postgres", operation)


@pytest.fixture
def backends(tmp_path, pg_dsn):
    pair = Backends(str(tmp_path / "parity.db"), pg_dsn)
    assert pair.call("sqlite", K("open_init")) == {"answer": {"initialized": True}}
    assert pair.call("postgres", K("ensure_schema")) == {"answer": {"initialized": True}}
    yield pair
    pg_proofs.drop_schemas(pg_dsn, pair.schema)


def normal_outcome(backend, outcome):
    if "error" in outcome:
        code, message = outcome["error"]
        return {"error": [code, normal_message(backend, message)]}
    return {"answer": normal(backend, outcome["answer"])}


def test_the_corpus_answers_alike_on_both_backends(backends):
    answered = refused = 0
    for number, operation in enumerate(CORPUS):
        sqlite, postgres = backends.both(operation)
        assert normal_outcome("sqlite", sqlite) == normal_outcome("postgres", postgres), (number, operation)
        answered += "answer" in sqlite
        refused += "error" in sqlite
    # Claim tokens are fresh at every claim, a repeated claim of one job included.
    assert len(backends.handed_out) == 2 * 4 and len(set(backends.handed_out)) == 2 * 4, backends.handed_out
    # The corpus reaches both roads: answers and refusals.
    assert answered > 100 and refused > 15


# Behaviours the two stores define apart, each with its two answers.
BACKEND_SPECIFIC = [
    # An empty namespace is refused by the PostgreSQL allocator; the SQLite
    # allocator numbers the namespace '' like any other.
    (K("alloc_event_seq", namespace=""), {"answer": 1},
     {"error": ["MARNIVOLE_STORE_PERSISTENCE_FAILED", "namespace must not be empty"]}),
    # A negative counter value: each store words its refusal in its own way.
    (K("set_user_seq", user_id="u", value=-1),
     {"error": ["MARNIVOLE_STORE_INVALID_SEQUENCE_VALUE", "sequence value must not be negative: -1"]},
     {"error": ["MARNIVOLE_STORE_PERSISTENCE_FAILED",
                "PostgreSQL operation failed: sequence value must be non-negative"]}),
    # Reads inside a batch: the PostgreSQL batch runs them on its
    # transaction, the SQLite batch takes writes only.
    (K("batch", operations=[K("next_user_seq", user_id="u"), K("current_user_seq", user_id="u")]),
     {"error": ["MARNIVOLE_STORE_OPERATION_INVALID", "transaction aborted: unsupported SQLite batch operation"]},
     {"answer": [1, 1]}),
]


@pytest.mark.parametrize("operation, sqlite, postgres", BACKEND_SPECIFIC)
def test_behaviours_defined_per_backend(backends, operation, sqlite, postgres):
    assert backends.both(operation) == (sqlite, postgres)
