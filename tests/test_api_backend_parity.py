"""Both backends answer alike over HTTP: one scenario corpus (runs that go
linear, fan out into a join, suspend and resume, fail and are cancelled,
with the worker endpoints' refusals; the capability routes; the syscalls;
the operator views, dead-letter replay and orphan repair; at the end a
store that fails under every family) runs against a server on SQLite and
a server on PostgreSQL, and every answer (status and body) of every step
is recorded.
The two records must be equal once the values that differ by definition
are checked and replaced; those are listed here by name:

- LEASE_FIELDS: a lease's end, integer Unix seconds from the service's
  clock on SQLite, the database's text rendering of the timestamp on
  PostgreSQL.
- TIME_FIELDS and AGE_FIELDS: wall-clock times (Unix milliseconds or
  seconds) and ages computed from the clock; checked to be near now.
- Generated ids: random UUIDs (a run id left to the server, the admission
  message's id) are mapped to placeholders in first-seen order, so an id
  that comes back must come back in the same places on both backends.
  Stable ids (version 5) are compared as they are.
- SEQ_FIELDS: run event sequence numbers, drawn by each database from its
  own counter (a PostgreSQL sequence does not give back the numbers of a
  rolled-back transaction); mapped to placeholders in first-seen order,
  in the members named here, in the SSE `id` lines, in the resume and
  cancel transition ids that end in one and in the store's
  "expected_event_seq {}, current {}" text.
- Store error texts: each store words its own prefix before the shared
  conflict text, and a database failure carries the engine's own text
  (backend_differences.MESSAGE_PAIRS).
- PER_BACKEND: the steps whose outcome the stores define apart, each
  checked on its own with both answers.
SAME_ANSWERS pins the answer of a few steps besides (alike on both stores).

Anything else that differs is a fault of one backend."""

import json
import re
import sqlite3
import time
from concurrent.futures import ThreadPoolExecutor

import httpx
import psycopg

from support.api_server import Server
from support.backend_differences import normal_message
from support.backend_store import SqliteBridge, postgres_backend, sqlite_backend
from support.runtime_lane import FANOUT, LINE, SECRET, effect, handoff
from support.tokens import Tokens

LEASE_FIELDS = {"lease_until"}
TIME_FIELDS = {"created_at_ms", "updated_at_ms", "started_at_ms", "finished_at_ms", "ts_ms", "created_at",
               "available_at"}
AGE_FIELDS = {"oldest_pending_age_seconds"}
SEQ_FIELDS = {"seq", "event_seq", "expected_event_seq", "last_authoritative_seq", "last_materialized_seq"}
SECONDS_2020 = 1_577_836_800
PG_TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?[+-]\d\d(:\d\d)?")
RANDOM_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
SEQ_SUFFIXED = re.compile(r"((?:resume|cancel)-.*-)(\d+)")
SEQ_IN_TEXT = re.compile(r"(expected_event_seq )(-?\d+)(, current )(\d+)")

bearer = Tokens(SECRET, lifetime=3600, roles=("rw",)).bearer
WORKER = {name: bearer(name, ("worker",)) for name in ("w1", "w2")}
CLIENT = bearer("client", role="rw", ns="workflow")
ADMIN = bearer("ops", role="rw", ns="workflow", caps="service.manage,project_view")
OWNER = bearer("Owner", role="rw")
VIEWER = bearer("viewer", role="ro", caps="project_view")


class Normaliser:
    """One backend's record, with the values that differ by definition
    checked and replaced. Placeholders are numbered per backend in the
    order in which the values are first met."""

    def __init__(self, backend):
        self.backend = backend
        self.ids = {}
        self.seqs = {}

    def placeholder(self, table, value, name):
        return table.setdefault(value, f"<{name} {len(table) + 1}>")

    def seq(self, value):
        return self.placeholder(self.seqs, value, "seq") if type(value) is int and value > 0 else value

    def text(self, value):
        value = RANDOM_UUID.sub(lambda found: self.placeholder(self.ids, found.group(0), "id"), value)
        suffixed = SEQ_SUFFIXED.fullmatch(value)
        if suffixed:
            value = suffixed.group(1) + self.seq(int(suffixed.group(2)))
        value = SEQ_IN_TEXT.sub(lambda found: found.group(1) + str(self.seq(int(found.group(2)))) + found.group(3)
                                + str(self.seq(int(found.group(4)))), value)
        return normal_message(self.backend, value)

    def value(self, value, key=None):
        if isinstance(value, dict):
            # A lane message's seq counts its inbox: the same on both.
            lane = "message_id" in value and "inbox_id" in value
            return {self.text(k): v if lane and k == "seq" else self.value(v, k) for k, v in value.items()}
        if isinstance(value, list):
            return [self.value(item) for item in value]
        if isinstance(value, str):
            if key in LEASE_FIELDS:
                if self.backend == "sqlite":
                    raise AssertionError(f"lease as text on SQLite: {value!r}")
                assert PG_TIMESTAMP.fullmatch(value), value
                return "<lease>"
            return self.text(value)
        if value is None or isinstance(value, bool):
            return value
        now = time.time()
        if key in LEASE_FIELDS:
            assert self.backend == "sqlite" and type(value) is int and value > SECONDS_2020, value
            return "<lease>"
        if key in TIME_FIELDS and value >= SECONDS_2020:
            seconds = value / 1000 if key.endswith("_ms") else value
            assert type(value) is int and abs(seconds - now) < 7200, (key, value)
            return "<time>"
        if key in AGE_FIELDS:
            assert type(value) is int, (key, value)
            return "<age>"
        if key in SEQ_FIELDS:
            return self.seq(value)
        return value

    def frames(self, text):
        """An event stream as a list of frames, each a list of (field, value)."""
        frames = []
        for frame in text.split("\n\n"):
            fields = []
            for line in frame.split("\n") if frame else []:
                name, _, content = line.partition(": ")
                if name == "id":
                    fields.append((name, self.seq(int(content))))
                elif name == "data":
                    fields.append((name, self.value(json.loads(content))))
                else:
                    fields.append((name, self.text(content)))
            frames.append(fields)
        return frames


