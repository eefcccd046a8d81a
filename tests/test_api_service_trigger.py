"""POST /api/workflow/services/{id}/trigger over HTTP on both backends: a
taken trigger of a workflow service admits a run that workers claim like any
other, a child run or a window holds the next trigger back, the queue bound
refuses with 429, and on PostgreSQL concurrent triggers of one service admit
one run."""

import json
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest

from support.runtime_lane import Lane, bearer, token

OPERATOR = {"authorization": f"Bearer {token('operator', roles=(), role='rw')}"}
PAYLOAD_KEYS = [
    "contract_version", "kind", "run_id", "workflow_id", "conversation_id", "turn_node_id", "user_id", "initial_state",
    "priority_class", "token_budget", "time_budget_ms", "runtime_kind", "worker_protocol", "join_node_ids",
    "start_join_mask", "start_node_id", "op", "runtime_routes", "expected_event_seq",
]
QUEUE_FULL = {"code": "MARNIVOLE_QUEUE_FULL", "message": "workflow runtime queue is full"}


@pytest.fixture(params=["sqlite", "pg"])
def lane(request, tmp_path, pg_dsn, pg_schema):
    lane = Lane(request.param, tmp_path, pg_dsn, pg_schema, MARNIVOLE_RUNTIME_MAX_QUEUE="2")
    yield lane
    lane.close()


def declare(lane, **body):
    answer = lane.client.post("/api/workflow/services", json=body, headers=OPERATOR)
    assert answer.status_code == 200, answer.text
    return answer.json()


def trigger(lane, service_id, trigger_type, client=None, **body):
    return (client or lane.client).post(f"/api/workflow/services/{service_id}/trigger",
                                        json={"trigger_type": trigger_type, **body}, headers=OPERATOR)


def events(lane, service_id):
    answer = lane.client.get(f"/api/workflow/services/{service_id}/events", headers=OPERATOR)
    return answer.json()["events"]


def runtime_messages(lane, status=None):
    fields = {"status": status} if status else {}
    return lane.store("list_projected_lane_messages", namespace="workflow", inbox_id="workflow-runtime",
                      limit=1000, **fields)


