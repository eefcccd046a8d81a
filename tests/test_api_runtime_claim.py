"""POST /internal/runtime/claim over HTTP on both backends: workers with
tokens lease the runtime lane, the first claim of a run starts it, poison
messages are dead-lettered, and only authenticated workers act in their own
name."""

import json
import threading
import time

import httpx
import pytest

from support.runtime_lane import LINE, Lane, bearer, effect, handoff, token

FORBIDDEN_ROLE = {"code": "MARNIVOLE_AUTH_FORBIDDEN", "message": "worker role required"}
FORBIDDEN_CLAIMANT = {"code": "MARNIVOLE_AUTH_FORBIDDEN", "message": "claimed_by must name the authenticated worker"}
CHECK = "claimed_by, positive limit, and positive lease_seconds are required"


@pytest.fixture(params=["sqlite", "pg"])
def lane_factory(request, tmp_path, pg_dsn, pg_schema):
    lanes = []

    def make(**settings):
        lane = Lane(request.param, tmp_path, pg_dsn, pg_schema, **settings)
        lanes.append(lane)
        return lane

    yield make
    for lane in lanes:
        lane.close()


@pytest.fixture
def lane(lane_factory):
    return lane_factory()


def test_the_first_claim_starts_the_run_and_a_later_claim_records_nothing(lane):
    assert lane.claim_work("w1") == []
    created = lane.admit("r1")
    first = lane.claim(" w1 ", headers=bearer("w1"))
    assert first.status_code == 200, first.text
    [item] = first.json()["work"]
    events = lane.events("r1")
    start = events[-1]
    assert start["event_type"] == "workflow.recorded_transition.v1" and start["seq"] > created
    assert start["payload"]["transition_id"] == "start-r1"
    assert list(item) == ["message_id", "claimed_by", "run_id", "step_id", "correlation_id", "payload",
                          "expected_event_seq", "lease_until"]
    assert item["claimed_by"] == " w1 " and item["expected_event_seq"] == start["seq"]
    assert (item["message_id"], item["run_id"], item["step_id"], item["correlation_id"]) == ("lane|r1", "r1", "start",
                                                                                            "r1")
    keys = list(item["payload"])
    assert keys[-2:] == ["expected_event_seq", "runtime_started"] and item["payload"]["runtime_started"] is True
    assert item["payload"]["expected_event_seq"] == start["seq"]
    stored = lane.message("lane|r1")
    assert json.loads(stored["payload_json"]) == item["payload"]
    assert stored["payload_json"] == json.dumps(item["payload"], separators=(",", ":"))
    assert stored["claimed_by"] == " w1 "
    assert lane.run("r1")["status"] == "running"
    if lane.backend == "sqlite":
        assert isinstance(item["lease_until"], int) and item["lease_until"] - time.time() > 50
    else:
        assert isinstance(item["lease_until"], str)

    # A one-second lease runs out; another worker takes the message over and
    # no second start is recorded.
    lane.store("update_projected_lane_message_status", message_id="lane|r1", status="pending")
    [short] = lane.claim_work("w1", lease_seconds=1)
    time.sleep(2.2)
    [again] = lane.claim_work("w2")
    assert len(lane.events("r1")) == len(events)
    assert again["expected_event_seq"] == item["expected_event_seq"] and again["payload"] == item["payload"]
    assert again["claimed_by"] == "w2"


def test_claim_bodies_and_checks(lane):
    lane.admit("r1")
    refused = lane.claim("w1", claimed_by="   ")
    assert (refused.status_code, refused.json()) == (422, {"code": "MARNIVOLE_INVALID_REQUEST", "message": CHECK})
    for body in ({"limit": 0}, {"lease_seconds": 0}, {"lease_seconds": -5}):
        refused = lane.claim("w1", **body)
        assert (refused.status_code, refused.json()["message"]) == (422, CHECK), body
    # The longest lease by default: an hour.
    refused = lane.claim("w1", lease_seconds=3601)
    assert (refused.status_code, refused.json()["message"]) == (
        422, "lease_seconds must be at most 3600 (the longest lease this server grants)")
    unread = lane.client.post("/internal/runtime/claim", content=b"", headers=bearer("w1"))
    assert unread.status_code == 422 and unread.json()["message"].startswith("EOF while parsing a value")
    # A query string is not the endpoint.
    assert lane.client.post("/internal/runtime/claim?x=1", json={"claimed_by": "w1"},
                            headers=bearer("w1")).status_code == 501
    # Nothing of the refusals leased anything.
    assert lane.message("lane|r1")["status"] == "pending"
    # run_id restricts, "" too.
    assert lane.claim_work("w1", run_id="r2") == []
    assert lane.claim_work("w1", run_id="") == []
    assert [w["message_id"] for w in lane.claim_work("w1", run_id="r1", limit=5)] == ["lane|r1"]


