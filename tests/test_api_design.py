"""Workflow design editing over HTTP, on a SQLite server and on a PostgreSQL
server: one scenario of changes, undo and redo, branch drops, refusals and
snapshots; the two runs answer alike once sequence numbers, generated ids
and times are masked. Then concurrent writers, document graph validation and
the designer descriptor."""

import json
import re
import sqlite3
import threading

import httpx
import psycopg

from support.api_server import Server
from support.backend_store import SqliteBridge, postgres_settings
from support.tokens import Tokens

SECRET = "design-test-secret-of-sufficient-length-0123"
BOTH = "workflow.design.inspect, workflow.design.write"


bearer = Tokens(SECRET, sub="alice", role="rw", caps=BOTH).bearer


def sqlite_server(path):
    return Server(JWT_SECRET=SECRET, MARNIVOLE_META_SQLITE_PATH=str(path))


def postgres_server(pg_dsn, pg_schema):
    return Server(JWT_SECRET=SECRET, **postgres_settings(pg_dsn, pg_schema))


def scenario(url):
    """Runs the scenario against a server; answers the transcript of
    (method, path, status, body) and checks what the scenario promises."""
    transcript = []
    with httpx.Client(base_url=url + "/api/workflow/design/wf1/", headers=bearer()) as client:
        def send(method, tail, expected=200, **options):
            answer = client.request(method, tail, **options)
            assert answer.status_code == expected, (method, tail, answer.text)
            assert answer.headers["content-type"] == "application/json"
            transcript.append((method, tail, answer.status_code, answer.json()))
            return answer.json()

        def post(tail, **body):
            return send("POST", tail, json={"designer_id": "alice", **body})

        assert post("nodes", node_id="A", label="A")["version"] == 1
        assert post("nodes", node_id="B", label="B")["version"] == 2
        assert post("undo")["current_version"] == 1
        assert post("undo")["current_version"] == 0
        redone = post("redo")
        assert (redone["current_version"], redone["status"]) == (1, "ok")
        added = post("nodes", node_id="C", label="C")
        assert (added["version"], added["can_undo"], added["can_redo"]) == (3, True, False)
        history = send("GET", "history")
        assert [(r["start_version"], r["end_version"]) for r in history["dropped_ranges"]] == [(2, 2)]
        assert post("edges", edge_id="e1", src="A", dst="C")["edge_id"] == "e1"
        deleted = send("DELETE", "nodes/A", json={"designer_id": "alice"})
        assert (deleted["node_id"], deleted["deleted"], deleted["version"]) == ("A", True, 5)
        graph = send("GET", "graph")
        assert [node["id"] for node in graph["nodes"]] == ["C"] and graph["edges"] == []
        history = send("GET", "history")
        assert (history["current_version"], history["allocated_max_version"]) == (5, 5)
        assert [entry["version"] for entry in history["versions"]] == [0, 1, 3, 4, 5]

        refused = send("POST", "nodes", 403, json={"designer_id": "bob", "label": "X"})
        assert refused["code"] == "MARNIVOLE_DESIGNER_SUBJECT_MISMATCH"
        assert send("DELETE", "nodes/C", 422)["code"] == "MARNIVOLE_INVALID_REQUEST"
        missing = send("DELETE", "edges/e9", 404, json={"designer_id": "alice"})
        assert missing["code"] == "MARNIVOLE_DESIGN_ENTITY_NOT_FOUND"
        reader = bearer(caps=["workflow.design.inspect"])
        assert send("POST", "nodes", 403, content=b"not json", headers=reader) == {
            "code": "MARNIVOLE_CAPABILITY_FORBIDDEN",
            "message": "Workflow design action requires workflow.design.write capability"}
        assert send("GET", "graph", headers=reader)["current_version"] == 5

        for i in range(50):
            post("nodes", node_id=f"n{i}", label="n")
        assert send("GET", "history")["current_version"] == 55
    return transcript


UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def masked(value, key=""):
    """The answer with sequence numbers, times and generated ids masked."""
    if isinstance(value, dict):
        return {k: masked(v, k) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [masked(v, key) for v in value]
    if "seq" in key or key.endswith("_ms") or key.endswith("_at"):
        return "<masked>"
    if isinstance(value, str):
        return UUID.sub("<uuid>", value)
    return value


def test_design_scenario_on_sqlite(tmp_path):
    path = tmp_path / "store.db"
    with sqlite_server(path) as server:
        scenario(server.url)
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT version FROM workflow_design_snapshots WHERE workflow_id = 'wf1'").fetchall()
        assert rows == [(50,)]
        deltas = db.execute("SELECT count(*) FROM workflow_design_version_deltas WHERE workflow_id = 'wf1'")
        assert deltas.fetchone() == (55,)
    projection = SqliteBridge(path).call("get_named_projection", namespace="workflow_design", key="wf1")
    assert projection["materialization_status"] == "native_event_only"
    assert projection["payload"]["current_version"] == 55


def add_at_once(url, workflow_id, clients=8):
    """`clients` clients, each with a connection of its own, add one node to
    one design at the same moment; answers their versions, sorted."""
    barrier = threading.Barrier(clients)
    versions = []

    def add(i):
        with httpx.Client(base_url=url, headers=bearer()) as client:
            barrier.wait()
            answer = client.post(f"/api/workflow/design/{workflow_id}/nodes",
                                 json={"designer_id": "alice", "node_id": f"c{i}", "label": "c"})
            versions.append(answer.json()["version"] if answer.status_code == 200 else answer.text)

    threads = [threading.Thread(target=add, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sorted(versions, key=str)


def test_design_scenario_on_postgres_answers_as_on_sqlite(tmp_path, pg_dsn, pg_schema):
    with sqlite_server(tmp_path / "store.db") as server:
        expected = scenario(server.url)
        assert add_at_once(server.url, "par") == list(range(1, 9))
    with postgres_server(pg_dsn, pg_schema) as server:
        answers = scenario(server.url)
        assert add_at_once(server.url, "par") == list(range(1, 9))
        with httpx.Client(base_url=server.url, headers=bearer()) as client:
            history = client.get("/api/workflow/design/par/history").json()
            assert history["current_version"] == 8
            assert [entry["version"] for entry in history["versions"]] == list(range(0, 9))
    assert len(answers) == len(expected)
    for got, want in zip(answers, expected):
        assert masked(got) == masked(want)
    with psycopg.connect(pg_dsn) as conn:
        rows = conn.execute(f'SELECT version FROM "{pg_schema}".workflow_design_snapshots').fetchall()
        assert rows == [(50,)]
        commits = conn.execute(f"SELECT count(*) FROM \"{pg_schema}\".entity_events WHERE namespace = 'wf_design:par' "
                               "AND op = 'MUTATION_COMMITTED'").fetchone()
        assert commits == (8,)


DESCRIPTOR = {
    "schema_version": "workflow-designer-capabilities/v1",
    "projection_schema": "workflow_design_v1",
    "design_features": {"undo_redo": True, "delta_history": True, "snapshot_restore": True,
                        "dry_run_validation": False},
    "custom_ops": {"allow_unregistered_ops_in_design": True, "allow_execution_of_unregistered_ops": False,
                   "binding_statuses": ["resolved", "unresolved", "sandboxed", "plugin"]},
    "node_types": [{
        "type": "workflow_node", "display_name": "Workflow Node",
        "metadata_schema": {"type": "object", "properties": {
            "wf_op": {"type": ["string", "null"]}, "wf_start": {"type": "boolean"},
            "wf_terminal": {"type": "boolean"}, "wf_fanout": {"type": "boolean"}, "wf_join": {"type": "boolean"}}},
        "flags": {"supports_start": True, "supports_terminal": True, "supports_fanout": True, "supports_join": True},
    }],
    "edge_types": [{
        "type": "workflow_edge", "display_name": "Workflow Edge",
        "metadata_schema": {"type": "object", "properties": {
            "wf_predicate": {"type": ["string", "null"]}, "wf_priority": {"type": "integer"},
            "wf_is_default": {"type": "boolean"}, "wf_multiplicity": {"enum": ["one", "many"]}}},
        "flags": {"supports_predicate": True, "supports_priority": True, "supports_default": True,
                  "supports_multiplicity": True},
    }],
    "runtime": {"resolver_found": True, "builtin_ops": ["llm_call", "start"], "nested_ops": [], "sandboxed_ops": [],
                "sandbox": {"supports_sandboxed_ops": False, "runtime_configured": False}, "state_schema": {}},
}


def test_validation_and_descriptor_on_postgres(pg_dsn, pg_schema):
    with postgres_server(pg_dsn, pg_schema) as server, httpx.Client(base_url=server.url) as client:
        checked = client.post("/api/document.validate_graph", headers=bearer(caps=[]),
                              json={"doc_id": "doc-1", "nodes": [{"id": "node-a"}]})
        assert checked.status_code == 200
        assert checked.json() == {"ok": False, "edge_errors": {}, "node_errors": {
            "node-a": '[{"type":"value_error","msg":"label must be a string"}]'}}
        unread = client.post("/api/document.validate_graph", content=b'{"doc_id":"d"}', headers=bearer())
        assert (unread.status_code, unread.json()) == (422, {
            "code": "MARNIVOLE_INVALID_REQUEST", "message": "missing field `nodes` at line 1 column 14"})

        descriptor = client.get("/designer/capabilities",
                                headers=bearer(caps="Workflow.Design.Inspect, x", ns="workflow"))
        assert descriptor.status_code == 200
        assert descriptor.headers["content-type"] == "application/json"
        assert descriptor.content == json.dumps(DESCRIPTOR, separators=(",", ":")).encode()
        refused = client.get("/designer/capabilities", headers=bearer(caps="workflow.design.inspect"))
        assert (refused.status_code, refused.json()) == (403, {
            "code": "MARNIVOLE_CAPABILITY_FORBIDDEN",
            "message": "Inspecting workflow design requires workflow.design.inspect capability"})
