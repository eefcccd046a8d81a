"""POST /internal/runtime/results over HTTP on both backends: workers report
effects and transitions for the messages they claimed; runs advance through
step messages to their completion, with usage and trace events; on
PostgreSQL concurrent reports of one run and a concurrent cancel end in one
of the serial outcomes, never in a deadlock."""

import json
import re
import threading
import time

import httpx
import pytest

from support.runtime_lane import FANOUT, LINE, Lane, bearer, effect, handoff

I64_MAX = 9223372036854775807


@pytest.fixture(params=["sqlite", "pg"])
def lane(request, tmp_path, pg_dsn, pg_schema):
    lane = Lane(request.param, tmp_path, pg_dsn, pg_schema)
    yield lane
    lane.close()


def conflict_prefix(lane):
    return "recorded runtime transition conflict: " if lane.backend == "sqlite" else "recorded runtime conflict: "


def test_a_two_step_run_succeeds(lane):
    lane.admit("r1", routes=LINE, node_ops={"end": {"tool": "x"}})
    [first] = lane.claim_work("w1")
    usage = {"input_tokens": 3, "output_tokens": 4}
    step = lane.step("w1", first, effect("e1", usage=usage, trace_events=[1, {"t": 2}, None]))
    assert step["transition_id"] == "e1" and step["idempotent"] is False
    assert list(step)[-2:] == ["event_seq", "idempotent"]
    assert lane.message("lane|r1")["status"] == "completed"

    [end] = lane.claim_work("w2")
    assert end["step_id"] == "end" and end["expected_event_seq"] == step["event_seq"]
    assert end["message_id"].startswith("lane|") and len(end["message_id"]) == 41
    payload = end["payload"]
    assert payload["kind"] == "workflow.step.execute" and payload["op"] == {"tool": "x"}
    assert payload["step_seq"] == 1 and "resume_effect" not in payload

    events = lane.events("r1")
    kinds = [e["event_type"] for e in events]
    assert kinds[-4:] == ["workflow.usage.v1"] + ["workflow.trace.v1"] * 3
    assert events[-4]["payload"] == {"run_id": "r1", "step_id": "start", "token_id": "r1", "effect_id": "e1",
                                     "usage": usage}
    assert [e["payload"]["trace_index"] for e in events[-3:]] == [0, 1, 2]
    assert events[-1]["payload"]["trace"] == {} or events[-1]["payload"]["trace"] is None

    done = lane.step("w2", end, effect("e2"))
    assert done["transition_id"] == "complete-e2" and done["server_status"] == "succeeded"
    assert lane.run("r1")["status"] == "succeeded"
    count = len(lane.events("r1"))

    # The identical report again: the step's record, idempotent, nothing new.
    again = lane.report("w2", handoff(end), effect=effect("e2"))
    assert again.status_code == 200 and again.json()["idempotent"] is True
    assert again.json()["transition_id"] == "complete-e2" and again.json()["event_seq"] == done["event_seq"]
    assert len(lane.events("r1")) == count


def test_a_submitted_run_runs_to_success(lane):
    submitted = lane.client.post("/api/workflow/runs", json={
        "run_id": "sub-1", "workflow_id": "wf", "conversation_id": "c1", "runtime_routes": LINE,
        "node_ops": {"end": "finish"}}, headers=bearer("client", roles=("rw",)))
    assert submitted.status_code == 202, submitted.text
    [first] = lane.claim_work("w1")
    assert first["message_id"] == submitted.json()["lane_message_id"] and first["payload"]["runtime_started"] is True
    lane.step("w1", first, effect("s1"))
    [end] = lane.claim_work("w1")
    assert end["payload"]["op"] == "finish"
    assert lane.step("w1", end, effect("s2", result={"answer": 42}))["server_status"] == "succeeded"
    assert lane.run("sub-1")["status"] == "succeeded"
    assert lane.run("sub-1")["result"] == {"answer": 42}


