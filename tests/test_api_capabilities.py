"""The capability routes of the SQLite application service over HTTP: the
registry snapshot, approvals and revocations, the visibility view, the audit
record every request leaves, and concurrent approvals."""

from concurrent.futures import ThreadPoolExecutor

import pytest

from support.tokens import Tokens

SECRET = "capability-test-secret-0123456789abcdef"
CAPABILITIES = "/api/workflow/capabilities"
APPROVE = "/api/workflow/capabilities/approve"
REVOKE = "/api/workflow/capabilities/revoke"
VISIBILITY = "/api/workflow/visibility"

bearer = Tokens(SECRET).bearer
ADMIN = bearer(sub="Admin", role="rw")


def snapshot(client, headers=ADMIN):
    answer = client.get(CAPABILITIES, headers=headers)
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_approve_then_snapshot(client):
    answer = client.post(APPROVE, headers=ADMIN,
                         json={"action": " Deploy ", "subject": " Bob ", "capabilities": ["Service.Manage", "x"]})
    assert answer.status_code == 202, answer.text
    assert answer.json()["approvals"] == [{"subject": "bob", "action": "deploy",
                                           "capabilities": ["service.manage", "x"]}]
    bob = bearer(sub="bob", caps="project_view")
    view = snapshot(client, bob)
    assert view["current_subject"] == "bob"
    assert view["effective_capabilities"] == ["project_view", "service.manage", "x"]
    assert [spec["name"] for spec in view["spec"]][:3] == ["read_graph", "write_graph", "send_message"]
    assert len(view["spec"]) == 15
    # Every request so far, in order; the answered one last.
    assert [(r["subject"], r["action"], r["outcome"]) for r in view["audit_log"]] == [
        ("admin", "approve_action", "allow"), ("bob", "project_view", "allow")]
    assert list(view["audit_log"][-1]) == ["ts_ms", "subject", "action", "required", "granted", "outcome", "reason",
                                          "parent_capabilities"]


def test_revoke_beats_a_later_approve(client):
    assert client.post(REVOKE, headers=ADMIN, json={"capability": "Project_View", "subject": "carol"}).status_code == 202
    answer = client.post(APPROVE, headers=ADMIN,
                         json={"action": "a", "subject": "carol", "capabilities": "project_view"})
    assert answer.status_code == 202
    assert answer.json()["revoked"] == [{"subject": "carol", "capabilities": ["project_view"]}]
    refused = client.get(CAPABILITIES, headers=bearer(sub="carol", role="rw"))
    assert refused.status_code == 403
    assert refused.json() == {"code": "MARNIVOLE_CAPABILITY_FORBIDDEN",
                              "message": "Forbidden: action 'project_view' requires capability [\"project_view\"]"}
    last = snapshot(client)["audit_log"][-2]
    assert (last["subject"], last["outcome"], last["reason"]) == ("carol", "deny", "missing=project_view")
    assert "project_view" in last["parent_capabilities"] and "project_view" not in last["granted"]


def test_methods_outside_the_route_table(client):
    # The frame routes only the published methods: DELETE never reaches the
    # service (its 501 after an audit record is for callers of the service
    # itself), so nothing is audited.
    assert client.delete(CAPABILITIES + "?x=1", headers=ADMIN).status_code == 405
    assert client.get(APPROVE, headers=ADMIN).status_code == 405
    log = snapshot(client)["audit_log"]
    assert [(r["action"], r["outcome"]) for r in log] == [("project_view", "allow")]
    # A query string is served like the plain path; a trailing slash is no
    # capability route.
    assert client.get(CAPABILITIES + "?x=1", headers=ADMIN).status_code == 200
    assert client.get(CAPABILITIES + "/", headers=ADMIN).status_code in (404, 501)


def test_visibility_and_its_refusal(client):
    refused = client.get(VISIBILITY, headers=bearer(sub="v", caps="read_security_scope"))
    assert refused.status_code == 403
    assert refused.json()["message"] == (
        "Forbidden: action 'read_security_scope' requires capability [\"read_security_scope\", \"project_view\"]")
    answer = client.get(VISIBILITY, headers=bearer(sub="V", ns="Beta,alpha", tenant="North", workspace="Ops"))
    assert answer.status_code == 200
    assert answer.json() == {
        "current_subject": "v", "current_role": "ro",
        "current_capabilities": ["project_view", "read_graph", "read_security_scope", "workflow.design.inspect",
                                 "workflow.run.read"],
        "namespaces": {"storage_namespace": "alpha", "execution_namespace": "alpha"},
        "security_scope": "north",
        "storage_security_mapping": {"storage_namespace": "alpha", "execution_namespace": "alpha",
                                     "security_scope": "north", "security_scope_path": "north/ops",
                                     "tenant": "north", "workspace": "ops", "project": ""},
        "can_access_public": True}


def test_invalid_bodies_change_only_the_audit_log(client):
    cases = [(APPROVE, b"", None), (APPROVE, b"[1]", "action is required"),
             (APPROVE, b'{"action":"a"}', "capabilities are required"), (REVOKE, b"{}", "capability is required")]
    for path, body, message in cases:
        answer = client.post(path, headers=ADMIN, content=body)
        assert answer.status_code == 422
        assert answer.json()["code"] == "MARNIVOLE_INVALID_REQUEST"
        if message is not None:
            assert answer.json()["message"] == message
        else:
            assert " at line 1 column " in answer.json()["message"]
    view = snapshot(client)
    assert (view["approvals"], view["revoked"], len(view["audit_log"])) == ([], [], len(cases) + 1)


def test_concurrent_approvals_leave_a_consistent_snapshot(client):
    def approve(i):
        return client.post(APPROVE, headers=ADMIN,
                           json={"action": f"a{i % 3}", "subject": "dave", "capabilities": [f"c{i:02d}"]})

    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(approve, range(40)))
    assert all(answer.status_code == 202 for answer in answers)
    # Each answer holds its own change and its own record last.
    for i, answer in enumerate(answers):
        body = answer.json()
        names = {name for entry in body["approvals"] for name in entry["capabilities"]}
        assert f"c{i:02d}" in names
        assert len(body["audit_log"]) == len(names)
    view = snapshot(client)
    assert [entry["action"] for entry in view["approvals"]] == ["a0", "a1", "a2"]
    assert sorted(name for entry in view["approvals"] for name in entry["capabilities"]) == [
        f"c{i:02d}" for i in range(40)]
    assert len(view["audit_log"]) == 41
