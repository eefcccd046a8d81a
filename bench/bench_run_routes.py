"""The run routes under load, on a SQLite file, ours (`api_run_server`)
against a FastAPI app under uvicorn that reads the same file with sqlite3
and builds the same answers in Python:

- the event stream of one run with 200 events, 1,000 concurrent keep-alive
  clients (wrk), every second request a reconnect with Last-Event-ID 100
  (so 150 frames a request on average): frames/s, p99 and the server's peak
  RSS;
- the steps view of a run with 10,000 recorded steps, one client at a time:
  latency (p50, p99) and requests/s.

Needs the Debian package wrk and, in the virtual environment, fastapi and
uvicorn (the bench extra).
"""

from __future__ import annotations

import json
import pathlib
import sqlite3
import tempfile
import textwrap

import httpx

import http_peers
import marnivole._native as native
from run import Report

STREAM_EVENTS = 200
STREAM_CLIENTS = 1000
STEPS = 10000

RECONNECT_LUA = textwrap.dedent(
    """
    counter = 0
    request = function()
      counter = counter + 1
      if counter % 2 == 0 then
        return wrk.format("GET", nil, {["Last-Event-ID"] = "RESUME_AFTER"})
      end
      return wrk.format("GET", nil)
    end
    """
)

# The peer: the same routes in Python over the same file.
PEER = textwrap.dedent(
    """
    import json, sqlite3, uvicorn
    from fastapi import FastAPI, Request
    from fastapi.responses import Response

    PATH = {path!r}
    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)

    def rows(run_id, after, limit):
        with sqlite3.connect(PATH) as conn:
            return conn.execute(
                "SELECT seq, run_id, event_type, payload_json, created_at_ms FROM server_run_events "
                "WHERE run_id = ? AND seq > ? ORDER BY seq LIMIT ?", (run_id, after, limit)).fetchall()

    def dumps(value):
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False)

    @app.get("/api/runs/{{run_id}}/events")
    def stream(run_id: str, request: Request):
        after = request.headers.get("last-event-id") or request.query_params.get("after_seq") or "0"
        frames = []
        for seq, run, event_type, payload_json, created in rows(run_id, int(after), 10000):
            data = {{"run_id": run, "event_type": event_type, "created_at_ms": created}}
            try:
                payload = json.loads(payload_json)
            except ValueError:
                payload = None
            if isinstance(payload, dict):
                data.update(payload)
            name = data["event_type"] if isinstance(data["event_type"], str) else "run.event"
            frames.append(f"id: {{seq}}\\nevent: {{name}}\\ndata: {{dumps(data)}}\\n\\n")
        return Response("".join(frames), media_type="text/event-stream; charset=utf-8")

    @app.get("/api/runs/{{run_id}}/steps")
    def steps(run_id: str):
        kept = []
        for seq, run, event_type, payload_json, created in rows(run_id, 0, 200000):
            if event_type != "workflow.recorded_transition.v1":
                continue
            try:
                payload = json.loads(payload_json)
            except ValueError:
                continue
            reduced = payload.get("reduced") if isinstance(payload, dict) else None
            state = reduced.get("state") if isinstance(reduced, dict) else None
            if state is None or not isinstance(payload.get("transition_id"), str):
                continue
            step = state.get("last_step_seq") if isinstance(state, dict) else None
            if type(step) is not int or not -2**63 <= step < 2**63 or not isinstance(state.get("workflow_id"), str):
                continue
            node = state.get("last_node_id")
            node = node if isinstance(node, str) else ""
            if step < 0:
                continue
            errors = reduced.get("errors")
            snapshot = (step, node, payload["transition_id"], state["workflow_id"],
                        bool(errors) if isinstance(errors, list) else False, reduced.get("result"), seq, created)
            if kept and kept[-1][0] == step and kept[-1][1] == node:
                kept[-1] = snapshot
            else:
                kept.append(snapshot)
        rows_out = [{{"node_id": f"wf_step|{{run_id}}|{{s[0]}}", "step_seq": s[0], "workflow_id": s[3],
                     "workflow_node_id": s[1], "op": s[1], "status": "failure" if s[4] else "success",
                     "duration_ms": 0, "result": s[5], "event_seq": s[6], "created_at_ms": s[7],
                     "transition_id": s[2]}} for s in kept]
        return Response(dumps({{"run_id": run_id, "steps": rows_out}}), media_type="application/json")

    uvicorn.run(app, host="127.0.0.1", port={port}, log_level="warning", access_log=False)
    """
)


def store_call(path, kind, **fields):
    return json.loads(native.store_sqlite_json(json.dumps({"path": str(path), "operation": {"kind": kind, **fields}})))