def test_bodies_and_checks(lane):
    lane.admit("r1", routes=LINE)
    [work] = lane.claim_work("w1")
    transition = {"contract_version": 1, "transition_id": "t1", "expected_event_seq": work["expected_event_seq"],
                  "kind": "recorded_step_success", "run_id": "r1", "workflow_id": "wf", "conversation_id": "c-r1",
                  "step_seq": 1, "node_id": "start", "token_id": "r1"}
    both = lane.report("w1", handoff(work), effect=effect("e1"), transition=transition)
    neither = lane.report("w1", handoff(work))
    for answer in (both, neither):
        assert (answer.status_code, answer.json()) == (422, {"code": "MARNIVOLE_INVALID_REQUEST",
                                                             "message": "exactly one of transition or effect is required"})
    no_handoff = lane.client.post("/internal/runtime/results", json={"effect": effect("e1")}, headers=bearer("w1"))
    assert no_handoff.status_code == 422 and no_handoff.json()["message"].startswith("missing field `handoff`")
    other = lane.report("w2", handoff(work), effect=effect("e1"))
    assert other.status_code == 403 and other.json()["message"] == "claimed_by must name the authenticated worker"
    ro = lane.report("w1", handoff(work), headers=bearer("w1", roles=("ro",)), effect=effect("e1"))
    assert ro.status_code == 403 and ro.json()["message"] == "worker role required"
    assert lane.client.post("/internal/runtime/results?x=1", json={}, headers=bearer("w1")).status_code == 501
    bad = lane.report("w1", handoff(work), effect={**effect("e1"), "contract_version": 2})
    assert (bad.status_code, bad.json()) == (409, {"code": "MARNIVOLE_RUNTIME_RESULT_CONFLICT", "message":
                                                   conflict_prefix(lane) +
                                                   "worker effect contract_version/effect_id is invalid"})
    assert lane.message("lane|r1")["status"] == "claimed"


def test_a_report_postgres_cannot_hold_is_refused_and_runtime_keys_leave_the_run_readable(lane):
    # U+0000 in a reported text: PostgreSQL refuses the report at the door,
    # naming the field, and the message stays claimed for the worker to
    # report again; SQLite records it.
    lane.admit("r1", routes=LINE)
    [work] = lane.claim_work("w1")
    answer = lane.report("w1", handoff(work), effect=effect("e1", result={"x": "a\u0000"}))
    if lane.backend == "pg":
        assert (answer.status_code, answer.json()) == (422, {
            "code": "MARNIVOLE_INVALID_REQUEST",
            "message": "effect.result.x must not contain U+0000 (a PostgreSQL text cannot hold it)"})
        assert lane.message("lane|r1")["status"] == "claimed"
        answer = lane.report("w1", handoff(work), effect=effect("e1", result={"x": "a"}))
    assert answer.status_code == 200, answer.text

    # A worker's state update may write the runtime's own keys: they are its
    # state like any other, and the run goes on and reads back.
    lane.admit("r2", routes=LINE)
    [first] = [item for item in lane.claim_work("w1", limit=5) if item["run_id"] == "r2"]
    update = {"_rt_join": "zz", "_rt_routes": "zz", "_rt_node_ops": 5, "_rt_worker_protocol": [1]}
    lane.step("w1", first, effect("e2", state_update=[["u", update]]))
    [end] = [item for item in lane.claim_work("w1", limit=5) if item["run_id"] == "r2"]
    assert end["payload"]["op"] == "noop" and end["payload"]["worker_protocol"] == "sync-v1"
    assert lane.step("w1", end, effect("e3"))["server_status"] == "succeeded"
    client = bearer("reader", roles=("ro",))
    for tail in ("", "/steps", "/checkpoints", "/checkpoints/1", "/events", "/replay?target_step_seq=1"):
        view = lane.client.get(f"/api/workflow/runs/r2{tail}", headers=client)
        assert view.status_code == 200, (tail, view.text)


def test_changed_retries_and_late_reports_conflict(lane):
    lane.admit("r1", routes=LINE)
    [work] = lane.claim_work("w1")
    lane.step("w1", work, effect("e1", usage=1))
    count = len(lane.events("r1"))
    assert lane.report("w1", handoff(work), effect=effect("e1", usage=1)).json()["idempotent"] is True
    changed = lane.report("w1", handoff(work), effect=effect("e1", usage=2))
    assert (changed.status_code, changed.json()["message"]) == (
        409, conflict_prefix(lane) + 'worker handoff "lane|r1" retried with different effect')
    assert len(lane.events("r1")) == count

    [end] = lane.claim_work("w1", lease_seconds=1)
    time.sleep(2.2)
    late = lane.report("w1", handoff(end), effect=effect("e2"))
    assert (late.status_code, late.json()["message"]) == (
        409, conflict_prefix(lane) + f'worker lane message "{end["message_id"]}" is not actively claimed by "w1"')
    assert lane.run("r1")["status"] == "running"


