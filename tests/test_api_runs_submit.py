"""Run submission, POST /api/workflow/runs, over HTTP on both database
backends: the strict body, the derived values, the admission records read
back through the store protocols, the queue bound, resubmissions, the
authoritative design graph, store failures, and concurrent admissions from
two server processes."""

import json
import re
import sqlite3
import threading
from concurrent.futures import ThreadPoolExecutor

import httpx
import psycopg
import pytest

from support.api_server import Server
from support.backend_store import backend_store

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
ACCEPTED_KEYS = ["run_id", "conversation_id", "workflow_id", "turn_node_id", "status", "priority_class", "token_budget",
                 "time_budget_ms", "admission", "lane_message_id"]
IDEMPOTENT_KEYS = ["run_id", "conversation_id", "workflow_id", "turn_node_id", "status", "priority_class",
                   "token_budget", "time_budget_ms", "admission", "idempotent", "lane_message_id"]
PAYLOAD_KEYS = ["contract_version", "kind", "run_id", "workflow_id", "conversation_id", "turn_node_id", "user_id",
                "initial_state", "priority_class", "token_budget", "time_budget_ms", "runtime_kind", "worker_protocol",
                "join_node_ids", "start_join_mask", "start_node_id", "op", "runtime_routes", "expected_event_seq"]
MINIMAL = {"workflow_id": "wf", "conversation_id": "c1"}


class Backend:
    """One database behind the servers of a test, and the store protocol
    that reads it back."""

    def __init__(self, name, settings, call, sql):
        self.name = name
        self.settings = settings
        self.call = call  # (kind, **fields) -> parsed answer
        self.sql = sql  # runs one statement on the database

    def server(self, **settings):
        return Server(**self.settings, **settings)

    def message(self, message_id):
        return self.call("get_projected_lane_message", message_id=message_id)

    def runtime_messages(self, **conditions):
        return self.call("list_projected_lane_messages", namespace="workflow", inbox_id="workflow-runtime",
                         **conditions)

    def project(self, message_id, status, inbox_id="workflow-runtime", namespace="workflow", **fields):
        self.call("project_lane_message", message_id=message_id, namespace=namespace, inbox_id=inbox_id,
                  conversation_id="c0", recipient_id="python-worker", sender_id="native-scheduler",
                  msg_type="workflow.step.execute", status=status, created_at=1, available_at=1, **fields)


@pytest.fixture(params=["sqlite", "pg"])
def backend(request, tmp_path):
    settings, store = backend_store(request, tmp_path)
    if request.param == "sqlite":
        def sql(statement):
            with sqlite3.connect(store.path) as conn:
                conn.execute(statement)
    else:
        def sql(statement):
            with psycopg.connect(store.dsn, autocommit=True) as conn:
                conn.execute(f'SET search_path TO "{store.schema}"')
                conn.execute(statement)

    yield Backend(request.param, settings, store.call, sql)


def submit(client, body):
    answer = client.post("/api/workflow/runs", content=body if isinstance(body, (str, bytes)) else json.dumps(body))
    return answer.status_code, answer.json()


def stored_payload(backend, message_id):
    """The admission payload as stored: its keys in order and its value."""
    text = backend.message(message_id)["payload_json"]
    pairs = json.loads(text, object_pairs_hook=lambda items: items)
    assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)  # compact
    return [key for key, _ in pairs], json.loads(text)