class Recorder:
    """A server on one backend, the store caller of its database, and the
    record of every answer."""

    def __init__(self, backend, client, store):
        self.backend = backend
        self.client = client
        self.store = store
        self.record = []

    def call(self, step, method, path, body=None, headers=None, content=None):
        answer = self.client.request(method, path, json=body, content=content, headers=headers or CLIENT)
        kind = answer.headers.get("content-type", "")
        if kind.startswith("text/event-stream"):
            shown = ("stream", answer.text)
        elif kind.startswith("application/json"):
            shown = ("json", answer.json())
        else:
            shown = ("text", answer.text)
        self.record.append((step, answer.status_code, kind, shown))
        return answer

    def json(self, step, method, path, body=None, headers=None, status=200):
        answer = self.call(step, method, path, body, headers)
        assert answer.status_code == status, (self.backend, step, answer.text)
        return answer.json()

    def claim(self, step, worker, status=200, **body):
        answer = self.json(step, "POST", "/internal/runtime/claim", {"claimed_by": worker, **body}, WORKER[worker],
                           status)
        return answer.get("work")

    def report(self, step, worker, work, status=200, **body):
        return self.json(step, "POST", "/internal/runtime/results", {"handoff": handoff(work), **body},
                         WORKER[worker], status)

    def normal(self):
        normaliser = Normaliser(self.backend)
        record = []
        for step, status, kind, (form, body) in self.record:
            body = normaliser.frames(body) if form == "stream" else normaliser.value(body)
            record.append((step, status, kind, body))
        return record


# --- the corpus -------------------------------------------------------------------------

def submit(rec, step, run_id, status=202, **fields):
    body = {"run_id": run_id, "workflow_id": "wf", "conversation_id": f"c-{run_id}", **fields}
    return rec.json(step, "POST", "/api/workflow/runs", body, status=status)


def views(rec, run_id, prefix="/api/runs/"):
    for tail in ["", "/events/poll", "/events", "/steps", "/checkpoints", "/checkpoints/1", "/resume-contract",
                 "/replay?target_step_seq=1"]:
        rec.call(f"view {run_id}{tail}", "GET", prefix + run_id + tail)


def linear_run(rec):
    submit(rec, "submit", "r01-line", runtime_routes=LINE, node_ops={"end": "finish"}, token_budget=9)
    submit(rec, "resubmit", "r01-line", runtime_routes=LINE, node_ops={"end": "finish"}, token_budget=9)
    submit(rec, "resubmit changed", "r01-line", status=409, runtime_routes=LINE, token_budget=9)
    rec.call("queued run", "GET", "/api/runs/r01-line")
    [start] = rec.claim("claim start", "w1")
    rec.report("report by another worker", "w2", start, status=403, effect=effect("e1"))
    reported = effect("e1", usage={"input_tokens": 3, "output_tokens": 4}, trace_events=[1, {"t": 2}],
                      result={"first": 1})
    rec.report("report start", "w1", start, effect=reported)
    rec.call("a step's result on the run", "GET", "/api/runs/r01-line")
    rec.report("report start again", "w1", start, effect=reported)
    rec.report("report start changed", "w1", start, status=409, effect=effect("e1"))
    [end] = rec.claim("claim end", "w2")
    done = rec.report("report end", "w2", end, effect=effect("e2", result={"answer": 42}))
    assert done["server_status"] == "succeeded"
    assert rec.claim("nothing left", "w1") == []
    views(rec, "r01-line")


DESIGN = {
    "nodes": [
        {"id": "start", "metadata": {"wf_start": True, "wf_fanout": True, "wf_op": "begin"}},
        {"id": "a", "metadata": {"op": "left"}},
        {"id": "b", "metadata": {"op": "right"}},
        {"id": "j", "metadata": {"wf_join": True, "op": "merge"}},
        {"id": "end", "metadata": {"op": "finish"}},
    ],
    "edges": [
        {"id": "e-a", "source_ids": ["start"], "target_ids": ["a"]},
        {"id": "e-b", "source_ids": ["start"], "target_ids": ["b"]},
        {"id": "e-ja", "source_ids": ["a"], "target_ids": ["j"]},
        {"id": "e-jb", "source_ids": ["b"], "target_ids": ["j"]},
        {"id": "e-end", "source_ids": ["j"], "target_ids": ["end"]},
    ],
}


def fan_out_and_join(rec):
    rec.store.call("put_workflow_design_snapshot", workflow_id="wf-join", version=1, seq=1,
                   payload_json=json.dumps(DESIGN), schema_version=1)
    rec.store.call("replace_named_projection", namespace="workflow_design", key="wf-join",
                   payload={"current_version": 1}, last_authoritative_seq=1, last_materialized_seq=1,
                   projection_schema_version=1, materialization_status="ready")
    submit(rec, "submit from the design", "r02-join", workflow_id="wf-join")
    submit(rec, "submit another graph", "r02-join", status=409, workflow_id="wf-join", start_node_id="start",
           node_ops={"start": "begin"}, runtime_routes=FANOUT)
    [start] = rec.claim("claim join start", "w1", run_id="r02-join")
    rec.report("report join start", "w1", start, effect=effect("j0"))
    branches = rec.claim("claim both branches", "w1", run_id="r02-join", limit=5)
    assert sorted(work["step_id"] for work in branches) == ["a", "b"], branches
    first, second = branches
    rec.report("second branch first", "w1", second, status=409, effect=effect("j2"))
    rec.report("first branch", "w1", first, effect=effect("j1", usage={"total_tokens": 5}))
    rec.report("second branch", "w1", second, effect=effect("j2"))
    [join] = rec.claim("claim the join", "w2", run_id="r02-join")
    assert join["step_id"] == "j", join
    rec.report("report the join", "w2", join, effect=effect("j3"))
    [end] = rec.claim("claim after the join", "w2", run_id="r02-join")
    done = rec.report("report after the join", "w2", end, effect=effect("j4"))
    assert done["server_status"] == "succeeded", done
    views(rec, "r02-join", "/api/workflow/runs/")