def test_a_fan_out_projects_two_messages_at_one_step(lane):
    lane.admit("r1", routes=FANOUT)
    [work] = lane.claim_work("w1")
    step = lane.step("w1", work, effect("e1"))
    items = lane.claim_work("w1", limit=5)
    assert sorted(w["step_id"] for w in items) == ["a", "b"]
    assert len({w["message_id"] for w in items}) == 2
    assert {w["expected_event_seq"] for w in items} == {step["event_seq"]}
    assert {w["payload"]["step_seq"] for w in items} == {1}


def test_a_failed_effect_ends_the_run(lane):
    lane.admit("r1", routes=LINE)
    [work] = lane.claim_work("w1")
    failed = lane.step("w1", work, effect("e1", status="failed", errors=["boom"]))
    assert failed["transition_id"] == "e1" and failed["server_status"] == "failed"
    assert lane.run("r1")["status"] == "failed"
    assert lane.claim_work("w1", limit=5) == []


def test_the_step_sequence_saturates(lane):
    lane.admit("r1", routes=LINE)
    [work] = lane.claim_work("w1")
    transition = {"contract_version": 1, "transition_id": "t-max", "expected_event_seq": work["expected_event_seq"],
                  "kind": "recorded_step_success", "run_id": "r1", "workflow_id": "wf", "conversation_id": "c-r1",
                  "step_seq": I64_MAX, "node_id": "start", "token_id": "r1",
                  "frontier": {"pending": [["end", 0, "t2", "r1"]]}}
    answer = lane.report("w1", handoff(work), transition=transition)
    assert answer.status_code == 200, answer.text
    [end] = lane.claim_work("w1")
    assert end["payload"]["step_seq"] == I64_MAX
    assert lane.events("r1")[-1]["event_type"] == "workflow.recorded_transition.v1"


def test_a_result_past_the_step_message_bound_is_refused_whole(lane):
    """Every step message carries the frontier of all pending tokens: 1,200
    successors would write some 74 MB of payloads, past the 64 MiB one result
    may write. Nothing of the result stays, its message is still the
    worker's, and the worker's next report of it is applied."""
    lane.admit("r1")
    [work] = lane.claim_work("w1")
    events = len(lane.events("r1"))
    wide = effect("e1", successors=[{"node_id": f"n{i}", "join_mask": 0} for i in range(1200)])
    answer = lane.report("w1", handoff(work), effect=wide)
    assert answer.status_code == 409, answer.text
    assert answer.json()["code"] == "MARNIVOLE_RUNTIME_RESULT_CONFLICT"
    written = re.fullmatch(r"worker result would write (\d+) bytes of step messages, more than 67108864",
                           answer.json()["message"])
    assert written and int(written[1]) > 67108864, answer.text
    assert [m["message_id"] for m in lane.messages("r1")] == [work["message_id"]]
    assert lane.message(work["message_id"])["status"] == "claimed"
    assert len(lane.events("r1")) == events
    failed = lane.step("w1", work, effect("e1", status="failed", errors=["too wide"]))
    assert failed["server_status"] == "failed"


BUILT_ID = ("{} must not take the form of a transition id the store builds itself (start-{{run}}, "
            "cancel-{{run}}-{{seq}}, resume-{{run}}-{{token}}-{{seq}}, complete-{{id}})")