def test_worker_check(lane_factory, tmp_path):
    lane = lane_factory()
    lane.admit("r1")
    answer = lane.claim("w1", headers={})
    assert (answer.status_code, answer.json()) == (403, {"code": "MARNIVOLE_AUTH_FORBIDDEN",
                                                         "message": "required role missing"})
    answer = lane.claim("w1", headers=bearer("w1", roles=("ro",)))
    assert (answer.status_code, answer.json()) == (403, FORBIDDEN_ROLE)
    answer = lane.claim("w2", headers=bearer("w1"))
    assert (answer.status_code, answer.json()) == (403, FORBIDDEN_CLAIMANT)
    # The claimant is compared trimmed and in lower case, and used as sent.
    answer = lane.claim(" W1 ", headers=bearer("w1"))
    assert answer.status_code == 200 and answer.json()["work"][0]["claimed_by"] == " W1 "
    # The worker check runs before the body is read.
    unread = lane.client.post("/internal/runtime/claim", content=b"{", headers=bearer("w1", roles=("ro",)))
    assert (unread.status_code, unread.json()) == (403, FORBIDDEN_ROLE)
    # With required roles configured a worker token must carry one of them too.
    lane.close()
    guarded = lane_factory(MARNIVOLE_SERVER_REQUIRED_ROLES="ro")
    assert guarded.claim("w1").status_code == 403
    assert guarded.claim("w1", headers={"authorization": f"Bearer {token('w1', roles=('ro', 'worker'))}"}
                         ).status_code == 200


@pytest.mark.parametrize("backend", ["sqlite", "pg"])
def test_worker_check_in_header_mode(backend, tmp_path, pg_dsn, pg_schema):
    # Trusted (loopback): the header's worker role passes, with any claimant.
    lane = Lane(backend, tmp_path, pg_dsn, pg_schema, JWT_SECRET=None)
    try:
        lane.admit("r1")
        assert lane.claim("anyone", headers={}).json() == FORBIDDEN_ROLE
        answer = lane.claim("anyone", headers={"x-marnivole-roles": "worker"})
        assert answer.status_code == 200 and answer.json()["work"][0]["claimed_by"] == "anyone"
    finally:
        lane.close()
    # Untrusted (a wildcard bind): the header gives no roles.
    lane = Lane(backend, tmp_path, pg_dsn, pg_schema, host="0.0.0.0", JWT_SECRET=None)
    try:
        answer = lane.claim("anyone", headers={"x-marnivole-roles": "worker"})
        assert (answer.status_code, answer.json()) == (403, FORBIDDEN_ROLE)
    finally:
        lane.close()


def test_cancel_requested_runs_and_continuations(lane):
    lane.admit("r1")
    lane.admit("r2")
    lane.store("update_server_run", run_id="r1", status="cancelling", cancel_requested=True)
    assert lane.claim_work("w1") == []
    assert lane.message("lane|r1")["status"] == "cancelled" and lane.message("lane|r1")["claimed_by"] is None
    assert len(lane.events("r1")) == 1
    [r2] = lane.claim_work("w1")
    assert r2["run_id"] == "r2"
    lane.project("m-neg", "r9", "workflow.step.execute", {"token_id": "t", "expected_event_seq": -3})
    lane.project("m-none", None, "workflow.step.execute", {"expected_event_seq": 4})
    work = lane.claim_work("w1", limit=5)
    assert [(w["message_id"], w["run_id"], w["expected_event_seq"]) for w in work] == [("m-neg", "r9", -3),
                                                                                      ("m-none", "", 4)]