def test_a_minimal_submission_and_its_records(backend):
    with backend.server() as server, httpx.Client(base_url=server.url) as client:
        status, body = submit(client, MINIMAL)
    assert status == 202
    assert list(body) == ACCEPTED_KEYS
    run_id = body["run_id"]
    assert re.fullmatch(UUID4, run_id)
    assert re.fullmatch("lane\\|" + UUID4, body["lane_message_id"])
    assert body == {"run_id": run_id, "conversation_id": "c1", "workflow_id": "wf", "turn_node_id": f"wf_turn|{run_id}",
                    "status": "queued", "priority_class": "foreground", "token_budget": None, "time_budget_ms": None,
                    "admission": "accepted", "lane_message_id": body["lane_message_id"]}

    run = backend.call("get_server_run", run_id=run_id)
    assert (run["status"], run["user_id"], run["user_turn_node_id"], run["cancel_requested"]) == (
        "queued", None, f"wf_turn|{run_id}", False)
    [event] = backend.call("list_server_run_events", run_id=run_id)
    assert (event["event_type"], event["payload"]) == ("run.created", {
        "run_id": run_id, "run_kind": "workflow_runtime", "conversation_id": "c1", "workflow_id": "wf",
        "status": "queued", "turn_node_id": f"wf_turn|{run_id}"})
    message = backend.message(body["lane_message_id"])
    assert {key: message[key] for key in ("namespace", "purpose", "inbox_id", "conversation_id", "recipient_id",
                                          "sender_id", "msg_type", "status", "run_id", "step_id", "correlation_id",
                                          "error_json", "claimed_by")} == {
        "namespace": "workflow", "purpose": "system", "inbox_id": "workflow-runtime", "conversation_id": "c1",
        "recipient_id": "python-worker", "sender_id": "native-scheduler", "msg_type": "workflow.run.execute",
        "status": "pending", "run_id": run_id, "step_id": "start", "correlation_id": run_id, "error_json": None,
        "claimed_by": None}
    assert message["created_at"] == message["available_at"] > 1_700_000_000
    keys, payload = stored_payload(backend, body["lane_message_id"])
    assert keys == PAYLOAD_KEYS
    assert payload == {
        "contract_version": 1, "kind": "workflow.run.execute", "run_id": run_id, "workflow_id": "wf",
        "conversation_id": "c1", "turn_node_id": f"wf_turn|{run_id}", "user_id": None,
        "initial_state": {"_rt_worker_protocol": "sync-v1"}, "priority_class": "foreground", "token_budget": None,
        "time_budget_ms": None, "runtime_kind": "sync", "worker_protocol": "sync-v1", "join_node_ids": [],
        "start_join_mask": 0, "start_node_id": "start", "op": "noop", "runtime_routes": [],
        "expected_event_seq": event["seq"]}


REFUSED_BODIES = [
    (b"", "EOF while parsing a value at line 1 column 0"),
    ("[]", "invalid length 1, expected struct RuntimeSubmitRun with 15 elements at line 1 column 2"),
    ('"wf"', 'invalid type: string "wf", expected struct RuntimeSubmitRun at line 1 column 4'),
    ('{"workflow_id":"wf"}', "missing field `conversation_id` at line 1 column 20"),
    ('{"workflow_id":"wf","conversation_id":"c","priority":1}',
     "unknown field `priority`, expected one of `run_id`, `workflow_id`, `conversation_id`, `turn_node_id`, "
     "`user_id`, `initial_state`, `priority_class`, `token_budget`, `time_budget_ms`, `runtime_kind`, "
     "`join_node_ids`, `start_join_mask`, `runtime_routes`, `start_node_id`, `node_ops` at line 1 column 52"),
    ('{"workflow_id":"wf","conversation_id":"c","priority_class":null}',
     "invalid type: null, expected a string at line 1 column 63"),
    ('{"workflow_id":"wf","conversation_id":"c","token_budget":1.5}',
     "invalid type: floating point `1.5`, expected i64 at line 1 column 60"),
    (b'{"workflow_id":"\xff","conversation_id":"c"}', "invalid unicode code point at line 1 column 18"),
    ('{"workflow_id":"w","conversation_id":"c","initial_state":' + '{"a":' * 130 + "1" + "}" * 131,
     "recursion limit exceeded at line 1 column 688"),
    ({"workflow_id": "   ", "conversation_id": "c"}, "workflow_id and conversation_id are required"),
    ({"workflow_id": "wf", "conversation_id": "\u3000"}, "workflow_id and conversation_id are required"),
]


def test_refused_bodies_leave_nothing(backend):
    with backend.server() as server, httpx.Client(base_url=server.url) as client:
        for body, message in REFUSED_BODIES:
            assert submit(client, body) == (422, {"code": "MARNIVOLE_INVALID_REQUEST", "message": message}), body
    assert backend.call("list_server_runs") == []
    assert backend.runtime_messages() == []