def test_no_worker_takes_another_runs_transition_ids(lane):
    """A worker names its step's id, and the store builds some ids itself
    from run ids any reader sees: a report that would take one is refused,
    and one already taken (written straight into the store) sets aside only
    the run it belongs to."""
    client = bearer("client", roles=("rw",))
    for run_id in ("tA", "tB"):
        answer = lane.client.post("/api/workflow/runs", headers=client, json={
            "run_id": run_id, "workflow_id": "wf", "conversation_id": f"c-{run_id}", "runtime_routes": LINE})
        assert answer.status_code == 202, answer.text
    [mine] = lane.claim_work("mallory", run_id="tA")
    transition = {"contract_version": 1, "transition_id": "start-tB", "expected_event_seq": mine["expected_event_seq"],
                  "kind": "recorded_step_success", "run_id": "tA", "workflow_id": "wf", "conversation_id": "c-tA",
                  "step_seq": 1, "node_id": "start", "token_id": "tA"}
    for body, field in [({"effect": effect("start-tB")}, "effect.effect_id"),
                        ({"effect": effect("complete-victim-e2")}, "effect.effect_id"),
                        ({"transition": transition}, "transition.transition_id")]:
        answer = lane.report("mallory", handoff(mine), **body)
        assert (answer.status_code, answer.json()) == (422, {"code": "MARNIVOLE_INVALID_REQUEST",
                                                             "message": BUILT_ID.format(field)})
    assert lane.message(mine["message_id"])["status"] == "claimed"
    assert lane.run("tA")["status"] == "running"  # its start alone

    # Every other worker's claim goes on; the worker reports its own step.
    [theirs] = lane.claim_work("victim", limit=10)
    assert theirs["run_id"] == "tB"
    lane.step("mallory", mine, effect("mallory-e1"))
    lane.step("victim", theirs, effect("victim-e1"))
    for end in lane.claim_work("victim", limit=10):
        assert lane.step("victim", end, effect(f"victim-{end['run_id']}-e2"))["server_status"] == "succeeded"
    assert [lane.run(run_id)["status"] for run_id in ("tA", "tB")] == ["succeeded", "succeeded"]

    # tC's start id held by another run's record, as a server without the
    # rule let a worker write it: the claim sets tC aside and hands out tD;
    # cancelling tC answers.
    for run_id in ("tC", "tD"):
        lane.admit(run_id, routes=LINE)
    lane.store("apply_recorded_runtime_transition", transition={
        "contract_version": 1, "transition_id": "start-tC", "expected_event_seq": 0, "kind": "start",
        "run_id": "holder", "workflow_id": "wf", "conversation_id": "c-holder", "user_turn_node_id": "turn",
        "step_seq": 0, "node_id": "start", "token_id": "holder", "frontier": {"pending": [["start", 0, "holder", None]]}})
    [good] = lane.claim_work("victim", limit=10)
    assert good["run_id"] == "tD"
    squatted = lane.message("lane|tC")
    assert (squatted["status"], json.loads(squatted["error_json"])) == ("dead-letter", {
        "reason": conflict_prefix(lane) + 'transition_id "start-tC" reused with different payload'})
    cancelled = lane.client.post("/api/workflow/runs/tC/cancel", headers=client)
    assert (cancelled.status_code, cancelled.json()["status"]) == (202, "cancelling"), cancelled.text
    lane.step("victim", good, effect("victim-tD-e1"))
    [end] = lane.claim_work("victim", limit=10)
    assert lane.step("victim", end, effect("victim-tD-e2"))["server_status"] == "succeeded"

    def hold(transition_id, holder):
        lane.store("apply_recorded_runtime_transition", transition={
            "contract_version": 1, "transition_id": transition_id, "expected_event_seq": 0, "kind": "start",
            "run_id": holder, "workflow_id": "wf", "conversation_id": "c-holder", "user_turn_node_id": "turn",
            "step_seq": 0, "node_id": "start", "token_id": holder, "frontier": {"pending": [["start", 0, holder, None]]}})

    # tE's cancel id held likewise while tE runs: its cancel can never be
    # recorded, so the cancel flags tE and withdraws its message.
    lane.admit("tE", routes=LINE)
    [running] = lane.claim_work("victim", run_id="tE")
    hold(f"cancel-tE-{running['expected_event_seq']}", "holder-e")
    cancelled = lane.client.post("/api/workflow/runs/tE/cancel", headers=client)
    assert (cancelled.status_code, cancelled.json()["status"]) == (202, "cancelling"), cancelled.text
    assert lane.message(running["message_id"])["status"] == "cancelled"

    # tF waits suspended with its cancel id held: flagged by its cancel, it
    # is resumed no more, so it never runs again without a step to run.
    lane.admit("tF", routes=LINE)
    [waiting] = lane.claim_work("victim", run_id="tF")
    suspended = lane.step("victim", waiting, effect("victim-tF-e1", status="suspended", wait_reason="input"))
    hold(f"cancel-tF-{suspended['event_seq']}", "holder-f")
    cancelled = lane.client.post("/api/workflow/runs/tF/cancel", headers=client)
    assert (cancelled.status_code, cancelled.json()["status"]) == (202, "cancelling"), cancelled.text
    resumed = lane.client.post("/api/workflow/runs/tF/resume", headers=client, json={
        "suspended_node_id": "start", "suspended_token_id": "tF", "workflow_id": "wf", "conversation_id": "c-tF"})
    assert (resumed.status_code, resumed.json()) == (409, {
        "code": "MARNIVOLE_RUNTIME_RESUME_CONFLICT",
        "message": conflict_prefix(lane) + 'run "tF" is cancel-requested and cannot be resumed'})
    assert lane.run("tF")["status"] == "cancelling"
    assert lane.claim_work("victim", run_id="tF") == []


