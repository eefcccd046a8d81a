"""The run routes over HTTP on both database backends: run and event views,
poll paging, the event stream and its Last-Event-ID reconnect, cancel,
suspend -> resume contract -> resume -> a second resume, the inspection
tails, and the answers on a missing run. Runs are made through the store
protocol (store_sqlite_json / store_postgres_json), as a worker would leave
them; both backends must answer alike."""

import json
import re

import httpx
import pytest

from support.api_server import Server
from support.backend_store import backend_store, postgres_backend, sqlite_backend, transition

NOT_FOUND = {"code": "MARNIVOLE_RUN_NOT_FOUND", "message": "Unknown run_id: missing"}


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    """(an HTTP client of a server on the backend, the store behind it)."""
    settings, store = backend_store(request, tmp_path)
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        yield client, store


def create_run(store, run_id):
    assert store.call("create_server_run", run_id=run_id, conversation_id="c1", workflow_id="w1",
                      user_turn_node_id="turn") is None


def start(store, run_id):
    return store.call("apply_recorded_runtime_transition", transition=transition(
        run_id, "start", f"t-start-{run_id}", 0, 0, user_turn_node_id="turn",
        initial_state={"question": "hi", "_rt_node_ops": {"plan": "ask"}},
        frontier={"pending": [["plan", 0, "tok-1", None]]}))


def suspend(store, run_id, after):
    return store.call("apply_recorded_runtime_transition", transition=transition(
        run_id, "suspend", f"t-suspend-{run_id}", after["event_seq"], 1, node_id="plan", token_id="tok-1",
        wait_reason="approval", frontier={"suspended": [["plan", 0, "tok-1", None]]}))


def test_missing_run_answers(backend):
    client, store = backend
    create_run(store, "other")
    # Every run operation of the route table; the run lookup comes first.
    for method, path in [("GET", "/api/runs/missing"), ("GET", "/api/workflow/runs/missing"),
                         ("GET", "/api/runs/missing/events"), ("GET", "/api/runs/missing/events/poll"),
                         ("POST", "/api/runs/missing/cancel"), ("POST", "/api/workflow/runs/missing/resume"),
                         ("GET", "/api/runs/missing/resume-contract"), ("GET", "/api/runs/missing/steps"),
                         ("GET", "/api/workflow/runs/missing/checkpoints/x"), ("GET", "/api/runs/missing/replay"),
                         ("GET", "/api/runs/missing/evidence"), ("GET", "/api/workflow/runs/missing/lineage")]:
        answer = client.request(method, path, content=b"{}")
        assert (answer.status_code, answer.json()) == (404, NOT_FOUND), (method, path)
    # The two operations of the contract that no run route serves: 501 on a
    # run that exists.
    for path in ["/api/runs/other/evidence", "/api/workflow/runs/other/lineage"]:
        answer = client.get(path)
        assert answer.status_code == 501, path
        assert answer.json()["code"] == "MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER"
    # Methods and paths outside the route table are the frame's to refuse;
    # the dispatcher's own answers to them are checked in the C++ tests.
    assert client.delete("/api/runs/missing").status_code == 405


