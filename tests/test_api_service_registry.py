"""The service registry over HTTP on both backends, with HS256 tokens:
declare and the reads, enable and disable, the heartbeat, repair, and the
MCP service tools."""

import json

import pytest

from support.tokens import Tokens

SECRET = "service-registry-secret-of-sufficient-length"

token = Tokens(SECRET, sub="operator").token
RW = {"authorization": f"Bearer {token(role='rw')}"}
CLIENT_BACKENDS = ("sqlite", "postgres")
CLIENT_HEADERS = RW


def declare(client, body, **kwargs):
    return client.post("/api/workflow/services", content=json.dumps(body), **kwargs)


ROW_KEYS = [
    "service_id", "service_kind", "target_kind", "target_ref", "enabled", "autostart", "storage_namespace",
    "execution_namespace", "security_scope", "lifecycle_status", "health_status", "last_heartbeat_ms",
    "restart_count", "current_child_run_id", "current_child_status", "current_child_started_at_ms",
    "last_handled_child_run_id", "last_trigger_type", "last_triggered_at_ms", "heartbeat_ttl_ms", "restart_policy",
    "trigger_specs", "last_message_seen_ms", "last_graph_event_seq", "next_due_at_ms", "restart_not_before_ms",
    "created_at_ms", "updated_at_ms",
]


def test_declare_and_reads(client):
    first = declare(client, {"service_id": "s1", "target_ref": "wf",
                             "trigger_specs": [{"type": "schedule", "cooldown_ms": 60000}]})
    assert first.status_code == 200, first.text
    row = first.json()
    assert list(row) == ROW_KEYS
    assert (row["lifecycle_status"], row["health_status"]) == ("degraded", "degraded")
    assert row["trigger_specs"] == [{"type": "schedule", "cooldown_ms": 60000}]

    second = declare(client, {"service_id": "s1", "target_ref": "wf", "enabled": False})
    assert second.status_code == 200
    assert (second.json()["enabled"], second.json()["lifecycle_status"]) == (False, "stopped")
    assert declare(client, {"service_id": "s0", "target_ref": "wf"}).status_code == 200

    listed = client.get("/api/workflow/services", params={"limit": 1})
    assert listed.status_code == 200
    assert [service["service_id"] for service in listed.json()["services"]] == ["s0"]
    assert client.get("/api/workflow/services/s1").json() == second.json()

    events = client.get("/api/workflow/services/s1/events").json()
    assert events["service_id"] == "s1"
    assert [event["event_type"] for event in events["events"]] == [
        "service.enabled", "service.degraded", "service.stopped"]
    times = [event["ts_ms"] for event in events["events"]]
    assert times == sorted(times)

    unknown = client.get("/api/workflow/services/x")
    assert (unknown.status_code, unknown.json()) == (
        404, {"code": "MARNIVOLE_SERVICE_NOT_FOUND", "message": "Unknown service_id: x"})

    inspect_only = {"authorization": f"Bearer {token(caps=['service.inspect'])}"}
    for path in ("/api/workflow/services", "/api/workflow/services/s1", "/api/workflow/services/s1/events"):
        refused = client.get(path, headers=inspect_only)
        assert (refused.status_code, refused.json()) == (403, {
            "code": "MARNIVOLE_CAPABILITY_FORBIDDEN",
            "message": "Inspecting service requires service.inspect capability"})