def suspend_in_a_fan_out(rec):
    """One branch of the fan-out waits: the run is suspended, and the other
    branch reports only after the resume."""
    submit(rec, "submit a split run", "r02b-split", workflow_id="wf-join")
    [start] = rec.claim("claim split start", "w1", run_id="r02b-split")
    rec.report("report split start", "w1", start, effect=effect("p0"))
    first, second = rec.claim("claim split branches", "w1", run_id="r02b-split", limit=5)
    rec.report("suspend the first branch", "w1", first, effect=effect("p1", status="suspended", wait_reason="input"))
    rec.call("contract of a split run", "GET", "/api/runs/r02b-split/resume-contract")
    rec.report("the other branch while suspended", "w1", second, status=409, effect=effect("p2"))
    rec.json("resume the branch", "POST", "/api/runs/r02b-split/resume",
             {"suspended_node_id": first["step_id"], "suspended_token_id": first["payload"]["token_id"],
              "workflow_id": "wf-join", "conversation_id": "c-r02b-split", "client_result": [1]})
    [resumed] = rec.claim("claim the resumed branch", "w2", run_id="r02b-split", limit=5)
    rec.report("the other branch before the resumed one", "w1", second, status=409, effect=effect("p2"))
    rec.report("report the resumed branch", "w2", resumed, effect=effect("p3"))
    rec.report("the other branch arrives", "w1", second, effect=effect("p2"))
    [join] = rec.claim("claim the split join", "w2", run_id="r02b-split")
    rec.report("report the split join", "w2", join, effect=effect("p4"))
    [end] = rec.claim("claim the split end", "w2", run_id="r02b-split")
    done = rec.report("report the split end", "w2", end, effect=effect("p5", result={"joined": True}))
    assert done["server_status"] == "succeeded", done
    views(rec, "r02b-split")


def suspend_and_resume(rec):
    submit(rec, "submit to suspend", "r03-wait", runtime_routes=LINE)
    rec.call("no state yet", "GET", "/api/runs/r03-wait/resume-contract")
    [start] = rec.claim("claim before suspend", "w1", run_id="r03-wait")
    rec.call("running, not suspended", "GET", "/api/runs/r03-wait/resume-contract")
    rec.report("suspend", "w1", start, effect=effect("s1", status="suspended", wait_reason="approval"))
    rec.call("contract", "GET", "/api/runs/r03-wait/resume-contract")
    body = {"suspended_node_id": "start", "suspended_token_id": "r03-wait", "workflow_id": "wf",
            "conversation_id": "c-r03-wait"}
    rec.json("resume with an unknown field", "POST", "/api/runs/r03-wait/resume", {**body, "x": 1}, status=422)
    rec.json("resume another token", "POST", "/api/runs/r03-wait/resume", {**body, "suspended_token_id": "t"},
             status=409)
    rec.json("resume", "POST", "/api/runs/r03-wait/resume", {**body, "client_result": {"ok": True}})
    rec.json("resume again", "POST", "/api/workflow/runs/r03-wait/resume", body, status=409)
    [resumed] = rec.claim("claim the resumed step", "w2", run_id="r03-wait")
    rec.report("report the resumed step", "w2", resumed, effect=effect("s2"))
    [end] = rec.claim("claim end after resume", "w2", run_id="r03-wait")
    done = rec.report("report end after resume", "w2", end, effect=effect("s3"))
    assert done["server_status"] == "succeeded", done
    views(rec, "r03-wait")


def failure(rec):
    submit(rec, "submit to fail", "r04-fail", runtime_routes=LINE)
    [start] = rec.claim("claim to fail", "w1", run_id="r04-fail")
    bad = {**effect("f0"), "contract_version": 2}
    rec.report("invalid effect", "w1", start, status=409, effect=bad)
    rec.report("neither effect nor transition", "w1", start, status=422)
    failed = rec.report("fail", "w1", start, effect=effect("f1", status="failed", errors=["boom"]))
    assert failed["server_status"] == "failed", failed
    rec.report("report on a failed run", "w1", start, status=409, effect=effect("f2"))
    assert rec.claim("nothing after failure", "w1", run_id="r04-fail") == []
    views(rec, "r04-fail")