def test_views_poll_and_stream(backend):
    client, store = backend
    create_run(store, "r1")
    view = client.get("/api/runs/r1")
    assert view.status_code == 200
    assert list(view.json()) == ["run_id", "conversation_id", "workflow_id", "user_id", "user_turn_node_id",
                                 "assistant_turn_node_id", "status", "cancel_requested", "result", "error",
                                 "created_at_ms", "updated_at_ms", "started_at_ms", "finished_at_ms", "terminal"]
    assert view.json()["status"] == "queued" and view.json()["terminal"] is False
    assert client.get("/api/workflow/runs/r1?verbose=1").json() == view.json()
    assert client.get("/api/runs/r1/events").content == b""

    events = [store.call("append_server_run_event", run_id="r1", event_type="run.step",
                         payload_json=json.dumps({"i": i, "text": "é\u2028"})) for i in range(5)]
    seqs = [event["seq"] for event in events]

    def page(query=""):
        answer = client.get("/api/runs/r1/events/poll" + query)
        assert answer.status_code == 200
        body = answer.json()
        assert body["run_id"] == "r1"
        return [event["seq"] for event in body["events"]]

    assert page() == seqs
    assert page("?limit=2") == seqs[:2]
    assert page(f"?limit=2&after_seq={seqs[1]}") == seqs[2:4]
    assert page("?limit=0") == seqs[:1]
    assert page("?limit=x&after_seq=x") == seqs
    first = client.get("/api/runs/r1/events/poll?limit=1").json()["events"][0]
    assert first == {"seq": seqs[0], "run_id": "r1", "event_type": "run.step", "payload": {"i": 0, "text": "é\u2028"},
                     "created_at_ms": first["created_at_ms"]}

    stream = client.get("/api/runs/r1/events")
    assert stream.status_code == 200
    assert stream.headers["content-type"] == "text/event-stream; charset=utf-8"
    frames = stream.content.decode().split("\n\n")
    assert frames[-1] == "" and len(frames) == 6
    created = {event["seq"]: event["created_at_ms"] for event in client.get("/api/runs/r1/events/poll").json()["events"]}
    for seq, frame in zip(seqs, frames):
        lines = frame.split("\n")
        assert lines[:2] == [f"id: {seq}", "event: run.step"]
        data = json.loads(lines[2].removeprefix("data: "))
        assert list(data) == ["run_id", "event_type", "created_at_ms", "i", "text"]
        assert data["created_at_ms"] == created[seq]
    # A reconnecting client names the last id it received; the frame resumes
    # after it.
    again = client.get("/api/runs/r1/events", headers={"Last-Event-ID": str(seqs[2])})
    assert again.content.decode() == "\n\n".join(frames[3:])
    # An explicit after_seq wins over the header.
    explicit = client.get(f"/api/runs/r1/events?after_seq={seqs[3]}", headers={"Last-Event-ID": str(seqs[0])})
    assert explicit.content.decode() == "\n\n".join(frames[4:])


def test_cancel_running_and_finished(backend):
    client, store = backend
    create_run(store, "r1")
    start(store, "r1")
    cancelled = client.post("/api/runs/r1/cancel")
    assert cancelled.status_code == 202
    assert (cancelled.json()["status"], cancelled.json()["cancel_requested"], cancelled.json()["terminal"]) == (
        "cancelled", True, True)
    assert client.get("/api/runs/r1").json() == cancelled.json()

    create_run(store, "r2")
    store.call("update_server_run", run_id="r2", status="succeeded")
    finished = client.post("/api/workflow/runs/r2/cancel", content=b"ignored")
    assert finished.status_code == 202
    assert (finished.json()["status"], finished.json()["cancel_requested"]) == ("succeeded", True)


