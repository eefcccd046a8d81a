"""store_postgres_json: the module boundary, the front checks of a request in
their order, the roads, and one minimal request of every kind."""

import json
import sys

import pytest

import marnivole._native as native
from support.pg_bridge import Failure, PgBridge, db, new_schema, store  # noqa: F401 (fixtures)

INVALID_JSON = "MARNIVOLE_STORE_INVALID_JSON"
INVALID_PAYLOAD = "MARNIVOLE_STORE_INVALID_PAYLOAD"
ABORTED = "MARNIVOLE_STORE_TRANSACTION_ABORTED"
OPERATION_INVALID = "MARNIVOLE_STORE_OPERATION_INVALID"
PERSISTENCE = "MARNIVOLE_STORE_PERSISTENCE_FAILED"
PAYLOAD = "invalid PostgreSQL store payload: "


def refused(text):
    with pytest.raises(native.NativeStoreValueError) as error:
        native.store_postgres_json(text)
    return error.value.code, str(error.value)


# ---- the Python boundary --------------------------------------------------------------


def test_argument_must_be_a_str():
    for bad in (b"{}", None, 7):
        with pytest.raises(TypeError, match="payload_json"):
            native.store_postgres_json(bad)
    with pytest.raises(TypeError):
        native.store_postgres_json()
    assert refused("{}")[0] == INVALID_PAYLOAD
    # By keyword too.
    with pytest.raises(native.NativeStoreValueError):
        native.store_postgres_json(payload_json="{}")


def test_failure_is_a_native_store_value_error_with_a_str_code():
    with pytest.raises(native.NativeStoreValueError) as error:
        native.store_postgres_json("not json")
    assert isinstance(error.value, ValueError)
    assert type(error.value.code) is str and error.value.code == INVALID_JSON
    assert error.value.args == (str(error.value),)
    assert str(error.value).startswith("invalid JSON: ")


def test_all_lists_the_function_last():
    assert native.__all__[-1] == "store_postgres_json"


# ---- front checks, in their order -------------------------------------------------------

FRONT = [
    ("{", INVALID_JSON, None),
    ('{"a":1} x', INVALID_JSON, None),
    ("[]", INVALID_PAYLOAD, PAYLOAD + "operation must be an object"),
    ('"text"', INVALID_PAYLOAD, PAYLOAD + "operation must be an object"),
    ("12", INVALID_PAYLOAD, PAYLOAD + "operation must be an object"),
    ('{"extra":1}', INVALID_PAYLOAD, PAYLOAD + 'unknown field "extra"'),
    ('{"dsn":"d","schema":"s","operation":{"kind":"next_global_seq"},"extra":1}', INVALID_PAYLOAD,
     PAYLOAD + 'unknown field "extra"'),
    ("{}", INVALID_PAYLOAD, PAYLOAD + "missing operation"),
    ('{"dsn":"d","schema":"s"}', INVALID_PAYLOAD, PAYLOAD + "missing operation"),
    ('{"operation":null}', INVALID_PAYLOAD, PAYLOAD + "operation must be an object"),
    ('{"operation":{"kind":null}}', INVALID_PAYLOAD, PAYLOAD + "operation kind must be a string"),
    # The operation's keys come before the reader's missing dsn.
    ('{"operation":{"kind":"cursor_get","namespace":"n","consumer":"c","last_seq":1}}', INVALID_PAYLOAD,
     PAYLOAD + 'unknown field "last_seq"'),
    ('{"operation":{"kind":"next_global_seq"}}', INVALID_PAYLOAD, PAYLOAD + "missing field `dsn`"),
    ('{"dsn":"d","schema":"s","operation":{"kind":"batch","operations":{}}}', INVALID_PAYLOAD,
     PAYLOAD + "batch operations must be an array"),
    ('{"dsn":"d","schema":"s","operation":{"kind":"batch","operations":[{"kind":"next_user_seq","x":1}]}}',
     INVALID_PAYLOAD, PAYLOAD + 'unknown field "x"'),
    ('{"dsn":"d","schema":"s","operation":{"kind":"cursor_get","namespace":5,"consumer":"c"}}', INVALID_PAYLOAD,
     None),
    ('{"dsn":"d","schema":"s","operation":{"kind":"next_scoped_seq","scope_id":"s"}}', INVALID_PAYLOAD, None),
    ('{"dsn":7,"schema":"s","operation":{"kind":"next_global_seq"}}', INVALID_PAYLOAD, None),
    # Transaction control needs a non-empty id.
    ('{"dsn":"d","schema":"s","operation":{"kind":"begin_transaction"}}', ABORTED,
     "transaction aborted: PostgreSQL transaction control requires transaction_id"),
    ('{"dsn":"d","schema":"s","transaction_id":null,"operation":{"kind":"commit_transaction"}}', ABORTED,
     "transaction aborted: PostgreSQL transaction control requires transaction_id"),
    ('{"dsn":"d","schema":"s","transaction_id":"","operation":{"kind":"rollback_transaction"}}', ABORTED,
     "transaction aborted: PostgreSQL transaction control requires transaction_id"),
    ('{"dsn":"d","schema":"s","transaction_id":"","operation":{"kind":"next_global_seq"}}', ABORTED,
     "transaction aborted: PostgreSQL transaction_id is stale"),
    ('{"dsn":"d","schema":"s","transaction_id":"nobody","operation":{"kind":"batch","operations":[]}}', ABORTED,
     "transaction aborted: PostgreSQL transaction_id is stale"),
    ('{"dsn":"host=127.0.0.1","schema":"1bad","operation":{"kind":"next_global_seq"}}', PERSISTENCE,
     'invalid PostgreSQL schema identifier "1bad"'),
]