def cancel(rec):
    # A fan-out run is cancelled with one branch claimed and one pending.
    submit(rec, "submit to cancel running", "r05-cancel", workflow_id="wf-join")
    [start] = rec.claim("claim to cancel", "w1", run_id="r05-cancel")
    rec.report("a step before the cancel", "w1", start, effect=effect("c1"))
    [branch] = rec.claim("claim one branch", "w1", run_id="r05-cancel")
    rec.call("cancel running", "POST", "/api/runs/r05-cancel/cancel")
    lane = "/api/workflow/lane/progress?conversation_id=c-r05-cancel"
    rec.call("the lane after the cancel", "GET", lane, headers=ADMIN)
    rec.report("report a branch of a cancelled run", "w1", branch, status=409, effect=effect("c2"))
    assert rec.claim("claim a step of a cancelled run", "w1", run_id="r05-cancel") == []
    rec.report("report again on a cancelled run", "w1", start, status=409, effect=effect("c1"))
    rec.call("the lane after the claim", "GET", lane, headers=ADMIN)
    rec.call("cancel again", "POST", "/api/runs/r05-cancel/cancel")
    submit(rec, "submit to cancel queued", "r06-cancel")
    rec.call("cancel queued", "POST", "/api/workflow/runs/r06-cancel/cancel")
    assert rec.claim("claim a cancelled run", "w1", run_id="r06-cancel") == []
    rec.call("cancel finished", "POST", "/api/runs/r01-line/cancel")
    rec.call("cancel missing", "POST", "/api/runs/missing/cancel")
    views(rec, "r05-cancel")
    views(rec, "r06-cancel")


def transition(work, kind, transition_id, step_seq, **fields):
    """A transition a worker reports for its claimed work."""
    return {"contract_version": 1, "transition_id": transition_id, "expected_event_seq": work["expected_event_seq"],
            "kind": kind, "run_id": work["run_id"], "workflow_id": "wf", "conversation_id": f"c-{work['run_id']}",
            "step_seq": step_seq, "node_id": work["step_id"], "token_id": work["run_id"], **fields}


def worker_reports(rec):
    """Transition reports and the store's refusals of reports."""
    submit(rec, "submit for transitions", "r07-trans", runtime_routes=LINE)
    [start] = rec.claim("claim for transitions", "w1", run_id="r07-trans")
    step = transition(start, "recorded_step_success", "t1", 1, frontier={"pending": [["end", 0, "t-end", None]]})
    stale = {**step, "expected_event_seq": start["expected_event_seq"] - 1}
    rec.report("stale transition", "w1", start, status=409, transition=stale)
    for field in ["message_id", "correlation_id"]:
        rec.json(f"empty {field}", "POST", "/internal/runtime/results",
                 {"handoff": {**handoff(start), field: ""}, "transition": step}, WORKER["w1"], 409)
    rec.json("unknown message", "POST", "/internal/runtime/results",
             {"handoff": {**handoff(start), "message_id": "lane|none"}, "effect": effect("x")}, WORKER["w1"], 409)
    rec.json("another step", "POST", "/internal/runtime/results",
             {"handoff": {**handoff(start), "step_id": "end"}, "effect": effect("x")}, WORKER["w1"], 409)
    rec.report("transition of another node", "w1", start, status=409, transition={**step, "node_id": "end"})
    rec.report("reducer refusal", "w1", start, status=409, transition={**step, "kind": "resume_result"})
    rec.report("transition", "w1", start, transition=step)
    rec.report("transition again", "w1", start, transition=step)
    rec.report("transition changed", "w1", start, status=409, transition={**step, "update": {"k": 1}})
    [end] = rec.claim("claim after a transition", "w2", run_id="r07-trans")
    rec.report("a route from the last node", "w2", end, status=409, effect=effect("x", route_next=["more"]))
    rec.report("reused transition id", "w2", end, status=409,
               transition={**transition(end, "recorded_step_success", "t1", 2), "token_id": "t-end"})
    done = rec.report("last transition", "w2", end,
                      transition={**transition(end, "recorded_step_success", "t2", 2), "token_id": "t-end",
                                  "frontier": {}, "result": [1, "two"]})
    assert done["server_status"] == "succeeded", done
    views(rec, "r07-trans")


def resume_refusals(rec):
    body = {"suspended_node_id": "start", "suspended_token_id": "r01-line", "workflow_id": "wf",
            "conversation_id": "c-r01-line"}
    rec.call("resume a finished run", "POST", "/api/runs/r01-line/resume", body)
    rec.call("resume under another workflow", "POST", "/api/runs/r01-line/resume", {**body, "workflow_id": "other"})
    rec.call("resume a run cancelled while queued", "POST", "/api/runs/r06-cancel/resume",
             {**body, "conversation_id": "c-r06-cancel"})
    rec.call("resume a missing run", "POST", "/api/runs/missing/resume", body)
    rec.call("resume without a body", "POST", "/api/runs/r01-line/resume", content=b"")
    # A suspended run is cancelled; it cannot be resumed afterwards.
    submit(rec, "submit to cancel suspended", "r08-held", runtime_routes=LINE)
    held = {"suspended_node_id": "start", "suspended_token_id": "r08-held", "workflow_id": "wf",
            "conversation_id": "c-r08-held"}
    rec.call("resume a run without state", "POST", "/api/runs/r08-held/resume", held)
    [start] = rec.claim("claim to hold", "w1", run_id="r08-held")
    rec.report("hold", "w1", start, effect=effect("h1", status="suspended", wait_reason="review"))
    rec.call("cancel suspended", "POST", "/api/runs/r08-held/cancel")
    rec.call("resume cancelled", "POST", "/api/runs/r08-held/resume", held)
    views(rec, "r08-held")


def paging(rec):
    events = rec.json("all events", "GET", "/api/runs/r02-join/events/poll")["events"]
    seqs = [event["seq"] for event in events]
    rec.call("a page", "GET", f"/api/runs/r02-join/events/poll?after_seq={seqs[1]}&limit=2")
    rec.call("a page of zero", "GET", "/api/runs/r02-join/events/poll?limit=0")
    rec.call("past the end", "GET", f"/api/runs/r02-join/events/poll?after_seq={seqs[-1]}")
    rec.call("stream after", "GET", f"/api/workflow/runs/r02-join/events?after_seq={seqs[-3]}")
    rec.call("stream reconnect", "GET", "/api/runs/r02-join/events", headers={**CLIENT, "last-event-id": str(seqs[-2])})
    rec.call("checkpoint by a signed number", "GET", "/api/runs/r02-join/checkpoints/+2")
    rec.call("replay to step 3", "GET", "/api/workflow/runs/r02-join/replay?target_step_seq=3")