def test_suspend_contract_resume_and_a_second_resume(backend):
    client, store = backend
    create_run(store, "r1")
    no_state = client.get("/api/runs/r1/resume-contract")
    assert (no_state.status_code, no_state.json()) == (
        404, {"code": "MARNIVOLE_RUNTIME_STATE_NOT_FOUND", "message": "No recorded runtime state for r1"})
    started = start(store, "r1")
    running = client.get("/api/runs/r1/resume-contract")
    assert (running.status_code, running.json()) == (
        409, {"code": "MARNIVOLE_RUNTIME_NOT_SUSPENDED", "message": "run has no suspended token"})
    suspend(store, "r1", started)
    contract = client.get("/api/workflow/runs/r1/resume-contract")
    assert contract.status_code == 200
    assert contract.text == ('{"run_id":"r1","status":"suspended","wait_reason":"approval","resume_payload":null,'
                             '"suspended":[["plan",0,"tok-1",null]],"last_step_seq":1,"runtime_routes":[],'
                             '"node_ops":{"plan":"ask"}}')

    refused = client.post("/api/runs/r1/resume", json={"suspended_node_id": "plan", "user_id": "u"})
    assert refused.status_code == 422
    assert refused.json()["message"].startswith("unknown field `user_id`, expected one of `suspended_node_id`")
    body = {"suspended_node_id": "plan", "suspended_token_id": "tok-1", "workflow_id": "w1", "conversation_id": "c1"}
    resumed = client.post("/api/runs/r1/resume", json=body)
    assert resumed.status_code == 200, resumed.text
    result = resumed.json()
    assert result["transition_id"].startswith("resume-r1-tok-1-")
    assert result["state"]["resume_payload"] is None
    assert result["event_seq"] == client.get("/api/runs/r1/events/poll").json()["events"][-1]["seq"]
    second = client.post("/api/runs/r1/resume", json=body)
    assert second.status_code == 409 and second.json()["code"] == "MARNIVOLE_RUNTIME_RESUME_CONFLICT"

    steps = client.get("/api/runs/r1/steps").json()
    # The start is recorded at step -1: in no list.
    assert [(row["node_id"], row["op"], row["status"]) for row in steps["steps"]] == [
        ("wf_step|r1|1", "plan", "success"), ("wf_step|r1|2", "plan", "success")]
    checkpoints = client.get("/api/runs/r1/checkpoints").json()["checkpoints"]
    assert [(row["node_id"], row["status"]) for row in checkpoints] == [
        ("wf_ckpt|r1|1", "suspended"), ("wf_ckpt|r1|2", "running")]
    one = client.get("/api/runs/r1/checkpoints/+1")
    assert one.status_code == 200 and one.json()["step_seq"] == 1
    assert one.json()["state"]["wait_reason"] == "approval"
    assert client.get("/api/runs/r1/replay?target_step_seq=1").json()["state"] == one.json()["state"]
    assert client.get("/api/runs/r1/checkpoints/7a").json() == {
        "code": "MARNIVOLE_INVALID_REQUEST", "message": "step_seq must be an integer"}
    assert client.get("/api/runs/r1/replay").status_code == 422
    assert client.get("/api/runs/r1/checkpoints/9").json() == {
        "code": "MARNIVOLE_CHECKPOINT_NOT_FOUND", "message": "No checkpoint for r1 at step 9"}


def test_both_backends_answer_alike(pg_dsn, pg_schema, tmp_path):
    """One scenario on each backend; the answers equal once the clock's and
    the sequence's values are taken out."""

    def scenario(client, store):
        create_run(store, "r1")
        suspend(store, "r1", start(store, "r1"))
        store.call("append_server_run_event", run_id="r1", event_type="run.note", payload_json='{"event_type":7,"k":1}')
        answers = []
        for method, path in [("GET", "/api/runs/r1/events/poll"), ("GET", "/api/runs/r1/steps"),
                             ("GET", "/api/runs/r1/checkpoints"), ("GET", "/api/runs/r1/resume-contract"),
                             ("GET", "/api/runs/r1/checkpoints/1"), ("GET", "/api/runs/nope"),
                             ("POST", "/api/runs/r1/cancel"), ("GET", "/api/runs/r1/events")]:
            answer = client.request(method, path)
            answers.append((answer.status_code, answer.headers["content-type"], answer.text))
        return answers

    def normalized(answers):
        return [(status, kind, re.sub(r"\d{6,}", "N", re.sub(r'"(seq|event_seq|created_at_ms|updated_at_ms|'
                                                                  r'started_at_ms|finished_at_ms)":\d+', r'"\1":0', text)))
                for status, kind, text in answers]

    settings, store = sqlite_backend(tmp_path)
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        on_sqlite = scenario(client, store)
    settings, store = postgres_backend(pg_dsn, pg_schema)
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        on_postgres = scenario(client, store)
    assert normalized(on_sqlite) == normalized(on_postgres)
