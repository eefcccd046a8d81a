"""The operator views, dead-letter replay and orphan repair over HTTP on both
database backends, over a small fixture written through the store protocol
(runs, usage events, lane messages of the "workflow" lane with dead letters
and claims); both backends must answer alike."""

import json
import time

import httpx
import pytest

from support.api_server import Server
from support.backend_store import backend_store
from support.tokens import Tokens

SECRET = "operations-test-secret-0123456789abcdef"

bearer = Tokens(SECRET).bearer
MANAGER = bearer(sub="ops", role="rw", caps="service.manage,project_view")
VIEWER = bearer(sub="viewer", role="rw", caps="project_view")


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    """(an HTTP client of a server on the backend, the store behind it)."""
    settings, store = backend_store(request, tmp_path)
    with Server(JWT_SECRET=SECRET, **settings) as server, \
            httpx.Client(base_url=server.url, headers=MANAGER, timeout=30) as client:
        yield client, store


def lane(store, message_id, status, conversation, run_id=None, inbox="i1", created_at=100, available_at=100):
    assert store.call("project_lane_message", message_id=message_id, namespace="workflow", inbox_id=inbox,
                      conversation_id=conversation, recipient_id="worker", sender_id="runtime", msg_type="task",
                      status=status, created_at=created_at, available_at=available_at, run_id=run_id) is None


def usage(store, run_id, payload):
    store.call("append_server_run_event", run_id=run_id, event_type="workflow.usage.v1", payload_json=json.dumps(payload))


def fill(store):
    """Runs r1 (older) and r2 (suspended); three usage events and one step
    event; four lane messages, two of them dead letters of r2, and one
    message of another lane."""
    for run_id in ["r1", "r2"]:
        assert store.call("create_server_run", run_id=run_id, conversation_id="c1", workflow_id="w1",
                                  user_turn_node_id="turn") is None
        time.sleep(0.01)
    store.call("update_server_run", run_id="r2", status="suspended")
    usage(store, "r1", {"usage": {"total_tokens": 7}, "effect_id": "e1"})
    usage(store, "r1", {"usage": {"input_tokens": 2, "output_tokens": 3}})
    store.call("append_server_run_event", run_id="r1", event_type="native.parity_mismatch", payload_json="{}")
    usage(store, "r2", {"usage": {"total_tokens": 1.5}})
    lane(store, "m1", "pending", "c1", "r1", created_at=100, available_at=int(time.time()) + 3600)
    lane(store, "m2", "dead-letter", "c1", "r2", created_at=101)
    lane(store, "m3", "dead-letter", "c2", "r2", created_at=102)
    lane(store, "m4", "dead-letter", "c1", None, created_at=103)
    assert store.call("project_lane_message", message_id="other", namespace="default", inbox_id="i1",
                      conversation_id="c1", recipient_id="w", sender_id="s", msg_type="task",
                      status="dead-letter", created_at=100, available_at=100, run_id="r2") is None


def get(client, path):
    answer = client.get(path)
    assert answer.status_code == 200, (path, answer.text)
    return answer.json()