def test_derived_values(backend):
    with backend.server() as server, httpx.Client(base_url=server.url) as client:
        def admitted(**fields):
            status, body = submit(client, {**MINIMAL, **fields})
            assert status == 202, body
            return body, stored_payload(backend, body["lane_message_id"])[1]

        body, payload = admitted(workflow_id="  wf\t", conversation_id="\u00a0c1 ", run_id=" r-trim ",
                                 turn_node_id=" t ", user_id=" u ")
        assert (body["workflow_id"], body["conversation_id"], body["run_id"], body["turn_node_id"]) == (
            "wf", "c1", "r-trim", "t")
        assert (payload["workflow_id"], payload["user_id"]) == ("wf", " u ")
        run = backend.call("get_server_run", run_id="r-trim")
        assert (run["workflow_id"], run["conversation_id"], run["user_id"]) == ("wf", "c1", " u ")
        body, payload = admitted(workflow_id="w\u00e9\u4e2d", conversation_id="\U0001f600")
        assert (body["workflow_id"], payload["conversation_id"]) == ("w\u00e9\u4e2d", "\U0001f600")
        for blank in ("", " \n"):
            assert re.fullmatch(UUID4, admitted(run_id=blank)[0]["run_id"])

        for kind, protocol in [("async", "async-v2"), ("Async", "sync-v1"), (" async", "sync-v1"),
                               ("", "sync-v1"), ("batch-ish", "sync-v1")]:
            _, payload = admitted(runtime_kind=kind)
            assert (payload["runtime_kind"], payload["worker_protocol"]) == (kind or "sync", protocol)
            assert payload["initial_state"] == {"_rt_worker_protocol": protocol}

        body, payload = admitted(priority_class="")
        assert body["priority_class"] == payload["priority_class"] == "foreground"

        body, payload = admitted(token_budget=500, time_budget_ms=-2,
                                 initial_state={"_rt_worker_protocol": "x", "q": {"deep": [1, 2.5]}})
        assert (body["token_budget"], body["time_budget_ms"]) == (500, -2)
        assert (payload["token_budget"], payload["time_budget_ms"]) == (500, -2)
        assert list(payload["initial_state"].items()) == [
            ("_rt_worker_protocol", "sync-v1"), ("q", {"deep": [1, 2.5]}), ("token_budget", 500),
            ("time_budget_ms", -2)]

        # A frozen graph of the body's own, without a design.
        route = {"edge_id": "e", "source_node_id": "s", "target_node_id": "t", "aliases": ["t"], "join_mask": 0,
                 "predicate": None, "multiplicity": "one", "is_default": False, "priority": 100,
                 "source_fanout": False}
        _, payload = admitted(start_node_id=" s ", node_ops={"t": "work", "s": "go"}, runtime_routes=[route],
                              join_node_ids=["j"], start_join_mask=1)
        assert (payload["start_node_id"], payload["op"], payload["join_node_ids"], payload["start_join_mask"],
                payload["runtime_routes"]) == ("s", "go", ["j"], 1, [route])
        assert list(payload["initial_state"].items()) == [
            ("_rt_routes", [route]), ("_rt_node_ops", {"s": "go", "t": "work"}), ("_rt_worker_protocol", "sync-v1")]
        assert list(payload["initial_state"]["_rt_node_ops"]) == ["s", "t"]


def test_the_queue_bound(backend):
    # What counts: pending and claimed messages of the runtime lane, of any
    # type; nothing else.
    backend.project("pending", "pending")
    backend.project("claimed", "claimed")
    for status in ("completed", "failed", "cancelled", "dead_letter"):
        backend.project(status, status)
    backend.project("other-inbox", "pending", inbox_id="elsewhere")
    backend.project("other-namespace", "pending", namespace="default")
    with backend.server(MARNIVOLE_RUNTIME_MAX_QUEUE="2") as server, httpx.Client(base_url=server.url) as client:
        for priority, word in [("batch", "rejected"), ("background", "rejected"), ("foreground", "deferred"),
                               ("", "deferred"), ("Batch", "deferred"), ("interactive", "deferred")]:
            status, body = submit(client, {**MINIMAL, "run_id": "r-full", "priority_class": priority})
            assert (status, body) == (429, {"admission": word, "reason": "queue_full", "max_queue": 2})
            assert list(body) == ["admission", "reason", "max_queue"]
        assert backend.call("list_server_runs") == []

        backend.call("update_projected_lane_message_status", message_id="claimed", status="completed")
        status, first = submit(client, {**MINIMAL, "run_id": "r-full"})
        assert status == 202 and "idempotent" not in first
        # Full again; a resubmission of the admitted run is still answered.
        assert submit(client, MINIMAL)[0] == 429
        status, again = submit(client, {**MINIMAL, "run_id": "r-full"})
        assert (status, again["idempotent"], again["lane_message_id"]) == (202, True, first["lane_message_id"])
    assert [run["run_id"] for run in backend.call("list_server_runs")] == ["r-full"]