ODD_WORKER = 'w "\u00e9"\\\u2028'
ODD_VALUES = {"b": 1.0, "a": [1e2, 1.5e-7, -0.0, 18446744073709551615, -9223372036854775808],
              "\u00e9": "\u2028\U0001f600", "nested": {"z": None, "y": True, "": "\u0001"}}


def odd_texts(rec):
    """Names, ids and values that need escaping, and numbers in every form,
    through the bodies, the store texts and the stored payloads."""
    submit(rec, "submit odd values", "r09-odd", runtime_routes=LINE, initial_state=ODD_VALUES,
           user_id="u \"\u00e9\"", node_ops={"end": "\u00e9 \"op\""})
    headers = bearer(ODD_WORKER.upper(), ("worker",))
    answer = rec.json("claim by an odd name", "POST", "/internal/runtime/claim",
                      {"claimed_by": ODD_WORKER.upper(), "run_id": "r09-odd"}, headers)
    [start] = answer["work"]
    rec.json("report by another odd name", "POST", "/internal/runtime/results",
             {"handoff": {**handoff(start), "claimed_by": ODD_WORKER}, "effect": effect("o")},
             bearer(ODD_WORKER, ("worker",)), 409)
    rec.json("an odd message id", "POST", "/internal/runtime/results",
             {"handoff": {**handoff(start), "message_id": 'lane|"\u00e9\\\n'}, "effect": effect("o")}, headers, 409)
    rec.json("report odd values", "POST", "/internal/runtime/results",
             {"handoff": handoff(start), "effect": effect("o1", usage=ODD_VALUES, trace_events=[ODD_VALUES, "\u00e9"],
                                                            update=ODD_VALUES, result=ODD_VALUES)}, headers)
    [end] = rec.claim("claim odd op", "w1", run_id="r09-odd")
    rec.report("finish with odd values", "w1", end, effect=effect("o2", result=ODD_VALUES))
    views(rec, "r09-odd")


def capabilities(rec):
    rec.call("approve", "POST", "/api/workflow/capabilities/approve",
             {"action": " Deploy ", "subject": " Bob ", "capabilities": ["Service.Manage", "x"]}, OWNER)
    rec.call("approve refused", "POST", "/api/workflow/capabilities/approve",
             {"action": "a", "subject": "bob", "capabilities": ["y"]}, ADMIN)
    rec.call("revoke", "POST", "/api/workflow/capabilities/revoke", {"capability": "Project_View", "subject": "carol"},
             OWNER)
    rec.call("refused by revocation", "GET", "/api/workflow/capabilities", headers=bearer("carol", role="rw"))
    rec.call("invalid approval", "POST", "/api/workflow/capabilities/approve", {"action": "a"}, OWNER)
    rec.call("visibility", "GET", "/api/workflow/visibility",
             headers=bearer("V", ns="Beta,alpha", tenant="North", workspace="Ops"))
    rec.call("bob's snapshot", "GET", "/api/workflow/capabilities", headers=bearer("bob", caps="project_view"))
    rec.call("snapshot", "GET", "/api/workflow/capabilities", headers=OWNER)


def syscalls(rec):
    def syscall(step, op, args, headers=CLIENT, **extra):
        rec.call(step, "POST", f"/api/syscall/v1/{op}", {"args": args, **extra}, headers)

    rec.call("syscall list", "GET", "/api/syscall/v1")
    syscall("spawn", "spawn_process", {"workflow_id": "wf", "conversation_id": "c-r10", "run_id": "r10-spawn"},
            version=" v2 ")
    syscall("spawn refused", "spawn_process", {"workflow_id": "wf", "conversation_id": "c", "extra": 1})
    syscall("spawn by a reader", "spawn_process", {"workflow_id": "wf", "conversation_id": "c"}, VIEWER)
    syscall("checkpoint", "checkpoint", {"run_id": "r03-wait", "step_seq": 1})
    syscall("checkpoint missing", "checkpoint", {"run_id": "missing", "step_seq": 1})
    syscall("checkpoint without step", "checkpoint", {"run_id": "r03-wait"})
    syscall("resume not suspended", "resume", {"run_id": "r03-wait", "suspended_node_id": "start",
                                               "suspended_token_id": "r03-wait", "workflow_id": "wf",
                                               "conversation_id": "c-r03-wait"})
    syscall("terminate", "terminate_process", {"run_id": "r10-spawn"})
    syscall("terminate missing", "terminate_process", {"run_id": "missing"})
    syscall("not cut over", "send_message", {})
    syscall("approval", "request_approval", {"action": "grant", "capability": "read_graph", "subject": "bob"})
    syscall("denied", "request_approval", {"action": "deny"})
    rec.call("syscall audit", "GET", "/api/syscall/v1/audit")