@pytest.mark.parametrize("text,code,message", FRONT)
def test_front_checks(text, code, message):
    got_code, got_message = refused(text)
    assert got_code == code
    if message is not None:
        assert got_message == message
    else:
        assert got_message.startswith(PAYLOAD) or code == INVALID_JSON


def test_a_repeated_key_keeps_the_later_value(store):
    text = json.dumps(store.request({"kind": "next_user_seq", "user_id": "u"}))
    text = text.replace('"schema":', '"schema": "1bad", "schema":', 1)
    assert native.store_postgres_json(text) == "1"


def test_unreachable_server_fails_as_persistence():
    code, message = refused(json.dumps({"dsn": "host=127.0.0.1 port=1 connect_timeout=5", "schema": "s",
                                        "operation": {"kind": "next_global_seq"}}))
    assert code == PERSISTENCE
    assert message.startswith("PostgreSQL operation failed: ")


def test_non_ascii_texts_travel_as_utf8(store):
    job = {"job_id": "jöb-✓", "namespace": "名前", "entity_kind": "d", "entity_id": "é", "index_kind": "v",
           "op": "UPSERT", "payload_json": '{"emoji":"😀"}'}
    assert store.raw({"kind": "enqueue_index_job", **job}) == '"jöb-✓"'
    (claimed,) = store.call("claim_index_jobs", limit=1, lease_seconds=30, namespace="名前")
    assert claimed["payload_json"] == '{"emoji":"😀"}'
    assert claimed["coalesce_key"] == "d:é:v"


# ---- one request of every kind -----------------------------------------------------------

TRANSITION = {"contract_version": 1, "transition_id": "t", "expected_event_seq": 0, "kind": "start", "run_id": "r",
              "workflow_id": "w", "conversation_id": "c", "step_seq": 0}
HANDOFF = {"message_id": "m", "claimed_by": "w", "run_id": "r", "step_id": "s", "correlation_id": "c"}
GRAPH = {"namespace": "n", "table": "vtm_nodes"}