def transition(kind, transition_id, expected, step, **fields):
    return {"contract_version": 1, "transition_id": transition_id, "expected_event_seq": expected, "kind": kind,
            "run_id": "r1", "workflow_id": "w1", "conversation_id": "c1", "step_seq": step, **fields}


def stream_database(directory):
    path = pathlib.Path(directory) / "stream.sqlite"
    store_call(path, "create_server_run", run_id="r1", conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
    for i in range(STREAM_EVENTS):
        store_call(path, "append_server_run_event", run_id="r1", event_type="workflow.step.progress",
                   payload_json=json.dumps({"node_id": f"n{i % 7}", "step_seq": i, "tokens": 40 + i,
                                            "text": "partial answer " * 4}))
    return path


def steps_database(directory):
    """A run whose 10,000 recorded steps are written as the store writes
    them: one real recorded step, its payload repeated with the step, node,
    transition id and state of each later step."""
    path = pathlib.Path(directory) / "steps.sqlite"
    store_call(path, "create_server_run", run_id="r1", conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
    started = store_call(path, "apply_recorded_runtime_transition", transition=transition(
        "start", "t-start", 0, 0, user_turn_node_id="t", initial_state={"question": "hi"},
        frontier={"pending": [["n0", 0, "tok-0", None]]}))
    store_call(path, "apply_recorded_runtime_transition", transition=transition(
        "recorded_step_success", "t-1", started["event_seq"], 1, node_id="n0", token_id="tok-0",
        update={"answer": 1}, frontier={"pending": [["n1", 0, "tok-1", None]]}))
    with sqlite3.connect(path) as conn:
        (template,) = conn.execute("SELECT payload_json FROM server_run_events ORDER BY seq DESC LIMIT 1").fetchone()
        payload = json.loads(template)
        rows = []
        for step in range(2, STEPS + 1):
            payload["transition_id"] = f"t-{step}"
            payload["reduced"]["transition_id"] = f"t-{step}"
            state = payload["reduced"]["state"]
            state["last_step_seq"] = step
            state["last_node_id"] = f"n{step % 7}"
            state["state"] = {"question": "hi", "answer": step, "notes": ["step"] * 4}
            payload["reduced"]["result"] = {"answer": step}
            rows.append(("r1", "workflow.recorded_transition.v1", json.dumps(payload, separators=(",", ":")),
                         1_700_000_000_000 + step))
        conn.executemany("INSERT INTO server_run_events (run_id, event_type, payload_json, created_at_ms) "
                         "VALUES (?, ?, ?, ?)", rows)
    return path


def peak_rss_mb(process):
    for line in pathlib.Path(f"/proc/{process.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmHWM")


def ours(path):
    return http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                    {"MARNIVOLE_META_SQLITE_PATH": str(path)})


def peer(path):
    port = http_peers.free_port()
    return http_peers.child_process(PEER.format(path=str(path), port=port), port)


def stream_report():
    lua = RECONNECT_LUA.replace("RESUME_AFTER", str(STREAM_EVENTS // 2))
    frames_per_request = (STREAM_EVENTS + STREAM_EVENTS // 2) / 2
    results = {}
    body = None
    with tempfile.TemporaryDirectory() as directory:
        path = stream_database(directory)
        for name, server in (("ours", ours), ("uvicorn", peer)):
            with server(path) as (url, process):
                answer = httpx.get(url + "/api/runs/r1/events").content
                body = body or answer
                assert answer == body and answer.count(b"\n\n") == STREAM_EVENTS, name
                figures = http_peers.load(url + "/api/runs/r1/events", connections=STREAM_CLIENTS, duration="10s",
                                          lua=lua)
                results[name] = {"frames/s": figures["requests/s"] * frames_per_request, "p99 ms": figures["p99 ms"],
                                 "peak RSS MB": peak_rss_mb(process)}
    return results["ours"], {"uvicorn": results["uvicorn"]}


def steps_report():
    results = {}
    body = None
    with tempfile.TemporaryDirectory() as directory:
        path = steps_database(directory)
        for name, server in (("ours", ours), ("uvicorn", peer)):
            with server(path) as (url, _):
                answer = httpx.get(url + "/api/runs/r1/steps", timeout=60).json()
                body = body or answer
                assert answer == body and len(answer["steps"]) == STEPS, name
                results[name] = http_peers.load(url + "/api/runs/r1/steps", connections=1, duration="10s")
    return results["ours"], {"uvicorn": results["uvicorn"]}


def reports():
    if not http_peers.wrk_available():
        raise RuntimeError("wrk is not installed (Debian package wrk)")
    yield Report("stream_1000_clients", stream_report, target=">= 1", higher_is_better=("frames/s",))
    yield Report("steps_10000", steps_report, target=">= 1", higher_is_better=("requests/s",))