def operations(rec):
    # A poison message of the runtime lane: the claim dead-letters it.
    rec.store.call("project_lane_message", message_id="poison", namespace="workflow", purpose="system",
                   inbox_id="workflow-runtime", conversation_id="c-r04-fail", recipient_id="python-worker",
                   sender_id="native-scheduler", msg_type="workflow.step.execute", status="pending", created_at=1,
                   available_at=1, run_id="r04-fail", step_id="end", correlation_id="r04-fail",
                   payload_json="{not json")
    assert rec.claim("claim the poison", "w1") == []
    rec.call("dead letters", "GET", "/api/workflow/dead-letters", headers=ADMIN)
    rec.call("replay refused", "POST", "/api/workflow/dead-letters/r04-fail/replay", headers=VIEWER)
    rec.call("replay", "POST", "/api/workflow/dead-letters/r04-fail/replay", headers=ADMIN)
    rec.call("replay nothing", "POST", "/api/workflow/dead-letters/r04-fail/replay?x=1", headers=ADMIN)
    # An orphaned claim: the lease runs out, repair gives the message back.
    submit(rec, "submit to orphan", "r11-orphan", runtime_routes=LINE)
    submit(rec, "submit to take over", "r12-taken", runtime_routes=LINE)
    [orphan] = rec.claim("claim briefly", "w1", run_id="r11-orphan", lease_seconds=2)
    [taken] = rec.claim("claim briefly too", "w1", run_id="r12-taken", lease_seconds=2)
    rec.call("repair before the leases end", "POST", "/api/workflow/messages/repair-orphans", headers=ADMIN)
    time.sleep(3.1)  # SQLite leases end on whole seconds
    rec.report("report after the lease", "w1", orphan, status=409, effect=effect("o1"))
    [again] = rec.claim("take over an expired lease", "w2", run_id="r12-taken")
    rec.report("report by the first claimant", "w1", taken, status=409, effect=effect("k1"))
    # Transition ids are unique across runs: an effect id that another run
    # recorded is refused, in the same words on both stores (SAME_ANSWERS).
    rec.report("an effect id of another run", "w2", again, status=409, effect=effect("e1"))
    rec.report("report by the new claimant", "w2", again, effect=effect("k1"))
    rec.call("repair refused", "POST", "/api/workflow/messages/repair-orphans", headers=bearer("x", caps="other"))
    rec.call("repair", "POST", "/api/workflow/messages/repair-orphans?inbox_id=workflow-runtime", headers=VIEWER)
    rec.call("repair again", "POST", "/api/workflow/messages/repair-orphans", headers=VIEWER)
    for path in ["budget", "resources", "catalog/ops", "dead-letters?limit=0", "lane/progress",
                 "lane/progress?run_id=r02-join&conversation_id=c-r02-join", "lane/progress?conversation_id=c-r04-fail",
                 "budget/history", "budget/history?limit=1", "operator/dashboard", "scheduler/timeline?limit=30",
                 "scheduler/timeline?run_id=r01-line"]:
        rec.call(f"view {path}", "GET", f"/api/workflow/{path}", headers=ADMIN)


def other_roads(rec):
    """Missing runs, refused bodies and requests, the MCP tools over the
    run views."""
    for method, path in [("GET", "/api/runs/missing"), ("GET", "/api/runs/missing/events/poll"),
                         ("GET", "/api/runs/missing/steps"), ("POST", "/api/runs/missing/resume"),
                         ("GET", "/api/runs/r01-line/evidence"), ("GET", "/api/runs/r01-line/checkpoints/7a"),
                         ("GET", "/api/runs/r01-line/checkpoints/9"), ("GET", "/api/runs/r01-line/replay")]:
        rec.call(f"{method} {path}", method, path)
    for number, (name, arguments) in enumerate([("workflow.run_status", {"run_id": "r01-line"}),
                                                 ("workflow.run_events", {"run_id": "r02-join", "limit": 3}),
                                                 ("workflow.run_status", {"run_id": "missing"})]):
        rec.call(f"mcp {name} {number}", "POST", "/mcp/workflow",
                 {"jsonrpc": "2.0", "id": number, "method": "tools/call",
                  "params": {"name": name, "arguments": arguments}})
    rec.call("empty submission", "POST", "/api/workflow/runs", content=b"")
    rec.call("claim without the worker role", "POST", "/internal/runtime/claim", {"claimed_by": "w1"}, CLIENT)
    rec.call("claim in another name", "POST", "/internal/runtime/claim", {"claimed_by": "w2"}, WORKER["w1"])
    rec.call("claim with a bad lease", "POST", "/internal/runtime/claim", {"claimed_by": "w1", "lease_seconds": 0},
             WORKER["w1"])


def a_refused_start(rec):
    """An event written between the admission and the first claim: the
    start transition is refused at every claim, so the claim sets its
    message aside and answers without it."""
    submit(rec, "submit to go stale", "r12b-stale", runtime_routes=LINE)
    rec.store.call("append_server_run_event", run_id="r12b-stale", event_type="run.note", payload_json='{"n":1}')
    rec.claim("claim a stale admission", "w1", run_id="r12b-stale")
    rec.call("the stale run", "GET", "/api/runs/r12b-stale")
    rec.call("cancel the stale run", "POST", "/api/runs/r12b-stale/cancel")


MAX_QUEUE = 8
MAX_LEASE = 600  # MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS of both servers


def queue_bound(rec):
    """Submissions until the bound of the queue; the generated run id."""
    time.sleep(0.005)  # the generated id sorts anywhere: a millisecond of its own
    rec.json("submit with a generated id", "POST", "/api/workflow/runs", {"workflow_id": "wf", "conversation_id": "c"},
             status=202)
    time.sleep(0.005)
    for number in range(MAX_QUEUE + 1):
        answer = rec.call(f"fill {number}", "POST", "/api/workflow/runs",
                          {"run_id": f"r13-fill-{number}", "workflow_id": "wf", "conversation_id": "c",
                           "priority_class": "batch"})
        if answer.status_code == 429:
            break
    else:
        raise AssertionError("the queue never filled")
    rec.call("spawn into a full queue", "POST", "/api/syscall/v1/spawn_process",
             {"args": {"workflow_id": "wf", "conversation_id": "c", "run_id": "r14-late"}})
    rec.call("resubmit into a full queue", "POST", "/api/workflow/runs",
             {"run_id": "r13-fill-0", "workflow_id": "wf", "conversation_id": "c", "priority_class": "batch"})
    # Claims of the whole lane: live leases earlier in the lane are passed
    # over, on both stores.
    rec.claim("claim the oldest waiting work", "w1", limit=2)
    rec.claim("claim past live leases", "w2", limit=1)
    rec.call("dashboard at the end", "GET", "/api/workflow/operator/dashboard", headers=ADMIN)