# One minimal request of each of the 73 kinds (control kinds apart).
MINIMAL = {
    "ensure_schema": {},
    "next_global_seq": {},
    "current_global_seq": {},
    "next_user_seq": {"user_id": "u"},
    "current_user_seq": {"user_id": "u"},
    "set_user_seq": {"user_id": "u", "value": 4},
    "get_index_applied_fingerprint": {"coalesce_key": "k"},
    "set_index_applied_fingerprint": {"coalesce_key": "k", "applied_fingerprint": "f"},
    "create_graph_schema": {"embedding_dim": 3},
    "alloc_event_seq": {"namespace": "n"},
    "raw_append": {"namespace": "n", "event_id": "e", "entity_kind": "k", "entity_id": "i", "op": "ADD",
                   "payload_json": "{}"},
    "graph_mutation": {**GRAPH, "entity_kind": "k", "event_id": "g", "op": "ADD", "record": {"id": "r"},
                       "payload": {}, "embedding_dim": 3},
    "graph_metadata_patch_mutation": {**GRAPH, "entity_kind": "k", "event_id": "g2", "op": "PATCH", "entity_id": "r",
                                      "metadata_patch": {}, "payload": {}},
    "graph_delete_mutation": {**GRAPH, "entity_kind": "k", "event_id": "g3", "entity_id": "r", "payload": {}},
    "upsert_graph_projection": {**GRAPH, "record": {"id": "r"}, "embedding_dim": 3},
    "patch_graph_projection_metadata": {**GRAPH, "entity_id": "r", "metadata_patch": {}},
    "graph_projection_records": {**GRAPH},
    "graph_projection_vector_query": {**GRAPH, "embedding": [1, 0, 0], "limit": 3, "embedding_dim": 3},
    "exclusive_raw_replay": {"namespace": "n", "after_seq": 0, "limit": 10},
    "latest_retained_event_seq": {"namespace": "n"},
    "prune_entity_events_after": {"namespace": "n", "to_seq": 5},
    "cursor_get": {"namespace": "n", "consumer": "c"},
    "legacy_cursor_set": {"namespace": "n", "consumer": "c", "last_seq": 0},
    "strict_cursor_advance": {"namespace": "n", "consumer": "c", "last_seq": 0},
    "recover_entity_projection": {"namespace": "n", "consumer": "c", "projection_namespace": "p",
                                  "projection_key": "k", "batch_limit": 10},
    "rebuild_entity_projection": {"namespace": "n", "consumer": "c", "projection_namespace": "p",
                                  "projection_key": "k"},
    "get_named_projection": {"namespace": "n", "key": "k"},
    "list_named_projections": {"namespace": "n"},
    "replace_named_projection": {"namespace": "n", "key": "k", "payload": {}, "last_authoritative_seq": 0,
                                 "last_materialized_seq": 0, "projection_schema_version": 1,
                                 "materialization_status": "ready"},
    "compare_and_swap_named_projection": {"namespace": "n", "key": "k2", "payload": {}, "last_authoritative_seq": 0,
                                          "last_materialized_seq": 0, "projection_schema_version": 1,
                                          "materialization_status": "ready"},
    "compare_and_swap_named_projections": {"updates": []},
    "clear_named_projection": {"namespace": "n", "key": "k"},
    "clear_projection_namespace": {"namespace": "n"},
    "put_workflow_design_snapshot": {"workflow_id": "w", "version": 1, "seq": 1, "payload_json": "{}",
                                     "schema_version": 1},
    "get_workflow_design_snapshot": {"workflow_id": "w", "max_version": 1, "schema_version": 1},
    "clear_workflow_design_snapshots": {"workflow_id": "w"},
    "put_workflow_design_delta": {"workflow_id": "w", "version": 2, "prev_version": 1, "target_seq": 2,
                                  "forward_json": "[]", "inverse_json": "[]", "schema_version": 1},
    "get_workflow_design_delta": {"workflow_id": "w", "version": 2, "schema_version": 1},
    "clear_workflow_design_deltas": {"workflow_id": "w"},
    "create_server_run": {"run_id": "r", "conversation_id": "c", "workflow_id": "w", "user_turn_node_id": "u"},
    "get_server_run": {"run_id": "r"},
    "list_server_runs": {},
    "append_server_run_event": {"run_id": "r", "event_type": "run.created", "payload_json": "{}"},
    "list_server_run_events": {"run_id": "r"},
    "update_server_run": {"run_id": "r", "status": "running"},
    "request_server_run_cancel": {"run_id": "r"},
    "apply_recorded_runtime_transition": {"transition": TRANSITION},
    "apply_claimed_recorded_runtime_transition": {"handoff": HANDOFF, "transition": TRANSITION},
    "read_recorded_runtime_state": {"run_id": "r", "workflow_id": "w", "conversation_id": "c"},
    "enqueue_index_job": {"job_id": "j", "entity_kind": "d", "entity_id": "1", "index_kind": "v", "op": "UPSERT"},
    "claim_index_jobs": {},
    "mark_index_job_done": {"job_id": "j"},
    "accept_index_job_result": {"job_id": "j", "claim_token": "t", "result_json": "{}",
                                "result_sha256": "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
    "get_index_job_result": {"job_id": "j"},
    "mark_index_job_failed": {"job_id": "j", "error": "e"},
    "bump_retry_and_requeue": {"job_id": "j", "error": "e", "next_run_at_seconds": 5},
    "renew_index_job_lease": {"job_id": "j", "claim_token": "t", "lease_seconds": 30},
    "requeue_index_job_at_tail": {"job_id": "j", "payload_json": "{}"},
    "list_index_jobs": {},
    "project_lane_message": {"message_id": "m", "inbox_id": "i", "conversation_id": "c", "recipient_id": "r",
                             "sender_id": "s", "msg_type": "t", "status": "pending", "created_at": 1,
                             "available_at": 1},
    "get_projected_lane_message": {"message_id": "m"},
    "update_projected_lane_message_status": {"message_id": "m", "status": "pending"},
    "update_projected_lane_message_links": {"message_id": "m"},
    "list_projected_lane_messages": {},
    "clear_projected_lane_messages": {"namespace": "n"},
    "claim_projected_lane_messages": {"namespace": "n", "inbox_id": "i", "claimed_by": "w", "limit": 1,
                                      "lease_seconds": 30},
    "ack_projected_lane_message": {"message_id": "m", "claimed_by": "w"},
    "requeue_projected_lane_message": {"message_id": "m", "claimed_by": "w"},
    "dead_letter_projected_lane_message": {"message_id": "m", "claimed_by": "w"},
    "batch": {"operations": []},
}

# Kinds the unit of work refuses (batch items, session operations).
REFUSED_IN_TRANSACTION = {
    "ensure_schema", "create_graph_schema", "batch", "graph_projection_records", "graph_projection_vector_query",
    "latest_retained_event_seq", "cursor_get", "recover_entity_projection", "rebuild_entity_projection",
    "get_named_projection", "list_named_projections", "get_workflow_design_snapshot", "get_workflow_design_delta",
    "get_server_run", "list_server_runs", "list_server_run_events", "read_recorded_runtime_state",
    "list_index_jobs", "get_projected_lane_message", "list_projected_lane_messages",
}

JOB_KEYS = ["job_id", "namespace", "entity_kind", "entity_id", "index_kind", "coalesce_key", "op", "status",
            "lease_until", "next_run_at", "max_retries", "retry_count", "last_error", "payload_json", "created_at",
            "updated_at", "claim_token", "claim_attempts", "accepted_result_json", "accepted_result_sha256",
            "accepted_at"]
EVENT_KEYS = ["namespace", "seq", "event_id", "entity_kind", "entity_id", "op", "payload_json", "created_at"]


def keys(names, **values):
    """An answer that is an object with exactly these keys in this order,
    holding the given values."""
    def check(answer):
        return (type(answer) is dict and list(answer) == names
                and all(answer[name] == value for name, value in values.items()))
    return check


def one(check):
    return lambda answer: type(answer) is list and len(answer) == 1 and check(answer[0])


# Answers of the kinds the store has, asked in MINIMAL's order on a fresh
# schema: a value, or a check of the answer's shape.
ANSWERS = {
    "ensure_schema": {"initialized": True},
    "next_global_seq": 1,
    "current_global_seq": 1,
    "next_user_seq": 1,
    "current_user_seq": 1,
    "set_user_seq": None,
    "get_index_applied_fingerprint": None,
    "set_index_applied_fingerprint": None,
    "alloc_event_seq": 1,
    "raw_append": keys(["seq", "inserted", "event"], seq=2, inserted=True),
    "exclusive_raw_replay": one(keys(EVENT_KEYS, seq=2, payload_json="{}")),
    "latest_retained_event_seq": 2,
    "prune_entity_events_after": 0,
    "cursor_get": {"namespace": "n", "consumer": "c", "last_seq": 0},
    "legacy_cursor_set": {"namespace": "n", "consumer": "c", "last_seq": 0},
    "strict_cursor_advance": {"namespace": "n", "consumer": "c", "last_seq": 0},
    "put_workflow_design_snapshot": None,
    "get_workflow_design_snapshot": keys(["workflow_id", "version", "seq", "payload_json", "schema_version",
                                          "created_at_ms"], workflow_id="w", version=1, payload_json="{}"),
    "clear_workflow_design_snapshots": None,
    "put_workflow_design_delta": None,
    "get_workflow_design_delta": keys(["workflow_id", "version", "prev_version", "target_seq", "forward_json",
                                       "inverse_json", "schema_version", "created_at_ms"], version=2, prev_version=1),
    "clear_workflow_design_deltas": None,
    "enqueue_index_job": "j",
    "claim_index_jobs": one(keys(JOB_KEYS, job_id="j", status="DOING", coalesce_key="d:1:v", claim_attempts=0)),
    "mark_index_job_done": True,
    "accept_index_job_result": {"status": "rejected", "result_json": None, "result_sha256": None,
                                "accepted_at": None},
    "get_index_job_result": {"status": "existing", "result_json": None, "result_sha256": None,
                             "accepted_at": None},
    "mark_index_job_failed": None,
    "bump_retry_and_requeue": None,
    "renew_index_job_lease": False,
    "requeue_index_job_at_tail": None,
    "list_index_jobs": one(keys(JOB_KEYS, job_id="j", status="DONE", lease_until=None, claim_token=None)),
    "batch": [],
}


def test_the_kind_table_is_complete():
    kinds = [kind for kind in MINIMAL] + ["begin_transaction", "commit_transaction", "rollback_transaction"]
    assert len(set(kinds)) == 73
    assert set(ANSWERS) <= set(MINIMAL)


def test_every_kind_reads_and_reaches_its_road(store):
    # Each request passes the front checks: whatever it answers, it is not
    # refused as unreadable.
    for kind, fields in MINIMAL.items():
        try:
            store.call(kind, **fields)
        except Failure as failure:
            assert failure.code not in (INVALID_JSON, INVALID_PAYLOAD), (kind, failure.message)


def test_answers_of_the_built_kinds(store):
    for kind, fields in MINIMAL.items():
        if kind not in ANSWERS:
            continue
        answer = store.call(kind, **fields)
        expected = ANSWERS[kind]
        assert expected(answer) if callable(expected) else answer == expected, (kind, answer)


def test_graph_kinds_of_the_store_handle_run_on_the_store_road(store):
    # Schema creation and the graph reads have no unit-of-work form: the store
    # road runs them on the handle.
    assert store.call("create_graph_schema", embedding_dim=3) == {"initialized": True}
    store.call("upsert_graph_projection", **GRAPH, record={"id": "r"}, embedding_dim=3)
    assert [record["id"] for record in store.call("graph_projection_records", **GRAPH)] == ["r"]
    assert isinstance(store.call("graph_projection_vector_query", **GRAPH, embedding=[1, 0, 0], limit=3,
                                 embedding_dim=3), list)


def test_batch_items_of_refused_kinds(store):
    for kind, fields in MINIMAL.items():
        if kind in REFUSED_IN_TRANSACTION:
            assert store.fails("batch", operations=[{"kind": kind, **fields}]) == (
                OPERATION_INVALID, "transaction aborted: unsupported PostgreSQL batch operation"), kind
    for control in ("begin_transaction", "commit_transaction", "rollback_transaction"):
        assert store.fails("batch", operations=[{"kind": control}])[0] == OPERATION_INVALID
    assert store.fails("batch", operations=[{"kind": "get_index_job_result", "job_id": "j"}]) == (
        ABORTED, "transaction aborted: get_index_job_result is not available inside a transaction")


def test_transaction_control_as_a_plain_operation_has_no_road(store):
    # Control kinds always take the session road; with an unknown id they
    # are stale, never run as store operations.
    assert store.fails("commit_transaction", transaction_id="none") == (
        ABORTED, "transaction aborted: PostgreSQL transaction_id is stale")


@pytest.mark.skipif(sys.platform != "linux", reason="the reference-count check reads CPython internals")
def test_answers_do_not_leak_references(store):
    text = json.dumps(store.request({"kind": "next_user_seq", "user_id": "leak"}))
    before = sys.getrefcount(text)
    for _ in range(50):
        native.store_postgres_json(text)
    assert sys.getrefcount(text) == before
