"""The run operations of the syscall surface over HTTP on both database
backends: spawn (and a spawn into a full queue), terminate, checkpoint and a
resume of a really suspended run, each wrapped and audited. Runs are made
through the store protocol, as a worker would leave them."""


import httpx
import pytest

from support.api_server import Server
from support.backend_store import backend_store, transition

ROLES = {"x-marnivole-roles": "rw"}  # the anonymous principal: role rw, namespace "workflow"


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    """(the settings of a server on the backend, the store behind it)."""
    return backend_store(request, tmp_path)


def syscall(client, op, args, version=None):
    body = {"args": args} if version is None else {"version": version, "args": args}
    return client.post(f"/api/syscall/v1/{op}", headers=ROLES, json=body)


def audit(client):
    events = client.get("/api/syscall/v1/audit", headers=ROLES).json()["events"]
    return [(event["op"], event["status"]) for event in events]


def suspended_run(store, run_id):
    assert store.call("create_server_run", run_id=run_id, conversation_id="c1", workflow_id="w1",
                      user_turn_node_id="turn") is None
    started = store.call("apply_recorded_runtime_transition", transition=transition(
        run_id, "start", f"t-start-{run_id}", 0, 0, user_turn_node_id="turn",
        initial_state={"question": "hi", "_rt_node_ops": {"plan": "ask"}},
        frontier={"pending": [["plan", 0, "tok-1", None]]}))
    store.call("apply_recorded_runtime_transition", transition=transition(
        run_id, "suspend", f"t-suspend-{run_id}", started["event_seq"], 1, node_id="plan", token_id="tok-1",
        wait_reason="approval", frontier={"suspended": [["plan", 0, "tok-1", None]]}))


def test_spawn_and_a_full_queue(backend):
    settings, store = backend
    with Server(MARNIVOLE_RUNTIME_MAX_QUEUE="1", **settings) as server, httpx.Client(base_url=server.url) as client:
        spawned = syscall(client, "spawn_process", {"workflow_id": "wf", "conversation_id": "c1", "run_id": "a"},
                          version=" v2 ")
        assert spawned.status_code == 200, spawned.text
        body = spawned.json()
        assert list(body) == ["version", "op", "status", "result"]
        assert (body["version"], body["op"], body["status"]) == ("v2", "spawn_process", "ok")
        assert (body["result"]["run_id"], body["result"]["admission"]) == ("a", "accepted")

        full = syscall(client, "spawn_process", {"workflow_id": "wf", "conversation_id": "c1", "run_id": "b"})
        assert full.status_code == 429  # unchanged, no envelope
        assert full.json() == {"admission": "deferred", "reason": "queue_full", "max_queue": 1}
        refused = syscall(client, "spawn_process", {"workflow_id": "wf", "conversation_id": "c1", "extra": 1})
        assert refused.status_code == 422
        assert audit(client) == [("spawn_process", "ok"), ("spawn_process", "error"), ("spawn_process", "error")]
    assert [run["run_id"] for run in store.call("list_server_runs")] == ["a"]


def test_a_spawn_postgres_cannot_hold_names_the_field_within_args(backend, request):
    """A spawned run's text that the PostgreSQL store cannot hold is refused
    at the submission's door, naming the field where the request holds it
    (SQLite admits both)."""
    settings, _ = backend
    postgres = request.node.callspec.params["backend"] == "postgres"
    long_id = "r" * 3000
    cases = [({"run_id": long_id}, "args.run_id is too long for the PostgreSQL store (3000 bytes, at most 1024)"),
             ({"run_id": "n", "initial_state": {"x": "a\u0000"}},
              "args.initial_state.x must not contain U+0000 (a PostgreSQL text cannot hold it)")]
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        for fields, refusal in cases:
            answer = syscall(client, "spawn_process", {"workflow_id": "wf", "conversation_id": "c1", **fields})
            if postgres:
                assert (answer.status_code, answer.json()) == (
                    422, {"code": "MARNIVOLE_INVALID_REQUEST", "message": refusal}), answer.text
            else:
                assert answer.status_code == 200, answer.text


def test_resume_checkpoint_and_terminate(backend):
    settings, store = backend
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        suspended_run(store, "r1")  # the server prepared the schema
        checkpoint = syscall(client, "checkpoint", {"run_id": "r1", "step_seq": 1})
        assert checkpoint.status_code == 200, checkpoint.text
        assert checkpoint.json()["result"]["step_seq"] == 1
        assert checkpoint.json()["result"]["state"]["wait_reason"] == "approval"
        # The run is not read first: the checkpoint view's own answer.
        missing = syscall(client, "checkpoint", {"run_id": "missing", "step_seq": -1})
        assert missing.status_code == 404
        assert missing.json()["code"] == "MARNIVOLE_CHECKPOINT_NOT_FOUND"

        # The resume body is args without its run_id.
        resumed = syscall(client, "resume", {"suspended_node_id": "plan", "run_id": "r1",
                                             "suspended_token_id": "tok-1", "workflow_id": "w1",
                                             "conversation_id": "c1"})
        assert resumed.status_code == 200, resumed.text
        assert resumed.json()["result"]["transition_id"].startswith("resume-r1-tok-1-")
        again = syscall(client, "resume", {"suspended_node_id": "plan", "run_id": "r1", "suspended_token_id": "tok-1",
                                           "workflow_id": "w1", "conversation_id": "c1"})
        assert again.status_code == 409
        assert again.json()["code"] == "MARNIVOLE_RUNTIME_RESUME_CONFLICT"
        unknown = syscall(client, "resume", {"run_id": "r1", "user_id": "u"})
        assert unknown.status_code == 422

        terminated = syscall(client, "terminate_process", {"run_id": "r1"})
        assert terminated.status_code == 200, terminated.text
        run = terminated.json()["result"]
        # The resumed run was running: the cancel ends it.
        assert (run["run_id"], run["status"], run["terminal"]) == ("r1", "cancelled", True)
        gone = syscall(client, "terminate_process", {"run_id": "missing"})
        assert (gone.status_code, gone.json()) == (
            404, {"code": "MARNIVOLE_RUN_NOT_FOUND", "message": "Unknown run_id: missing"})
        assert audit(client) == [("checkpoint", "ok"), ("checkpoint", "error"), ("resume", "ok"), ("resume", "error"),
                                 ("resume", "error"), ("terminate_process", "ok"), ("terminate_process", "error")]
        assert client.get("/api/runs/r1", headers=ROLES).json()["status"] == run["status"]