def test_resubmissions(backend):
    body = {**MINIMAL, "run_id": "r1", "turn_node_id": "turn", "user_id": "u", "token_budget": 7,
            "initial_state": {"a": 1, "b": [True, None]}, "priority_class": "interactive"}
    with backend.server() as server, httpx.Client(base_url=server.url) as client:
        status, first = submit(client, body)
        assert status == 202
        [event] = backend.call("list_server_run_events", run_id="r1")

        status, again = submit(client, {**body, "initial_state": {"b": [True, None], "a": 1}})
        assert status == 202 and list(again) == IDEMPOTENT_KEYS
        assert again == {"run_id": "r1", "conversation_id": "c1", "workflow_id": "wf", "turn_node_id": "turn",
                         "status": "queued", "priority_class": "interactive", "token_budget": 7,
                         "time_budget_ms": None, "admission": "accepted", "idempotent": True,
                         "lane_message_id": first["lane_message_id"]}
        assert len(backend.runtime_messages()) == 1
        assert len(backend.call("list_server_run_events", run_id="r1")) == 1

        # After the first claim stamped the payload and the run moved on, the
        # answer carries the run's current status.
        stamped = json.loads(backend.message(first["lane_message_id"])["payload_json"])
        stamped.update(expected_event_seq=event["seq"] + 5, runtime_started=True)
        backend.sql("UPDATE projected_lane_messages SET payload_json = '{}' WHERE message_id = '{}'".format(
            json.dumps(stamped, separators=(",", ":")), first["lane_message_id"]))
        backend.call("update_server_run", run_id="r1", status="running")
        status, stamped_again = submit(client, body)
        assert (status, stamped_again["status"], stamped_again["idempotent"]) == (202, "running", True)

        conflict = (409, {"code": "MARNIVOLE_RUNTIME_ADMISSION_CONFLICT",
                          "message": 'run_id "r1" already exists with different admission state'})
        for change in [{"initial_state": {"a": 1.0, "b": [True, None]}}, {"initial_state": {"a": 1}},
                       {"priority_class": "batch"}, {"user_id": None}, {"user_id": "v"}, {"token_budget": None},
                       {"runtime_kind": "async"}, {"conversation_id": "c2"}]:
            assert submit(client, {**body, **change}) == conflict, change
        assert submit(client, {key: value for key, value in body.items() if key != "turn_node_id"}) == conflict

        # A run that has no admission message, and an id that needs quoting.
        odd = 'odd"\\i\nd'
        backend.call("create_server_run", run_id=odd, conversation_id="c1", workflow_id="wf", user_turn_node_id="t")
        assert submit(client, {**MINIMAL, "run_id": odd}) == (409, {
            "code": "MARNIVOLE_RUNTIME_ADMISSION_CONFLICT",
            "message": 'run_id "odd\\"\\\\i\\nd" already exists with different admission state'})
    assert len(backend.runtime_messages()) == 1