def test_scenario(lane):
    declare(lane, service_id="w", target_ref="wf", trigger_specs=[{"type": "schedule", "cooldown_ms": 60000}])
    taken = trigger(lane, "w", " Schedule ", payload={"trigger_type": "mine", "k": 1})
    assert taken.status_code == 200, taken.text
    row = taken.json()
    run_id = row["current_child_run_id"]
    assert (row["current_child_status"], row["last_trigger_type"], row["lifecycle_status"]) == (
        "queued", "schedule", "starting")
    assert lane.client.get(f"/api/runs/{run_id}", headers=OPERATOR).json()["status"] == "queued"
    triggered = [event for event in events(lane, "w") if event["event_type"] == "service.triggered"]
    assert [event["payload"] for event in triggered] == [{"trigger_type": "schedule", "k": 1}]

    [message] = runtime_messages(lane)
    payload = json.loads(message["payload_json"])
    assert list(payload) == PAYLOAD_KEYS
    [created] = lane.events(run_id)
    assert created["event_type"] == "run.created"
    assert payload["expected_event_seq"] == created["seq"]
    assert (payload["run_id"], payload["conversation_id"], payload["op"], payload["initial_state"]) == (
        run_id, "svc:w", None, {"_rt_worker_protocol": "sync-v1"})
    assert payload["turn_node_id"].startswith("wf_turn|")
    assert (message["msg_type"], message["step_id"], message["correlation_id"]) == (
        "workflow.run.execute", "start", run_id)
    [work] = lane.claim_work("w1")
    assert (work["run_id"], work["message_id"]) == (run_id, message["message_id"])

    # The child run is active: the stored row, nothing written.
    stored = lane.client.get("/api/workflow/services/w", headers=OPERATOR).json()
    before = len(events(lane, "w"))
    held = trigger(lane, "w", "restart")
    assert (held.status_code, held.json()) == (200, stored)
    assert list(held.json()) == list(stored)
    # Cancelled, the child no longer holds back; the cooldown does.
    assert lane.client.post(f"/api/runs/{run_id}/cancel", headers=OPERATOR).status_code == 202
    suppressed = trigger(lane, "w", "schedule")
    assert (suppressed.status_code, suppressed.json()) == (200, stored)
    assert len(events(lane, "w")) == before

    # Other services fill the queue of two.
    for service_id in ("s1", "s2", "s3"):
        declare(lane, service_id=service_id, target_ref="wf")
    assert trigger(lane, "s1", "autostart").status_code == 200
    assert trigger(lane, "s2", "autostart").status_code == 200
    full = trigger(lane, "s3", "autostart")
    assert (full.status_code, full.json()) == (429, QUEUE_FULL)
    assert [event["event_type"] for event in events(lane, "s3")] == ["service.enabled", "service.degraded"]
    unsupported = trigger(lane, "s3", "graph_change")
    assert unsupported.status_code == 400
    assert unsupported.json() == {"code": "MARNIVOLE_INVALID_REQUEST", "message": "unsupported trigger_type"}

    if lane.backend == "pg":
        for pending in runtime_messages(lane, "pending"):
            lane.store("update_projected_lane_message_status", message_id=pending["message_id"], status="completed")
        declare(lane, service_id="many", target_ref="wf")
        with ThreadPoolExecutor(8) as pool, httpx.Client(base_url=lane.server.url, timeout=60) as client:
            answers = list(pool.map(lambda _: trigger(lane, "many", "message arrival", client=client), range(8)))
        assert [answer.status_code for answer in answers] == [200] * 8
        children = {answer.json()["current_child_run_id"] for answer in answers}
        assert len(children) == 1
        spawned = [event for event in events(lane, "many") if event["event_type"] == "service.run_spawned"]
        assert [event["payload"]["run_id"] for event in spawned] == list(children)


def test_targets_children_and_refusals(lane):
    declare(lane, service_id="agent", target_kind="agent", target_ref="a")
    declare(lane, service_id="w", target_ref="wf", target_config={"conversation_id": "conf", "priority_class": "batch"})
    first = trigger(lane, "w", "external event", payload={"user_id": "u"})
    run_id = first.json()["current_child_run_id"]
    [message] = runtime_messages(lane)
    payload = json.loads(message["payload_json"])
    assert (payload["conversation_id"], payload["user_id"], payload["priority_class"]) == ("conf", "u", "batch")
    assert lane.run(run_id)["user_id"] == "u"
    # A second admission fills the queue of two; a non-workflow service is
    # taken all the same and admits nothing.
    lane.store("update_server_run", run_id=run_id, status="succeeded")
    second = trigger(lane, "w", "external event")
    assert second.status_code == 200 and second.json()["current_child_run_id"] != run_id
    agent = trigger(lane, "agent", "restart")
    assert agent.status_code == 200, agent.text
    assert (agent.json()["lifecycle_status"], agent.json()["current_child_run_id"]) == ("starting", None)
    assert [event["event_type"] for event in events(lane, "agent")][-2:] == ["service.starting", "service.triggered"]
    assert len(runtime_messages(lane)) == 2

    ghost = trigger(lane, "ghost", "restart")
    assert (ghost.status_code, ghost.json()) == (
        404, {"code": "MARNIVOLE_SERVICE_NOT_FOUND", "message": "Unknown service_id: ghost"})
    unread = lane.client.post("/api/workflow/services/w/trigger", content=b"{}", headers=OPERATOR)
    assert unread.status_code == 422
    assert unread.json()["message"] == "missing field `trigger_type` at line 1 column 2"
    no_manage = {"authorization": f"Bearer {token('viewer', roles=(), role='ro')}"}
    refused = lane.client.post("/api/workflow/services/w/trigger", content=b"not json", headers=no_manage)
    assert refused.status_code == 403
    assert refused.json()["message"] == "Triggering service requires service.manage capability"
