"""store_postgres_json scenarios without sessions: counters and batches,
the event log and its cursors, index jobs and design versions, checked
against the rows with psycopg; Python threads calling at once."""

import hashlib
import json

from support.pg_bridge import db, in_threads, store  # noqa: F401 (fixtures)

ABORTED = "MARNIVOLE_STORE_TRANSACTION_ABORTED"
PERSISTENCE = "MARNIVOLE_STORE_PERSISTENCE_FAILED"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def test_counters_and_batches_all_or_nothing(store, db):
    assert store.call("batch", operations=[{"kind": "next_global_seq"}, {"kind": "next_global_seq"}]) == [1, 2]
    # abort: every item ran, nothing stays.
    code, message = store.fails("batch", abort=True, operations=[{"kind": "next_global_seq"}])
    assert (code, message) == (ABORTED, "transaction aborted: requested by PostgreSQL JSON ABI abort flag")
    assert store.fails("batch", abort=True, operations=[])[1].endswith("requested by PostgreSQL JSON ABI abort flag")
    assert store.call("current_global_seq") == 2
    # A failing second item wins over abort; the first item's write is undone
    # and the third never runs.
    code, message = store.fails("batch", abort=True, operations=[
        {"kind": "next_user_seq", "user_id": "u"},
        {"kind": "alloc_event_seq", "namespace": ""},
        {"kind": "set_user_seq", "user_id": "v", "value": 9},
    ])
    assert (code, message) == (PERSISTENCE, "namespace must not be empty")
    assert db.execute(f"SELECT count(*) FROM {store.table('user_seq')}").fetchone()[0] == 0
    # A read inside the batch sees the batch's own writes.
    assert store.call("batch", operations=[
        {"kind": "set_user_seq", "user_id": "u", "value": 41},
        {"kind": "next_user_seq", "user_id": "u"},
        {"kind": "current_user_seq", "user_id": "u"},
        {"kind": "current_global_seq"},
    ]) == [None, 42, 42, 2]
    assert db.execute(f"SELECT value FROM {store.table('user_seq')} WHERE user_id='u'").fetchone()[0] == 42


def test_event_log_lifecycle_and_namespace_collision(store):
    event = {"event_id": "e1", "entity_kind": "doc", "entity_id": "d1", "op": "ADD", "payload_json": '{"a":1}'}
    first = store.call("raw_append", namespace="n1", **event)
    assert first["inserted"] is True and first["seq"] == 1 and first["event"]["seq"] == 1
    assert type(first["event"]["created_at"]) is str
    again = store.call("raw_append", namespace="n1", **{**event, "payload_json": "{}"})
    assert again == {**first, "inserted": False}
    code, message = store.fails("raw_append", namespace="n2", **event)
    assert code == "MARNIVOLE_STORE_EVENT_ID_NAMESPACE_COLLISION"
    assert message == 'event_id "e1" already belongs to namespace "n1", not "n2"'
    # The collision inside a batch keeps its code and undoes the batch.
    code, _ = store.fails("batch", operations=[
        {"kind": "raw_append", "namespace": "n2", **{**event, "event_id": "e2"}},
        {"kind": "raw_append", "namespace": "n2", **event},
    ])
    assert code == "MARNIVOLE_STORE_EVENT_ID_NAMESPACE_COLLISION"
    assert store.call("latest_retained_event_seq", namespace="n2") == 0
    store.call("raw_append", namespace="n1", **{**event, "event_id": "e3"})
    replay = store.call("exclusive_raw_replay", namespace="n1", after_seq=0, limit=10)
    assert [e["event_id"] for e in replay] == ["e1", "e3"]
    assert store.call("prune_entity_events_after", namespace="n1", to_seq=1) == 1
    assert store.call("latest_retained_event_seq", namespace="n1") == 1