def test_views(backend):
    client, store = backend
    fill(store)
    resources = get(client, "/api/workflow/resources")
    assert list(resources) == ["scheduler", "runs", "services", "storage_usage_bytes", "cost_ledger", "budget_model",
                               "policy_infra", "migration"]
    assert resources["runs"] == {"total_runs": 2, "by_status": {"suspended": 1, "queued": 1}, "terminal_runs": 0}
    assert resources["scheduler"]["dead_letter_count"] == 3
    assert resources["scheduler"]["paused_count"] == 1
    assert resources["scheduler"]["queued"] == 1 and resources["scheduler"]["max_active"] == 1
    assert resources["migration"]["parity_mismatch_count"] == 1
    # The only pending message lies an hour ahead: a negative age.
    assert -3600 <= resources["migration"]["queue_lag"]["oldest_pending_age_seconds"] <= -3590
    # Events come newest run first: r2's usage row, then r1's two.
    assert resources["cost_ledger"] == {"workspace_id": "workflow", "event_count": 3, "total_amount": 12,
                                        "by_kind": {"usage": 3}}
    assert get(client, "/api/workflow/budget") == {"cost_ledger": resources["cost_ledger"],
                                                   "budget_model": resources["budget_model"]}
    # limit 0: the loader still reads one event per run, and the last usage
    # row is kept.
    history = get(client, "/api/workflow/budget/history?limit=0")
    assert history["cost_ledger"]["event_count"] == 1
    assert [(row["run_id"], row["amount"], row["source"]) for row in history["events"]] == [("r1", 7, "e1")]

    assert [row["message_id"] for row in get(client, "/api/workflow/dead-letters")["runs"]] == ["m2", "m3", "m4"]
    assert get(client, "/api/workflow/dead-letters?limit=0") == {"runs": [], "limit": 0}
    assert get(client, "/api/workflow/dead-letters?limit=20000")["limit"] == 10000

    progress = get(client, "/api/workflow/lane/progress?run_id=r2&conversation_id=c1")
    assert progress["total"] == 2
    assert progress["items"][0]["event_type"] == "workflow.usage.v1"
    assert progress["items"][1]["event_type"] == "worker.dead-letter"
    assert list(progress["items"][1]) == ["event_type", "message_id", "conversation_id", "inbox_id", "recipient_id",
                                          "sender_id", "status", "msg_type", "seq", "conversation_seq", "claimed_by",
                                          "retry_count", "run_id", "step_id", "correlation_id", "created_at",
                                          "available_at"]
    assert get(client, "/api/workflow/lane/progress") == {"total": 0, "items": []}
    only_conversation = get(client, "/api/workflow/lane/progress?conversation_id=c1")
    assert [item["message_id"] for item in only_conversation["items"]] == ["m1", "m2", "m4"]

    # The last n events come from the oldest run of the load.
    timeline = get(client, "/api/workflow/scheduler/timeline?limit=3")
    assert timeline["run_id"] is None
    assert [(e["run_id"], e["event_type"]) for e in timeline["events"]] == [
        ("r1", "workflow.usage.v1"), ("r1", "workflow.usage.v1"), ("r1", "native.parity_mismatch")]
    # limit 2 also cuts what the loader reads of each run.
    assert [e["event_type"] for e in get(client, "/api/workflow/scheduler/timeline?limit=2&run_id=r1")["events"]] == [
        "workflow.usage.v1", "workflow.usage.v1"]

    dashboard = get(client, "/api/workflow/operator/dashboard")
    assert [run["run_id"] for run in dashboard["process_table"]] == ["r2", "r1"]
    assert [run["run_id"] for run in dashboard["blocked_runs"]] == ["r2"]
    assert dashboard["message_queue"]["by_status"] == {"pending": 1, "dead-letter": 3}
    assert dashboard["resources"]["runs"] == resources["runs"]

    catalogue = get(client, "/api/workflow/catalog/ops?limit=0")
    assert [entry["op"] for entry in catalogue] == ["start", "llm_call"]
    # Not an operator view: a trailing slash is refused (by the frame's route
    # table, or by the dispatcher's 501).
    assert client.get("/api/workflow/budget/").status_code in (404, 501)


def test_replay_and_repair(backend):
    client, store = backend
    fill(store)
    denied = client.post("/api/workflow/dead-letters/r2/replay", headers=VIEWER)
    assert (denied.status_code, denied.json()) == (403, {
        "code": "MARNIVOLE_CAPABILITY_FORBIDDEN", "message": "Replaying dead letters requires service.manage capability"})

    first = client.post("/api/workflow/dead-letters/r2/replay?x=1")
    assert first.status_code == 200, first.text
    body = first.json()
    assert (body["run_id"], body["replayed"], body["dead_letter"]["message_id"]) == ("r2", True, "m2")
    assert body["dead_letter"]["status"] == "dead-letter"
    assert store.call("get_projected_lane_message", message_id="m2")["status"] == "pending"
    assert client.post("/api/workflow/dead-letters/r2/replay").json()["dead_letter"]["message_id"] == "m3"
    assert client.post("/api/workflow/dead-letters/r2/replay").json() == {"run_id": "r2", "replayed": False}
    # The other lane's dead letter of r2 is left alone.
    assert store.call("get_projected_lane_message", message_id="other")["status"] == "dead-letter"
    for path in ["/api/workflow/dead-letters//replay", "/api/workflow/dead-letters/a/b/replay"]:
        assert client.post(path).status_code in (404, 501), path

    # Claim m2 and m3 with a one-second lease; the repair waits it out.
    claimed = store.call("claim_projected_lane_messages", namespace="workflow", inbox_id="i1", claimed_by="w1",
                         limit=10, lease_seconds=1, message_ids=["m2", "m3"])
    assert sorted(message["message_id"] for message in claimed) == ["m2", "m3"]
    repair = "/api/workflow/messages/repair-orphans"
    assert client.post(repair, headers=VIEWER).json() == {"repaired_message_ids": []}
    time.sleep(2.2)
    assert client.post(repair + "?limit=0").json() == {"repaired_message_ids": []}
    assert client.post(repair + "?inbox_id=i2").json() == {"repaired_message_ids": []}
    no_view = client.post(repair, headers=bearer(sub="nobody", role="rw", caps="other"))
    assert (no_view.status_code, no_view.json()["message"]) == (
        403, "Repairing claimed messages requires project_view capability")
    assert client.post(repair + "?inbox_id=&limit=50000", headers=VIEWER).json() == {
        "repaired_message_ids": ["m2", "m3"]}
    for message_id in ["m2", "m3"]:
        message = store.call("get_projected_lane_message", message_id=message_id)
        assert (message["status"], message["claimed_by"], message["lease_until"]) == ("pending", None, None)