def a_lease_past_the_longest(rec):
    """A lease past the server's longest (MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS),
    also one past PostgreSQL's interval range: refused alike on both stores,
    before either store is asked (SAME_ANSWERS)."""
    for seconds in (MAX_LEASE + 1, 10**13):
        rec.call(f"a lease of {seconds} s", "POST", "/internal/runtime/claim",
                 {"claimed_by": "w1", "run_id": "r13-fill-3", "lease_seconds": seconds}, WORKER["w1"])


def nul_texts(rec):
    """Texts holding U+0000, which a PostgreSQL text value cannot hold: a
    text that reaches a statement fails there (PER_BACKEND), one compared
    in memory is refused alike. None of the steps changes what either
    store holds."""
    nul_worker = "w\u0000"
    rec.call("a NUL in a claimant", "POST", "/internal/runtime/claim",
             {"claimed_by": nul_worker, "run_id": "r01-line"}, bearer(nul_worker, ("worker",)))
    rec.call("a NUL in a resumed identity", "POST", "/api/runs/r03-wait/resume",
             {"suspended_node_id": "start", "suspended_token_id": "r03-wait", "workflow_id": "w\u0000f",
              "conversation_id": "c-r03-wait"})


NUL = "\u0000"
NUL_RUNS = ("n-workflow_id", "n-conversation_id", "n-start_node_id", "n-initial_state", "n-spawn")


def nul_texts_of_writes(rec):
    """Texts holding U+0000 on routes that write them (a corpus of its own:
    SQLite admits what PostgreSQL refuses, so the main corpus's queue and
    views would part). SQLite stores them like any other text; PostgreSQL
    refuses each as the client's error naming its field (NUL_WRITES)."""
    for field in ("workflow_id", "conversation_id", "run_id", "start_node_id"):
        body = {"run_id": f"n-{field}", "workflow_id": "wf", "conversation_id": "c-nul", field: f"x{NUL}y"}
        rec.call(f"a NUL in a submitted {field}", "POST", "/api/workflow/runs", body)
    # Within the state it records: its jsonb read of the start would refuse it
    # at every claim.
    rec.call("a NUL in a submitted initial_state", "POST", "/api/workflow/runs",
             {"run_id": "n-initial_state", "workflow_id": "wf", "conversation_id": "c-nul",
              "initial_state": {"x": f"a{NUL}b"}})
    rec.call("a NUL in a spawned run's workflow_id", "POST", "/api/syscall/v1/spawn_process",
             {"args": {"run_id": "n-spawn", "workflow_id": f"w{NUL}", "conversation_id": "c-nul"}})
    rec.call("a NUL in a declared service_id", "POST", "/api/workflow/services",
             {"service_id": f"s{NUL}", "target_ref": "wf"})
    rec.call("a NUL in a design node id", "POST", "/api/workflow/design/wf-nul/nodes",
             {"designer_id": "client", "node_id": f"n{NUL}", "label": "n"})
    for run_id in NUL_RUNS:
        rec.call(f"run {run_id} after the NUL texts", "GET", f"/api/runs/{run_id}")


def drop_table(store, table):
    """Drops a table of the database behind `store` (a SqliteBridge or a
    PgBridge)."""
    if isinstance(store, SqliteBridge):
        with sqlite3.connect(store.path) as conn:
            conn.execute(f"DROP TABLE {table}")
        return
    with psycopg.connect(store.dsn, autocommit=True) as conn:
        conn.execute(f'DROP TABLE "{store.schema}"."{table}" CASCADE')


def store_failures(rec):
    """Every family meets a store that fails: the same statuses and codes,
    each store's own text."""
    drop_table(rec.store, "server_run_events")
    for step, method, path, body, headers in [
            ("events of a broken store", "GET", "/api/runs/r01-line/events/poll", None, CLIENT),
            ("steps of a broken store", "GET", "/api/runs/r01-line/steps", None, CLIENT),
            ("resume on a broken store", "POST", "/api/runs/r03-wait/resume",
             {"suspended_node_id": "start", "suspended_token_id": "r03-wait", "workflow_id": "wf",
              "conversation_id": "c-r03-wait"}, CLIENT),
            ("cancel on a broken store", "POST", "/api/runs/r13-fill-1/cancel", None, CLIENT),
            ("resources of a broken store", "GET", "/api/workflow/resources", None, ADMIN),
            ("claim on a broken store", "POST", "/internal/runtime/claim", {"claimed_by": "w1"}, WORKER["w1"]),
            ("checkpoint syscall on a broken store", "POST", "/api/syscall/v1/checkpoint",
             {"args": {"run_id": "r01-line", "step_seq": 1}}, CLIENT)]:
        rec.call(step, method, path, body, headers)
    drop_table(rec.store, "projected_lane_messages")
    for step, method, path, headers in [
            ("dead letters of a broken store", "GET", "/api/workflow/dead-letters", ADMIN),
            ("replay on a broken store", "POST", "/api/workflow/dead-letters/r04-fail/replay", ADMIN),
            ("repair on a broken store", "POST", "/api/workflow/messages/repair-orphans", ADMIN)]:
        rec.call(step, method, path, headers=headers)
    rec.call("submit to a broken store", "POST", "/api/workflow/runs",
             {"run_id": "r15-broken", "workflow_id": "wf", "conversation_id": "c"})