def test_strict_cursors_answer_their_codes_without_prefix(store):
    for n in range(3):
        store.call("raw_append", namespace="n", event_id=f"e{n}", entity_kind="k", entity_id="i", op="ADD",
                   payload_json="{}")
    assert store.call("strict_cursor_advance", namespace="n", consumer="c", last_seq=2)["last_seq"] == 2
    assert store.fails("strict_cursor_advance", namespace="n", consumer="c", last_seq=9) == (
        "MARNIVOLE_STORE_CURSOR_OUT_OF_RANGE", "replay cursor 9 exceeds latest event sequence 3")
    assert store.fails("strict_cursor_advance", namespace="n", consumer="c", last_seq=1) == (
        "MARNIVOLE_STORE_CURSOR_REGRESSES", "replay cursor cannot regress from 2 to 1")
    assert store.call("legacy_cursor_set", namespace="n", consumer="c", last_seq=99)["last_seq"] == 99
    assert store.call("cursor_get", namespace="n", consumer="c") == {"namespace": "n", "consumer": "c",
                                                                     "last_seq": 99}


def enqueue(store, job_id, entity_id="e1", namespace="ns", **extra):
    return store.call("enqueue_index_job", job_id=job_id, namespace=namespace, entity_kind="doc",
                      entity_id=entity_id, index_kind="vec", op="UPSERT", **extra)


def test_index_job_lifecycle(store, db):
    assert enqueue(store, "j1", payload_json='{"v":1}') == "j1"
    assert enqueue(store, "j2", payload_json='{"v":2}') == "j1"  # coalesced into the waiting job
    (job,) = store.call("claim_index_jobs", limit=10, lease_seconds=60, namespace="ns")
    token = job["claim_token"]
    assert len(token) == 32 and set(token) <= set("0123456789abcdef")
    assert job["payload_json"] == '{"v":2}' and job["status"] == "DOING"
    assert store.call("renew_index_job_lease", job_id="j1", claim_token=token, lease_seconds=120) is True
    assert store.call("renew_index_job_lease", job_id="j1", claim_token="f" * 32, lease_seconds=120) is False
    result = '{"vectors":3}'
    # A digest that is not the result's is refused before anything is written.
    assert store.fails("accept_index_job_result", job_id="j1", claim_token=token, result_json=result,
                       result_sha256=sha("other")) == (
        "MARNIVOLE_STORE_INVALID_PAYLOAD", "transaction aborted: result_sha256 does not match result_json")
    accepted = store.call("accept_index_job_result", job_id="j1", claim_token=token, result_json=result,
                          result_sha256=sha(result))
    assert accepted["status"] == "accepted" and type(accepted["accepted_at"]) is str
    again = store.call("accept_index_job_result", job_id="j1", claim_token="x", result_json="{}",
                       result_sha256=sha("{}"))
    assert again == {**accepted, "status": "existing"}
    assert store.call("get_index_job_result", job_id="j1") == again
    assert store.call("get_index_job_result", job_id="nobody") is None
    assert store.call("mark_index_job_done", job_id="j1", claim_token=token) is True
    assert store.call("mark_index_job_done", job_id="j1", claim_token=token) is False
    row = db.execute(f"SELECT status, claim_token, accepted_result_sha256 FROM {store.table('index_jobs')}").fetchall()
    assert row == [("DONE", None, sha(result))]
    (listed,) = store.call("list_index_jobs", namespace="ns")
    assert listed["status"] == "DONE" and listed["accepted_result_json"] == result