@pytest.fixture
def pg_lane(tmp_path, pg_dsn, pg_schema):
    lane = Lane("pg", tmp_path, pg_dsn, pg_schema)
    yield lane
    lane.close()


def race(lane, calls):
    """Runs the calls at once behind a barrier; their answers."""
    barrier = threading.Barrier(len(calls))
    answers = [None] * len(calls)

    def run(i, call):
        with httpx.Client(base_url=lane.server.url, timeout=60) as client:
            barrier.wait()
            answers[i] = call(client)

    threads = [threading.Thread(target=run, args=(i, call)) for i, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def test_two_reports_of_one_run_race_on_postgres(pg_lane):
    lane = pg_lane
    for round_ in range(6):
        run = f"r{round_}"
        lane.admit(run, routes=FANOUT)
        [work] = lane.claim_work("w1", run_id=run)
        lane.step("w1", work, effect(f"{run}-e0"))
        [a] = lane.claim_work("w1", run_id=run)  # the frontier's first token, projected first
        [b] = lane.claim_work("w2", run_id=run)
        assert (a["step_id"], b["step_id"]) == ("a", "b")
        answers = race(lane, [
            lambda c, a=a, run=run: c.post("/internal/runtime/results", json={"handoff": handoff(a), "effect": effect(
                f"{run}-ea")}, headers=bearer("w1")),
            lambda c, b=b, run=run: c.post("/internal/runtime/results", json={"handoff": handoff(b), "effect": effect(
                f"{run}-eb")}, headers=bearer("w2")),
        ])
        for answer in answers:
            assert "deadlock" not in answer.text
        assert answers[0].status_code == 200, answers[0].text
        # b is not first in the frontier before a is done: refused when it ran
        # first, accepted when it ran second.
        if answers[1].status_code == 409:
            assert answers[1].json()["message"].endswith("result is not next in canonical frontier order")
            assert lane.message(b["message_id"])["status"] == "claimed"
        else:
            assert answers[1].status_code == 200, answers[1].text
            assert lane.run(run)["status"] == "succeeded"


def test_an_effect_races_a_cancel_on_postgres(pg_lane):
    lane = pg_lane
    for round_ in range(6):
        run = f"r{round_}"
        lane.admit(run, routes=LINE)
        [work] = lane.claim_work("w1", run_id=run)

        def cancel(_client, run=run):
            try:
                lane.store("request_server_run_cancel", run_id=run)
                return "cancelled"
            except Exception as error:  # noqa: BLE001 - compared below
                return str(error)

        answers = race(lane, [
            lambda c, work=work, run=run: c.post("/internal/runtime/results", json={
                "handoff": handoff(work), "effect": effect(f"{run}-e")}, headers=bearer("w1")),
            cancel,
        ])
        report, cancelled = answers
        assert cancelled == "cancelled"
        assert "deadlock" not in report.text
        assert lane.run(run)["status"] == "cancelled"
        if report.status_code == 200:
            # The report came first: its step is recorded before the cancel.
            assert f"{run}-e" in [e["payload"].get("transition_id") for e in lane.events(run)]
        else:
            assert report.status_code == 409
            assert report.json()["message"].endswith("belongs to a cancel-requested run"), report.text
        assert all(m["status"] != "pending" for m in lane.messages(run))