def test_a_poison_message_is_dead_lettered_and_the_claim_goes_on(lane):
    prefix = ("recorded runtime transition conflict: " if lane.backend == "sqlite"
              else "recorded runtime conflict: ")
    lane.project("m1", "r9", "workflow.step.execute", {"token_id": "t"})
    lane.project("m2", "r9", "workflow.step.execute", "{not json")
    lane.project("m3", "r9", "workflow.step.execute", {"expected_event_seq": 7})
    [item] = lane.claim_work("w1")
    assert item["message_id"] == "m3"
    first = lane.message("m1")
    assert (first["status"], first["claimed_by"]) == ("dead-letter", None)
    assert json.loads(first["error_json"]) == {
        "reason": prefix + 'continuation lane message "m1" lacks expected_event_seq'}
    assert json.loads(lane.message("m2")["error_json"])["reason"].startswith("event payload is not valid JSON: ")
    assert lane.claim_work("w1", limit=5) == []


def test_a_start_the_store_refuses_is_dead_lettered_and_the_claim_goes_on(lane):
    prefix = ("recorded runtime transition conflict: " if lane.backend == "sqlite"
              else "recorded runtime conflict: ")
    lane.project("m1", "r9", "workflow.step.execute", {"expected_event_seq": 2})
    # A sound start whose run moved past the seq it expects: the store
    # refuses it at every claim, so only this message is set aside.
    created = lane.admit("r2")
    note = lane.store("append_server_run_event", run_id="r2", event_type="run.note", payload_json="{}")["seq"]
    lane.project("m3", "r9", "workflow.step.execute", {"expected_event_seq": 2})
    assert [item["message_id"] for item in lane.claim_work("w1", limit=5)] == ["m1", "m3"]
    refused = lane.message("lane|r2")
    assert (refused["status"], refused["claimed_by"]) == ("dead-letter", None)
    assert json.loads(refused["error_json"]) == {"reason": prefix + f"expected_event_seq {created}, current {note}"}
    rw = bearer("operator", roles=("rw",))
    cancelled = lane.client.post("/api/workflow/runs/r2/cancel", headers=rw)
    assert (cancelled.status_code, cancelled.json()["status"]) == (202, "cancelled"), cancelled.text


def run_lane_dry(lane):
    """Claims and reports success for every item until nothing is handed
    out; a report the store refuses leaves its item claimed."""
    for _ in range(20):
        work = lane.claim_work("w1", limit=10, lease_seconds=600)
        if not work:
            return
        for item in work:
            lane.report("w1", handoff(item), effect=effect(f"fx-{item['message_id']}"))
    raise AssertionError("the lane did not drain")


def submit(lane, run_id, **fields):
    # A token with no role may submit runs.
    return lane.client.post("/api/workflow/runs", json={"run_id": run_id, "workflow_id": "wf",
                                                        "conversation_id": "c", **fields},
                            headers=bearer("client", roles=()))


def random_letters(count, seed):
    """`count` letters a-z that do not compress (a long id of one repeated
    letter would fit an index row compressed)."""
    letters = []
    for _ in range(count):
        seed = (seed * 1664525 + 1013904223) % 2**32
        letters.append(chr(ord("a") + (seed >> 24) % 26))
    return "".join(letters)


NUL = "\u0000"
LONG_ID = random_letters(3000, 7)


def nul_text(field):
    return f"{field} must not contain U+0000 (a PostgreSQL text cannot hold it)"


def long_id(field, size=3000):
    return f"{field} is too long for the PostgreSQL store ({size} bytes, at most 1024)"


def on_postgres(refusal):
    """A refusal of PostgreSQL alone: SQLite admits the body and runs it."""
    return {"pg": refusal}


def refusal_on(lane, refusal):
    return refusal.get(lane.backend) if isinstance(refusal, dict) else refusal


CANNOT_START = "run cannot be started: "
ROUTES_ZZ = 'cannot encode recorded runtime JSON: invalid type: string "zz", expected a sequence'
ROUTES_BOGUS = ("cannot encode recorded runtime JSON: unknown field `bogus`, expected one of `edge_id`, "
                "`source_node_id`, `target_node_id`, `aliases`, `join_mask`, `predicate`, `multiplicity`, "
                "`is_default`, `priority`, `source_fanout`")