@pytest.mark.parametrize("body,message", [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"{}", "missing field `service_id` at line 1 column 2"),
    (b'{"service_id":"s","target_ref":"w"} x', "trailing characters at line 1 column 37"),
    (b'{"service_id":"s","target_ref":"w","target_config":null}', "invalid type: null, expected a map"),
    (b'{"service_id":"s","target_ref":"w","heartbeat_ttl_ms":1.5}', "invalid type: floating point `1.5`, expected i64"),
    (b'["s"]', "invalid length 3, expected struct ServiceDeclareInput with 10 elements"),
    (b'{"service_id":"  ","target_ref":"w"}', "service_id, service_kind, target_kind, and target_ref are required"),
    (b'{"service_id":"s","target_ref":"w","trigger_specs":[{"type":" "}]}', "trigger_specs[].type is required"),
])
def test_malformed_declarations(client, body, message):
    answer = client.post("/api/workflow/services", content=body)
    assert answer.status_code == 422
    assert answer.json()["code"] == "MARNIVOLE_INVALID_REQUEST"
    assert answer.json()["message"].startswith(message), answer.json()["message"]
    assert client.get("/api/workflow/services").json() == {"services": []}


def rpc(client, name, arguments):
    return client.post("/mcp/workflow", headers={"content-type": "application/json"}, content=json.dumps(
        {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": name, "arguments": arguments}}))


def event_types(client, service_id):
    events = client.get(f"/api/workflow/services/{service_id}/events").json()["events"]
    return [event["event_type"] for event in events]


def test_lifecycle(client):
    assert declare(client, {"service_id": "s1", "target_ref": "wf"}).status_code == 200

    beat = client.post("/api/workflow/services/s1/heartbeat", json={"instance_id": "i1"})
    assert beat.status_code == 200, beat.text
    assert (beat.json()["lifecycle_status"], beat.json()["health_status"]) == ("healthy", "healthy")
    assert list(beat.json())[-2:] == ["instance_id", "last_error"]
    assert event_types(client, "s1").count("service.healthy") == 1

    for _ in range(2):
        boom = client.post("/api/workflow/services/s1/heartbeat",
                           json={"instance_id": "i1", "payload": {"last_error": "boom"}})
        assert boom.json()["last_error"] == "boom"
    assert event_types(client, "s1").count("service.error_changed") == 1

    disabled = client.post("/api/workflow/services/s1/disable", content=b"ignored")
    assert disabled.status_code == 200
    assert (disabled.json()["enabled"], disabled.json()["lifecycle_status"]) == (False, "stopped")
    assert "instance_id" not in disabled.json()
    enabled = client.post("/api/workflow/services/s1/enable")
    assert (enabled.json()["enabled"], enabled.json()["lifecycle_status"]) == (True, "stopped")
    assert client.post("/api/workflow/services/nope/enable").json() == {
        "code": "MARNIVOLE_SERVICE_NOT_FOUND", "message": "Unknown service_id: nope"}

    blank = client.post("/api/workflow/services/s1/heartbeat", json={"instance_id": "  "})
    assert (blank.status_code, blank.json()["message"]) == (422, "instance_id must not be empty")
    heartbeat_only = {"authorization": f"Bearer {token(caps=['service.heartbeat'])}"}
    refused = client.post("/api/workflow/services/s1/heartbeat", json={"instance_id": "i1"}, headers=heartbeat_only)
    assert (refused.status_code, refused.json()["code"]) == (403, "MARNIVOLE_CAPABILITY_FORBIDDEN")

    repaired = client.post("/api/workflow/services/s1/repair")
    assert repaired.status_code == 200
    assert list(repaired.json()) == ["service_id", "projection"]
    assert list(repaired.json()["projection"]) == ROW_KEYS
    assert client.post("/api/workflow/services/repair?limit=0").json() == {"repaired_service_ids": []}
    assert client.post("/api/workflow/services/repair").json() == {"repaired_service_ids": ["s1"]}

    called = rpc(client, "workflow.service_heartbeat", {"service_id": "s1", "instance_id": "i9"})
    assert called.status_code == 200
    result = called.json()["result"]
    # The stored row's order (the store keeps sorted keys), then the added keys.
    assert list(result) == sorted(ROW_KEYS) + ["instance_id", "last_error"]
    assert (result["instance_id"], result["health_status"]) == ("i9", "healthy")
    assert rpc(client, "workflow.service_disable", {"service_id": "s1"}).json()["result"]["enabled"] is False