DESIGN = {
    "nodes": [
        {"id": "wf|start", "label": "Start", "metadata": {"wf_start": True, "wf_op": "begin"}},
        {"id": "wf|a", "metadata": {"op": "work", "wf_fanout": True}},
        {"id": "wf|j", "metadata": {"wf_join": True}},
    ],
    "edges": [
        {"id": "e1", "label": "go", "source_ids": ["wf|start"], "target_ids": ["wf|a"]},
        {"id": "e2", "source_ids": ["wf|a"], "target_ids": ["wf|j"], "metadata": {"wf_priority": 5}},
    ],
}
PLAN_ROUTES = [
    {"edge_id": "e1", "source_node_id": "wf|start", "target_node_id": "wf|a", "aliases": ["a", "go", "wf|a"],
     "join_mask": 1, "predicate": None, "multiplicity": "one", "is_default": False, "priority": 100,
     "source_fanout": False},
    {"edge_id": "e2", "source_node_id": "wf|a", "target_node_id": "wf|j", "aliases": ["j", "wf|j"], "join_mask": 1,
     "predicate": None, "multiplicity": "one", "is_default": False, "priority": 5, "source_fanout": True},
]
PLAN_OPS = {"wf|a": "work", "wf|j": "noop", "wf|start": "begin"}


def put_design(backend, status="ready", current_version=3):
    backend.call("put_workflow_design_snapshot", workflow_id="wf", version=3, seq=30, payload_json=json.dumps(DESIGN),
                 schema_version=1)
    backend.call("replace_named_projection", namespace="workflow_design", key="wf",
                 payload={"current_version": current_version, "snapshot_schema_version": 1},
                 last_authoritative_seq=30, last_materialized_seq=30, projection_schema_version=1,
                 materialization_status=status)


def test_the_authoritative_design_graph(backend):
    put_design(backend)
    frozen = {"start_node_id": "wf|start", "join_node_ids": ["wf|j"], "start_join_mask": 1,
              "runtime_routes": [PLAN_ROUTES[1], {**PLAN_ROUTES[0], "aliases": ["wf|a", "go", "a", "a"]}],
              "node_ops": PLAN_OPS}
    graph_conflict = (409, {"code": "MARNIVOLE_RUNTIME_GRAPH_CONFLICT",
                            "message": "submitted frozen runtime graph differs from authoritative workflow design"})
    with backend.server() as server, httpx.Client(base_url=server.url) as client:
        status, body = submit(client, {**MINIMAL, "run_id": "planned", "start_node_id": " "})
        assert status == 202
        payload = stored_payload(backend, body["lane_message_id"])[1]
        assert (payload["start_node_id"], payload["op"], payload["join_node_ids"], payload["start_join_mask"],
                payload["runtime_routes"]) == ("wf|start", "begin", ["wf|j"], 1, PLAN_ROUTES)
        assert payload["initial_state"] == {"_rt_routes": PLAN_ROUTES, "_rt_node_ops": PLAN_OPS,
                                            "_rt_worker_protocol": "sync-v1"}
        assert backend.message(body["lane_message_id"])["step_id"] == "wf|start"

        # The same graph in another order agrees; a differing one is refused,
        # for an existing run too, and writes nothing.
        assert submit(client, {**MINIMAL, "run_id": "frozen", **frozen})[0] == 202
        for change in [{"join_node_ids": []}, {"start_join_mask": 0}, {"node_ops": {"wf|start": "begin"}},
                       {"runtime_routes": PLAN_ROUTES[:1]}, {"start_node_id": "wf|a"}]:
            assert submit(client, {**MINIMAL, "run_id": "planned", **frozen, **change}) == graph_conflict, change
        assert len(backend.runtime_messages()) == 2

        # A design that is not ready, or not current, is no authority.
        put_design(backend, status="building")
        status, body = submit(client, {**MINIMAL, **frozen, "join_node_ids": []})
        assert status == 202
        assert stored_payload(backend, body["lane_message_id"])[1]["join_node_ids"] == []
        put_design(backend, current_version=2)
        assert submit(client, {**MINIMAL, "start_join_mask": 0, **frozen})[0] == 202


@pytest.mark.parametrize("table, at", [("named_projections", "design"), ("server_runs", "lookup"),
                                       ("server_run_events", "write")])