# Run ids sort in the order the corpus creates them: runs are listed newest
# first by creation time, then by id, and two runs may share a millisecond.
CORPUS = [linear_run, fan_out_and_join, suspend_in_a_fan_out, suspend_and_resume, failure, cancel, worker_reports,
          resume_refusals, paging, odd_texts, capabilities, syscalls, operations, other_roads, a_refused_start,
          queue_bound, a_lease_past_the_longest, nul_texts, store_failures]


def run_corpus(backend, settings, store, parts=CORPUS):
    with Server(JWT_SECRET=SECRET, MARNIVOLE_RUNTIME_MAX_QUEUE=str(MAX_QUEUE),
                MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS=str(MAX_LEASE), **settings) as server, \
            httpx.Client(base_url=server.url, timeout=30) as client:
        assert client.get("/health").status_code == 200  # the store is ready
        rec = Recorder(backend, client, store)
        for part in parts:
            part(rec)
        return rec.normal()


# Steps whose answers the stores define apart: each step's check of its two
# normalised answers, (status, content type, body) on SQLite and on
# PostgreSQL.


def nul_refused(field):
    """PostgreSQL's answer to a request text holding U+0000 that reaches a
    statement: a PostgreSQL text value cannot hold it, so the client's
    error, naming the field."""
    return (422, "application/json", {"code": "MARNIVOLE_INVALID_REQUEST",
                                      "message": f"{field} must not contain U+0000 (a PostgreSQL text cannot hold it)"})


def nul_in_a_statement(sqlite, postgres):
    # SQLite keeps U+0000 in a text like any other character.
    return sqlite == (200, "application/json", {"work": []}) and postgres == nul_refused("claimed_by")


PER_BACKEND = {
    "a NUL in a claimant": nul_in_a_statement,
}

# Steps whose answer, the same on both stores, is also pinned here: it names
# the request's field and carries nothing of the database (no engine text,
# no other run).
LONGEST_LEASE = {"code": "MARNIVOLE_INVALID_REQUEST",
                 "message": "lease_seconds must be at most 600 (the longest lease this server grants)"}
SAME_ANSWERS = {
    "an effect id of another run": (409, "application/json", {
        "code": "MARNIVOLE_RUNTIME_RESULT_CONFLICT",
        "message": "effect.effect_id is recorded already for another step (ids are unique over all runs); nothing "
                   "of this result was written: report it again under an id of its own"}),
    "a lease of 601 s": (422, "application/json", LONGEST_LEASE),
    f"a lease of {10**13} s": (422, "application/json", LONGEST_LEASE),
    "claim on a broken store": (409, "application/json", {
        "code": "MARNIVOLE_RUNTIME_CLAIM_CONFLICT",
        "message": "the database failed while leasing work; nothing was leased, claim again"}),
}


def test_the_corpus_answers_alike_on_both_backends(tmp_path, pg_dsn, pg_schema):
    # The two servers run side by side; each corpus waits out its leases.
    with ThreadPoolExecutor(2) as pool:
        on_sqlite = pool.submit(run_corpus, "sqlite", *sqlite_backend(tmp_path))
        on_postgres = pool.submit(run_corpus, "postgres", *postgres_backend(pg_dsn, pg_schema))
        sqlite, postgres = on_sqlite.result(), on_postgres.result()
    steps = [step for step, *_ in sqlite]
    assert steps == [step for step, *_ in postgres]
    assert len(set(steps)) == len(steps), "step names name one step each"
    for on_sqlite, on_postgres in zip(sqlite, postgres):
        step = on_sqlite[0]
        if step in PER_BACKEND:
            assert PER_BACKEND[step](on_sqlite[1:], on_postgres[1:]), (on_sqlite, on_postgres)
            continue
        assert on_sqlite == on_postgres, step
        if step in SAME_ANSWERS:
            assert tuple(on_sqlite[1:]) == SAME_ANSWERS[step], on_sqlite
    assert set(SAME_ANSWERS) <= set(steps)


# The steps of nul_texts_of_writes: SQLite's status, and the field that
# PostgreSQL's refusal names.
NUL_WRITES = {
    "a NUL in a submitted workflow_id": (202, "workflow_id"),
    "a NUL in a submitted conversation_id": (202, "conversation_id"),
    "a NUL in a submitted run_id": (202, "run_id"),
    "a NUL in a submitted start_node_id": (202, "start_node_id"),
    "a NUL in a submitted initial_state": (202, "initial_state.x"),
    "a NUL in a spawned run's workflow_id": (200, "args.workflow_id"),
    "a NUL in a declared service_id": (200, "service_id"),
    "a NUL in a design node id": (200, "node_id"),
}


def test_texts_with_nul_are_the_clients_error_on_postgres(tmp_path, pg_dsn, pg_schema):
    with ThreadPoolExecutor(2) as pool:
        on_sqlite = pool.submit(run_corpus, "sqlite", *sqlite_backend(tmp_path), parts=[nul_texts_of_writes])
        on_postgres = pool.submit(run_corpus, "postgres", *postgres_backend(pg_dsn, pg_schema),
                                  parts=[nul_texts_of_writes])
        sqlite, postgres = dict((step, rest) for step, *rest in on_sqlite.result()), \
            dict((step, rest) for step, *rest in on_postgres.result())
    for step, (status, field) in NUL_WRITES.items():
        assert sqlite[step][0] == status, (step, sqlite[step])
        assert tuple(postgres[step]) == nul_refused(field), (step, postgres[step])
    # Nothing of the refused writes reached PostgreSQL.
    for run_id in NUL_RUNS:
        step = f"run {run_id} after the NUL texts"
        assert (sqlite[step][0], postgres[step][0]) == (200, 404), (step, sqlite[step], postgres[step])