DUPLICATE_JOIN = 'recorded runtime frontier join_node_ids is invalid: duplicate join node "x"'
EMPTY_JOIN = "recorded runtime frontier.join_node_ids must not be empty"
NEGATIVE_MASK = "recorded runtime frontier pending/suspended is invalid: mask must be non-negative"
START_BODIES = [
    ({"initial_state": {"_rt_routes": "zz"}}, ROUTES_ZZ),
    ({"initial_state": {"_rt_routes": [{"bogus": 1}]}}, ROUTES_BOGUS),
    ({"join_node_ids": ["x", "x"]}, DUPLICATE_JOIN),
    ({"join_node_ids": [""]}, EMPTY_JOIN),
    ({"start_join_mask": -1}, NEGATIVE_MASK),
    # Admitted: the graph's routes replace the state's table, a readable
    # table, runtime keys the admission writes or a start does not read.
    ({"initial_state": {"_rt_routes": "zz"}, "runtime_routes": LINE}, None),
    ({"initial_state": {"_rt_routes": LINE}}, None),
    ({"initial_state": {"_rt_join": "zz", "_rt_node_ops": 7, "_rt_worker_protocol": [1]}}, None),
    ({"join_node_ids": ["x", "y"], "start_join_mask": 3}, None),
    # Texts the run records that PostgreSQL cannot hold: U+0000 anywhere
    # (its jsonb read of a recorded transition refuses the escape), and ids
    # an index of the run's rows cannot hold. SQLite stores and runs them.
    ({"initial_state": {"x": f"a{NUL}b"}}, on_postgres(nul_text("initial_state.x"))),
    ({"runtime_routes": [{"source_node_id": "start", "target_node_id": f"e{NUL}"}]},
     on_postgres(nul_text("runtime_routes[0].target_node_id"))),
    ({"node_ops": {"start": f"o{NUL}"}}, on_postgres(nul_text("node_ops.start"))),
    ({"join_node_ids": [f"j{NUL}"]}, on_postgres(nul_text("join_node_ids[0]"))),
    ({"run_id": LONG_ID}, on_postgres(long_id("run_id"))),
    ({"conversation_id": LONG_ID}, on_postgres(long_id("conversation_id"))),
    ({"run_id": LONG_ID[:1024], "conversation_id": LONG_ID[1024:2048]}, None),
]


def test_a_run_the_lane_could_never_start_is_refused_and_none_blocks_the_next(lane):
    for index, (fields, refusal) in enumerate(START_BODIES):
        fields = {"run_id": f"bad{index}", **fields}
        run_id = fields.pop("run_id")
        answer = submit(lane, run_id, **fields)
        # The reducer's refusals (both stores) follow the door's prefix; a
        # refusal of PostgreSQL alone is the whole message.
        message = refusal_on(lane, refusal) if isinstance(refusal, dict) else refusal and CANNOT_START + refusal
        if message is None:
            assert answer.status_code == 202, (fields, answer.text)
        else:
            assert (answer.status_code, answer.json()) == (
                422, {"code": "MARNIVOLE_INVALID_REQUEST", "message": message}), fields
            assert lane.run(run_id) is None
        assert submit(lane, f"good{index}").status_code == 202
        run_lane_dry(lane)
        assert lane.run(f"good{index}")["status"] == "succeeded", fields


UNICODE_ESCAPE = "PostgreSQL operation failed: ERROR: unsupported Unicode escape sequence (SQLSTATE 22P05)"


