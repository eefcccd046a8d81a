"""The syscall surface of the SQLite application service over HTTP: the
operation list and audit listing, input reading, the gate, approval requests
and the audit word of every outcome."""

import pytest

from support.tokens import Tokens

SECRET = "syscall-test-secret-0123456789abcdef"
OPS = ["spawn_process", "terminate_process", "send_message", "receive_message", "mount_memory", "project_view",
       "invoke_tool", "checkpoint", "resume", "request_approval"]

bearer = Tokens(SECRET).bearer
WRITER = bearer(sub="Writer", role="rw", ns="workflow")
READER = bearer(sub="reader", role="ro", ns=["*"])


def audit(client, limit=None):
    answer = client.get("/api/syscall/v1/audit" + ("" if limit is None else f"?limit={limit}"), headers=READER)
    assert answer.status_code == 200
    body = answer.json()
    assert body["version"] == "v1"
    return [(event["op"], event["version"], event["status"]) for event in body["events"]]


def test_list_then_audit(client):
    answer = client.get("/api/syscall/v1", headers=READER)
    assert answer.json() == {"version": "v1", "ops": OPS}
    assert audit(client) == [("list_syscalls", "v1", "ok")]
    assert audit(client, -5) == []
    event = client.get("/api/syscall/v1/audit", headers=READER).json()["events"][0]
    assert list(event) == ["ts_ms", "version", "op", "status"]


def test_paths_that_are_no_syscall(client):
    for method, path in [("POST", "/api/syscall/v1/"), ("POST", "/api/syscall/v1/a/b"), ("GET", "/api/syscall/v1/resume"),
                         ("POST", "/api/syscall/v1"), ("GET", "/api/syscall/v1/")]:
        # The frame refuses what its route table lacks; the rest reaches no
        # syscall stage of the service.
        answer = client.request(method, path, headers=WRITER, content=b"{}")
        assert answer.status_code in (404, 405, 501), (method, path)
    assert audit(client) == []


def test_input_gate_and_arguments(client):
    empty = client.post("/api/syscall/v1/resume", headers=WRITER, content=b"")
    assert empty.status_code == 422
    assert empty.json() == {"code": "MARNIVOLE_INVALID_REQUEST",
                            "message": "EOF while parsing a value at line 1 column 0"}
    assert client.post("/api/syscall/v1/checkpoint", headers=WRITER, content=b"7").status_code == 422
    assert audit(client) == []  # unreadable bodies are not audited

    cases = [
        ("RESUME?x=1", WRITER, {}, 400, "run_id is required"),
        ("terminate_process", WRITER, {"version": "  v2 "}, 400, "run_id is required"),
        ("checkpoint", READER, {"args": {"run_id": "r", "step_seq": 2.0}}, 400,
         "run_id and integer step_seq are required"),
        ("send_message", WRITER, {"op": "resume"}, 501, "Native application capability is not cut over"),
        ("spawn_process", READER, {}, 403, "Syscall spawn_process requires workflow namespace, role, and capability"),
        ("checkpoint", bearer(role="rw", ns=7), {}, 403,
         "Syscall checkpoint requires workflow namespace, role, and capability"),
    ]
    for op, headers, body, status, message in cases:
        answer = client.post(f"/api/syscall/v1/{op}", headers=headers, json=body)
        assert answer.status_code == status, op
        assert answer.json()["message"] == message, op
    assert audit(client) == [("resume", "v1", "error"), ("terminate_process", "v2", "error"),
                             ("checkpoint", "v1", "error"), ("send_message", "v1", "error"),
                             ("spawn_process", "v1", "error"), ("checkpoint", "v1", "error")]


def test_approval_requests_change_the_capability_registry(client):
    def approval(args, headers=WRITER):
        return client.post("/api/syscall/v1/request_approval", headers=headers, json={"args": args})

    granted = approval({"action": " Grant ", "capability": " Read_Graph ", "subject": "Bob"})
    assert granted.json() == {"version": "v1", "op": "request_approval", "status": "ok",
                              "result": {"status": "approved", "approval": {
                                  "subject": "bob", "action": "request_approval", "capabilities": ["read_graph"]}}}
    assert approval({"action": "revoke", "capability": "project_view", "subject": "bob"}).status_code == 200
    denied = approval({"action": "DENY"})
    assert denied.json() == {"version": "v1", "op": "request_approval", "status": "blocked", "result": {},
                             "error": {"reason": "request denied"}}
    assert approval({"action": "grant"}).json()["message"] == "capability is required for grant"
    assert approval({"action": "grant", "capability": "x"}, READER).status_code == 403

    snapshot = client.get("/api/workflow/capabilities", headers=bearer(sub="admin", role="rw")).json()
    assert snapshot["approvals"] == [{"subject": "bob", "action": "request_approval", "capabilities": ["read_graph"]}]
    assert snapshot["revoked"] == [{"subject": "bob", "capabilities": ["project_view"]}]
    # The gate's capability checks are in the capability audit list; the
    # reader's refusal by role is not.
    assert [r["action"] for r in snapshot["audit_log"]] == ["request_approval"] * 4 + ["project_view"]
    assert audit(client) == [("request_approval", "v1", "ok"), ("request_approval", "v1", "ok"),
                             ("request_approval", "v1", "blocked"), ("request_approval", "v1", "error"),
                             ("request_approval", "v1", "error")]