def test_store_failures_answer_500_and_write_nothing(backend, table, at):
    with backend.server() as server, httpx.Client(base_url=server.url) as client:
        backend.sql(f"DROP TABLE {table}" + (" CASCADE" if backend.name == "pg" else ""))
        status, body = submit(client, {**MINIMAL, "run_id": "r1"})
    assert status == 500 and body["code"] == "MARNIVOLE_STORE_ERROR", body
    prefix = "SQLite operation failed: " if backend.name == "sqlite" else "PostgreSQL operation failed: "
    assert body["message"].startswith(prefix) and table in body["message"], body
    if table != "server_runs":
        assert backend.call("list_server_runs") == []
    assert backend.runtime_messages() == []


REFUSE_MESSAGE_WRITES = {
    "sqlite": ["CREATE TRIGGER refuse_messages BEFORE INSERT ON projected_lane_messages "
               "BEGIN SELECT RAISE(ABORT, 'projected_lane_messages refused'); END"],
    "pg": ["CREATE FUNCTION refuse_messages() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'projected_lane_messages refused'; END$$",
           "CREATE TRIGGER refuse_messages BEFORE INSERT ON projected_lane_messages "
           "FOR EACH ROW EXECUTE FUNCTION refuse_messages()"],
}


def test_a_refused_message_write_answers_500_and_writes_nothing(backend):
    # The message is the admission's last write (on PostgreSQL it goes out
    # with the commit): its failure is the admission's all the same.
    with backend.server() as server, httpx.Client(base_url=server.url) as client:
        for statement in REFUSE_MESSAGE_WRITES[backend.name]:
            backend.sql(statement)
        status, body = submit(client, {**MINIMAL, "run_id": "r1"})
    assert status == 500 and body["code"] == "MARNIVOLE_STORE_ERROR", body
    prefix = "SQLite operation failed: " if backend.name == "sqlite" else "PostgreSQL operation failed: "
    assert body["message"].startswith(prefix) and "projected_lane_messages refused" in body["message"], body
    assert backend.call("list_server_runs") == []
    assert backend.runtime_messages() == []


def concurrently(calls):
    """Runs every call at once (threads released together); their answers."""
    barrier = threading.Barrier(len(calls))

    def run(call):
        barrier.wait()
        return call()

    with ThreadPoolExecutor(len(calls)) as pool:
        return list(pool.map(run, calls))


def test_two_processes_submit_one_new_run_at_once(backend):
    with backend.server() as one, backend.server() as two, \
            httpx.Client(base_url=one.url) as first, httpx.Client(base_url=two.url) as second:
        for attempt in range(4):
            body = {**MINIMAL, "run_id": f"race-{attempt}", "initial_state": {"n": attempt}}
            answers = concurrently([lambda: submit(first, body), lambda: submit(second, body)])
            assert [status for status, _ in answers] == [202, 202], answers
            assert sorted(answer.get("idempotent", False) for _, answer in answers) == [False, True], answers
            assert answers[0][1]["lane_message_id"] == answers[1][1]["lane_message_id"]
            # Two different bodies: one admitted, the other refused.
            other = {**body, "run_id": f"split-{attempt}"}
            answers = concurrently([lambda: submit(first, other),
                                    lambda: submit(second, {**other, "priority_class": "batch"})])
            assert sorted(status for status, _ in answers) == [202, 409], answers
    assert len(backend.call("list_server_runs")) == 8
    assert len(backend.runtime_messages()) == 8


def test_fifty_concurrent_submissions_against_a_bound_of_ten(backend):
    settings = {"MARNIVOLE_RUNTIME_MAX_QUEUE": "10"}
    with backend.server(**settings) as one, backend.server(**settings) as two, \
            httpx.Client(base_url=one.url, limits=httpx.Limits(max_connections=50)) as first, \
            httpx.Client(base_url=two.url, limits=httpx.Limits(max_connections=50)) as second:
        calls = [lambda n=n: submit(first if n % 2 else second, {**MINIMAL, "run_id": f"r{n:02d}"})
                 for n in range(50)]
        answers = concurrently(calls)
    statuses = [status for status, _ in answers]
    assert (statuses.count(202), statuses.count(429)) == (10, 40), answers
    admitted = sorted(body["run_id"] for status, body in answers if status == 202)
    assert sorted(run["run_id"] for run in backend.call("list_server_runs")) == admitted
    assert sorted(m["run_id"] for m in backend.runtime_messages(status="pending")) == admitted