def test_a_stored_start_no_claim_could_record_is_dead_lettered_and_its_run_cancels(lane):
    prefix = "invalid recorded runtime transition: " if lane.backend == "sqlite" else ""
    stored = [({"initial_state": {"_rt_routes": "zz"}}, prefix + ROUTES_ZZ),
              ({"initial_state": {"_rt_routes": [{"bogus": 1}]}}, prefix + ROUTES_BOGUS),
              ({"join_node_ids": ["x", "x"]}, prefix + DUPLICATE_JOIN),
              ({"join_node_ids": [""]}, prefix + EMPTY_JOIN),
              ({"start_join_mask": -1}, prefix + NEGATIVE_MASK),
              # Written before submission refused them on PostgreSQL, whose
              # database refuses to record their start; SQLite runs them.
              ({"initial_state": {"x": f"a{NUL}b"}}, on_postgres(UNICODE_ESCAPE)),
              ({"routes": [{"source_node_id": "start", "target_node_id": f"e{NUL}"}]}, on_postgres(UNICODE_ESCAPE)),
              ({"node_ops": {"start": f"o{NUL}"}}, on_postgres(UNICODE_ESCAPE)),
              ({"join_node_ids": [f"j{NUL}"]}, on_postgres(UNICODE_ESCAPE))]
    for index, (fields, _) in enumerate(stored):
        lane.admit(f"bad{index}", **fields)  # straight into the store
    # A message without its run's row, whose start the index of the run ids
    # cannot hold on PostgreSQL.
    lane.project("lane|long", LONG_ID, "workflow.run.execute",
                 {"workflow_id": "wf", "conversation_id": "c", "turn_node_id": "t", "expected_event_seq": 0},
                 correlation_id="long", conversation_id="c")
    lane.admit("good")
    refused = [f"bad{index}" for index, (_, refusal) in enumerate(stored) if refusal_on(lane, refusal) is not None]
    work = lane.claim_work("w1", limit=20, lease_seconds=600)
    handed = [item["run_id"] for item in work]
    expected = [f"bad{index}" for index in range(len(stored)) if f"bad{index}" not in refused]
    expected += ([] if lane.backend == "pg" else [LONG_ID]) + ["good"]
    assert handed == expected
    for index, (fields, refusal) in enumerate(stored):
        refusal = refusal_on(lane, refusal)
        if refusal is None:
            continue
        message = lane.message(f"lane|bad{index}")
        assert (message["status"], message["claimed_by"]) == ("dead-letter", None), fields
        assert json.loads(message["error_json"]) == {"reason": refusal}, fields
    if lane.backend == "pg":
        reason = json.loads(lane.message("lane|long")["error_json"])["reason"]
        assert reason.startswith("PostgreSQL operation failed: ERROR: index row size ") and reason.endswith(
            "(SQLSTATE 54000)"), reason
    # The lane goes on: every run handed out runs to its end.
    for item in work:
        assert lane.report("w1", handoff(item), effect=effect(f"fx-{item['message_id'][5:]}")).status_code == 200
    run_lane_dry(lane)
    assert lane.run("good")["status"] == "succeeded"
    # Put back as a dead-letter replay does, it is set aside again.
    lane.store("update_projected_lane_message_status", message_id="lane|bad0", status="pending")
    assert lane.claim_work("w1", limit=10) == []
    assert lane.message("lane|bad0")["status"] == "dead-letter"

    rw = bearer("operator", roles=("rw",))
    for index in range(len(stored)):
        answer = lane.client.post(f"/api/workflow/runs/bad{index}/cancel", headers=rw)
        assert answer.status_code == 202, answer.text
        assert answer.json()["status"] == ("cancelled" if f"bad{index}" in refused else "succeeded"), answer.text
        if f"bad{index}" in refused:
            assert lane.message(f"lane|bad{index}")["status"] == "dead-letter"


def test_eight_claimants_never_share_a_message(lane):
    ids = [f"m{i:03d}" for i in range(60)]
    for message_id in ids:
        lane.project(message_id, "r9", "workflow.step.execute", {"expected_event_seq": 1})
    barrier = threading.Barrier(8)
    taken = {}
    errors = []

    def worker(name):
        mine = []
        try:
            with httpx.Client(base_url=lane.server.url, timeout=60) as client:
                barrier.wait()
                while True:
                    answer = client.post("/internal/runtime/claim", json={"claimed_by": name, "limit": 3},
                                         headers=bearer(name))
                    assert answer.status_code == 200, answer.text
                    work = answer.json()["work"]
                    if not work:
                        break
                    mine.extend(w["message_id"] for w in work)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)
        taken[name] = mine

    threads = [threading.Thread(target=worker, args=(f"w{i}",)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    all_taken = [message_id for mine in taken.values() for message_id in mine]
    assert sorted(all_taken) == ids
    for name, mine in taken.items():
        for message_id in mine:
            assert lane.message(message_id)["claimed_by"] == name