def test_index_job_retries_and_failures(store):
    enqueue(store, "j", max_retries=2)
    (job,) = store.call("claim_index_jobs", limit=1, lease_seconds=60, namespace="ns")
    assert store.call("bump_retry_and_requeue", job_id="j", error="x" * 2001, next_run_at_seconds=-5,
                      claim_token=job["claim_token"]) is None
    (job,) = store.call("claim_index_jobs", limit=1, lease_seconds=60, namespace="ns")
    assert job["retry_count"] == 1 and len(job["last_error"]) == 2000
    store.call("bump_retry_and_requeue", job_id="j", error="again", next_run_at_seconds=0,
               claim_token=job["claim_token"])
    (failed,) = store.call("list_index_jobs", namespace="ns", status="FAILED")
    assert failed["retry_count"] == 2 and failed["next_run_at"] is None
    assert store.call("claim_index_jobs", limit=1, lease_seconds=60, namespace="ns") == []
    # Requeue at the tail beside a waiting job of the same key fails as Backend.
    enqueue(store, "k1", entity_id="e2")
    (k1,) = store.call("claim_index_jobs", limit=1, lease_seconds=60, namespace="ns")
    enqueue(store, "k2", entity_id="e2")
    code, message = store.fails("requeue_index_job_at_tail", job_id="k1", payload_json="{}", delay_seconds=0,
                                claim_token=k1["claim_token"])
    assert code == PERSISTENCE and message.startswith("PostgreSQL operation failed: ")
    assert store.fails("enqueue_index_job", job_id="z", namespace="", entity_kind="d", entity_id="1",
                       index_kind="v", op="UPSERT") == (PERSISTENCE, "namespace must not be empty")


def test_applied_fingerprints_on_both_roads(store, db):
    store.call("set_index_applied_fingerprint", namespace="ns", coalesce_key="k", applied_fingerprint="f1",
               last_job_id="j")
    assert store.call("get_index_applied_fingerprint", namespace="ns", coalesce_key="k") == "f1"
    # A fingerprint recorded as NULL reads as null, on the store road and in a batch.
    store.call("set_index_applied_fingerprint", namespace="ns", coalesce_key="k")
    assert db.execute(f"SELECT applied_fingerprint, last_job_id FROM {store.table('index_applied_state')}"
                      ).fetchall() == [(None, None)]
    assert store.call("get_index_applied_fingerprint", namespace="ns", coalesce_key="k") is None
    assert store.call("batch", operations=[
        {"kind": "get_index_applied_fingerprint", "namespace": "ns", "coalesce_key": "k"},
        {"kind": "set_index_applied_fingerprint", "namespace": "ns", "coalesce_key": "k", "applied_fingerprint": "f2"},
        {"kind": "get_index_applied_fingerprint", "namespace": "ns", "coalesce_key": "k"},
        {"kind": "get_index_applied_fingerprint", "namespace": "ns", "coalesce_key": "never"},
    ]) == [None, None, "f2", None]


def test_design_versions(store, db):
    for version in (2, 5, 9):
        store.call("put_workflow_design_snapshot", workflow_id="wf", version=version, seq=version * 10,
                   payload_json=json.dumps({"v": version}), schema_version=1)
    found = {m: store.call("get_workflow_design_snapshot", workflow_id="wf", max_version=m, schema_version=1)
             for m in (8, 9, 1)}
    assert found[8]["version"] == 5 and found[9]["version"] == 9 and found[1] is None
    assert store.fails("put_workflow_design_snapshot", workflow_id="wf", version=1, seq=1, payload_json="{}",
                       schema_version=2 ** 31) == (
        PERSISTENCE, "PostgreSQL operation failed: workflow design schema version exceeds PostgreSQL INTEGER")
    store.call("batch", operations=[
        {"kind": "put_workflow_design_delta", "workflow_id": "wf", "version": 3, "prev_version": 2, "target_seq": 30,
         "forward_json": "[1]", "inverse_json": "[-1]", "schema_version": 1},
        {"kind": "clear_workflow_design_snapshots", "workflow_id": "wf"},
    ])
    assert db.execute(f"SELECT count(*) FROM {store.table('workflow_design_snapshots')}").fetchone()[0] == 0
    delta = store.call("get_workflow_design_delta", workflow_id="wf", version=3, schema_version=1)
    assert (delta["forward_json"], delta["inverse_json"], delta["target_seq"]) == ("[1]", "[-1]", 30)
    assert store.call("get_workflow_design_delta", workflow_id="wf", version=3, schema_version=2) is None


def test_python_threads_calling_at_once(store):
    answers, errors = in_threads(8, 25, lambda: store.call("next_global_seq"))
    assert sorted(answers) == list(range(1, 201))
    assert errors == []
    assert store.call("current_global_seq") == 200
