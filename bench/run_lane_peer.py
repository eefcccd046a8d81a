"""The peer of the run-lane benchmark: a FastAPI app under uvicorn that
does the steps of a one-step run on the store's own tables, in Python.

    python bench/run_lane_peer.py PORT sqlite PATH
    python bench/run_lane_peer.py PORT pg DSN SCHEMA

The tables are created beforehand by our store (the same schema for both
servers). Each route is one transaction:

- POST /api/workflow/runs: the design lookups, then the admission (on
  PostgreSQL under a transaction-level advisory lock, as queue admission is
  serialised): the run must not exist, the open runtime messages are counted
  against the bound, then the run row, its "run.created" event and the
  "workflow.run.execute" lane message with the admission payload;
- POST /internal/runtime/claim: lease due messages of the runtime inbox
  (FOR UPDATE SKIP LOCKED on PostgreSQL, an immediate transaction on
  SQLite), record the start event, mark the run running, stamp the payload;
- POST /internal/runtime/results: check the lease holder, record the step
  and completion events, finish the run with its result, complete the
  message.

It keeps no reducer: the recorded events carry the transition id and a
small state, so its work per run is a lower bound of what a full runtime
does. Roles come from the trusted "x-marnivole-roles" header (loopback), as
ours is run in the benchmark. GET /health answers the bytes of
PEER_HEALTH_BODY (ours, in the benchmark). sqlite3 connections are one per thread and
writes take one process-wide lock (waiting on SQLite's busy handler would
only slow it down); psycopg connections are one per thread.
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time
import uuid

import uvicorn
from fastapi import FastAPI, Request
from fastapi.responses import Response

NAMESPACE = "workflow"
INBOX = "workflow-runtime"
MAX_QUEUE = 128


def dumps(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def answer(status: int, body) -> Response:
    return Response(dumps(body), status_code=status, media_type="application/json")


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def admission_payload(run_id: str, workflow_id: str, conversation_id: str) -> dict:
    return {"contract_version": 1, "kind": "workflow.run.execute", "run_id": run_id, "workflow_id": workflow_id,
            "conversation_id": conversation_id, "turn_node_id": f"wf_turn|{run_id}", "user_id": None,
            "initial_state": {"_rt_worker_protocol": "sync-v1"}, "priority_class": "foreground",
            "token_budget": None, "time_budget_ms": None, "runtime_kind": "sync", "worker_protocol": "sync-v1",
            "join_node_ids": [], "start_join_mask": 0, "start_node_id": "start", "op": "noop", "runtime_routes": []}


def transition_event(transition_id: str, run_id: str, status: str, handoff=None, result=None) -> str:
    state = {"contract_version": 1, "run_id": run_id, "status": status, "last_node_id": "start",
             "last_token_id": run_id, "state": {"_rt_worker_protocol": "sync-v1"},
             "frontier": {"pending": [] if status != "running" else [["start", 0, run_id, None]], "suspended": []}}
    return dumps({"contract_version": 1, "transition_id": transition_id, "worker_handoff": handoff,
                  "reduced": {"transition_id": transition_id, "state": state, "result": result, "errors": []}})


class SqliteLane:
    """The steps on a SQLite file (placeholders "?")."""

    def __init__(self, path: str):
        import sqlite3

        self.sqlite3 = sqlite3
        self.path = path
        self.local = threading.local()
        self.write_lock = threading.Lock()

    def connection(self):
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = self.sqlite3.connect(self.path, isolation_level=None, check_same_thread=False, timeout=30)
            conn.execute("PRAGMA journal_mode=WAL")
            conn.execute("PRAGMA synchronous=NORMAL")
            self.local.conn = conn
        return conn

    def read(self, sql, params):
        return self.connection().execute(sql, params).fetchall()

    def transaction(self, body):
        conn = self.connection()
        with self.write_lock:
            conn.execute("BEGIN IMMEDIATE")
            try:
                value = body(lambda sql, params=(): conn.execute(sql, params))
            except BaseException:
                conn.execute("ROLLBACK")
                raise
            conn.execute("COMMIT")
        return value

    def lock_admission(self, execute):
        pass  # the immediate transaction already serialises writers

    def claim_rows(self, execute, claimed_by, lease_seconds, run_id, limit):
        now = int(time.time())
        rows = execute(
            "SELECT message_id,run_id,step_id,correlation_id,payload_json FROM projected_lane_messages "
            "WHERE namespace=? AND inbox_id=? AND run_id=? AND ((status='pending' AND available_at<=?) OR "
            "(status='claimed' AND lease_until<?)) ORDER BY seq LIMIT ?",
            (NAMESPACE, INBOX, run_id, now, now, limit)).fetchall()
        lease_until = now + lease_seconds
        for row in rows:
            execute("UPDATE projected_lane_messages SET status='claimed',claimed_by=?,lease_until=? WHERE message_id=?",
                    (claimed_by, lease_until, row[0]))
        return rows, lease_until

    def append_event(self, execute, run_id, event_type, payload):
        return execute("INSERT INTO server_run_events(run_id,event_type,payload_json,created_at_ms) VALUES (?,?,?,?) "
                       "RETURNING seq", (run_id, event_type, payload, now_ms())).fetchone()[0]



class PostgresLane:
    """The steps on PostgreSQL (psycopg, placeholders "%s")."""

    def __init__(self, dsn: str, schema: str):
        import psycopg

        self.psycopg = psycopg
        self.dsn = dsn
        self.schema = schema
        self.local = threading.local()

    def connection(self):
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = self.psycopg.connect(self.dsn)
            conn.execute(f'SET search_path TO "{self.schema}"')
            conn.commit()
            self.local.conn = conn
        return conn

    def read(self, sql, params):
        conn = self.connection()
        with conn.transaction():
            return conn.execute(sql.replace("?", "%s"), params).fetchall()

    def transaction(self, body):
        conn = self.connection()
        with conn.transaction():
            return body(lambda sql, params=(): conn.execute(sql.replace("?", "%s"), params))

    def lock_admission(self, execute):
        execute("SELECT pg_advisory_xact_lock(hashtext('peer-runtime-queue-admission'))")

    def claim_rows(self, execute, claimed_by, lease_seconds, run_id, limit):
        rows = execute(
            "UPDATE projected_lane_messages AS x SET status='claimed',claimed_by=?,"
            "lease_until=NOW()+make_interval(secs => ?) FROM (SELECT message_id FROM projected_lane_messages "
            "WHERE namespace=? AND inbox_id=? AND run_id=? AND ((status='pending' AND "
            "available_at<=EXTRACT(EPOCH FROM NOW())::BIGINT) OR (status='claimed' AND lease_until<NOW())) "
            "ORDER BY seq LIMIT ? FOR UPDATE SKIP LOCKED) AS c WHERE x.message_id=c.message_id "
            "RETURNING x.message_id,x.run_id,x.step_id,x.correlation_id,x.payload_json,x.lease_until",
            (claimed_by, lease_seconds, NAMESPACE, INBOX, run_id, limit)).fetchall()
        lease_until = rows[0][5].isoformat() if rows else None
        return [row[:5] for row in rows], lease_until

    def append_event(self, execute, run_id, event_type, payload):
        return execute("INSERT INTO server_run_events(run_id,event_type,payload_json,created_at_ms) VALUES (?,?,?,?) "
                       "RETURNING seq", (run_id, event_type, payload, now_ms())).fetchone()[0]


def make_app(lane) -> FastAPI:
    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)

    def is_worker(request: Request) -> bool:
        roles = request.headers.get("x-marnivole-roles", "")
        return "worker" in (role.strip() for role in roles.split(","))

    health_body = os.environ.get("PEER_HEALTH_BODY", '{"ok":true}').encode()

    @app.get("/health")
    async def health():
        return Response(health_body, media_type="application/json")

    @app.post("/api/workflow/runs")
    def submit(body: dict):
        workflow_id, conversation_id = body.get("workflow_id"), body.get("conversation_id")
        if not isinstance(workflow_id, str) or not workflow_id.strip() or not isinstance(conversation_id, str):
            return answer(422, {"code": "MARNIVOLE_INVALID_REQUEST", "message": "workflow_id is required"})
        run_id = (body.get("run_id") or "").strip() or str(uuid.uuid4())
        lane_message_id = f"lane|{uuid.uuid4()}"
        lane.read("SELECT payload_json FROM named_projections WHERE namespace=? AND key=?",
                  ("workflow_design", workflow_id))
        lane.read("SELECT version FROM workflow_design_snapshots WHERE workflow_id=? ORDER BY version DESC LIMIT 1",
                  (workflow_id,))
        payload = admission_payload(run_id, workflow_id, conversation_id)

        def admit(execute):
            lane.lock_admission(execute)
            if execute("SELECT 1 FROM server_runs WHERE run_id=?", (run_id,)).fetchone():
                return "exists"
            (queued,) = execute("SELECT COUNT(*) FROM projected_lane_messages WHERE namespace=? AND inbox_id=? AND "
                                "status IN ('pending','claimed')", (NAMESPACE, INBOX)).fetchone()
            if queued >= MAX_QUEUE:
                return "full"
            stamp = now_ms()
            execute("INSERT INTO server_runs(run_id,conversation_id,workflow_id,user_id,user_turn_node_id,status,"
                    "cancel_requested,created_at_ms,updated_at_ms) VALUES (?,?,?,NULL,?,'queued',0,?,?)",
                    (run_id, conversation_id, workflow_id, payload["turn_node_id"], stamp, stamp))
            created = lane.append_event(execute, run_id, "run.created", dumps({
                "run_id": run_id, "run_kind": "workflow_runtime", "conversation_id": conversation_id,
                "workflow_id": workflow_id, "status": "queued", "turn_node_id": payload["turn_node_id"]}))
            payload["expected_event_seq"] = created
            (seq,) = execute("SELECT COALESCE(MAX(seq),0)+1 FROM projected_lane_messages WHERE namespace=? AND "
                             "inbox_id=?", (NAMESPACE, INBOX)).fetchone()
            (conversation_seq,) = execute("SELECT COALESCE(MAX(conversation_seq),0)+1 FROM projected_lane_messages "
                                          "WHERE namespace=? AND conversation_id=?",
                                          (NAMESPACE, conversation_id)).fetchone()
            previous = execute("SELECT message_id FROM projected_lane_messages WHERE namespace=? AND inbox_id=? "
                               "ORDER BY seq DESC LIMIT 1", (NAMESPACE, INBOX)).fetchone()
            now = stamp // 1000
            execute("INSERT INTO projected_lane_messages(message_id,namespace,purpose,inbox_id,conversation_id,"
                    "recipient_id,sender_id,msg_type,status,seq,conversation_seq,created_at,available_at,run_id,"
                    "step_id,correlation_id,payload_json,prev_message_id,inbox_tail_message_id,"
                    "conversation_tail_message_id) VALUES (?,?,'system',?,?,'python-worker','native-scheduler',"
                    "'workflow.run.execute','pending',?,?,?,?,?,'start',?,?,?,?,?)",
                    (lane_message_id, NAMESPACE, INBOX, conversation_id, seq, conversation_seq, now, now, run_id,
                     run_id, dumps(payload), previous[0] if previous else None, lane_message_id, lane_message_id))
            return "accepted"

        outcome = lane.transaction(admit)
        if outcome == "full":
            return answer(429, {"admission": "deferred", "reason": "queue_full", "max_queue": MAX_QUEUE})
        if outcome == "exists":
            return answer(409, {"code": "MARNIVOLE_RUNTIME_ADMISSION_CONFLICT", "message": "run exists"})
        return answer(202, {"run_id": run_id, "conversation_id": conversation_id, "workflow_id": workflow_id,
                            "turn_node_id": payload["turn_node_id"], "status": "queued",
                            "priority_class": "foreground", "token_budget": None, "time_budget_ms": None,
                            "admission": "accepted", "lane_message_id": lane_message_id})

    @app.post("/internal/runtime/claim")
    def claim(body: dict, request: Request):
        if not is_worker(request):
            return answer(403, {"code": "MARNIVOLE_AUTH_FORBIDDEN", "message": "worker role required"})
        claimed_by = body.get("claimed_by")
        limit, lease_seconds = body.get("limit", 1), body.get("lease_seconds", 60)
        if not isinstance(claimed_by, str) or not claimed_by.strip() or limit < 1 or lease_seconds < 1:
            return answer(422, {"code": "MARNIVOLE_INVALID_REQUEST", "message": "bad claim"})

        def lease(execute):
            rows, lease_until = lane.claim_rows(execute, claimed_by, lease_seconds, body.get("run_id"), limit)
            work = []
            for message_id, run_id, step_id, correlation_id, payload_json in rows:
                payload = json.loads(payload_json)
                run = execute("SELECT cancel_requested FROM server_runs WHERE run_id=?", (run_id,)).fetchone()
                if run and run[0]:
                    execute("UPDATE projected_lane_messages SET status='cancelled',claimed_by=NULL,lease_until=NULL "
                            "WHERE message_id=?", (message_id,))
                    continue
                if not payload.get("runtime_started"):
                    payload["expected_event_seq"] = lane.append_event(
                        execute, run_id, "workflow.recorded_transition.v1",
                        transition_event(f"start-{run_id}", run_id, "running"))
                    stamp = now_ms()
                    execute("UPDATE server_runs SET status='running',started_at_ms=?,updated_at_ms=? WHERE run_id=?",
                            (stamp, stamp, run_id))
                    payload["runtime_started"] = True
                    execute("UPDATE projected_lane_messages SET payload_json=? WHERE message_id=?",
                            (dumps(payload), message_id))
                work.append({"message_id": message_id, "claimed_by": claimed_by, "run_id": run_id,
                             "step_id": step_id, "correlation_id": correlation_id, "payload": payload,
                             "expected_event_seq": payload["expected_event_seq"], "lease_until": lease_until})
            return work

        return answer(200, {"work": lane.transaction(lease)})

    @app.post("/internal/runtime/results")
    def results(body: dict, request: Request):
        if not is_worker(request):
            return answer(403, {"code": "MARNIVOLE_AUTH_FORBIDDEN", "message": "worker role required"})
        handoff, effect = body.get("handoff"), body.get("effect")
        if not isinstance(handoff, dict) or not isinstance(effect, dict) or effect.get("contract_version") != 1:
            return answer(422, {"code": "MARNIVOLE_INVALID_REQUEST", "message": "bad result"})
        effect_id, run_id = effect["effect_id"], handoff["run_id"]

        def settle(execute):
            message = execute("SELECT status,claimed_by FROM projected_lane_messages WHERE message_id=?",
                              (handoff["message_id"],)).fetchone()
            if message is None or message[0] != "claimed" or message[1] != handoff["claimed_by"]:
                return None
            run = execute("SELECT status FROM server_runs WHERE run_id=?", (run_id,)).fetchone()
            if run is None or run[0] != "running":
                return None
            lane.append_event(execute, run_id, "workflow.recorded_transition.v1",
                              transition_event(effect_id, run_id, "running", handoff, effect.get("result")))
            seq = lane.append_event(execute, run_id, "workflow.recorded_transition.v1",
                                    transition_event(f"complete-{effect_id}", run_id, "completed", None,
                                                     effect.get("result")))
            stamp = now_ms()
            execute("UPDATE server_runs SET status='succeeded',result_json=?,finished_at_ms=?,updated_at_ms=? "
                    "WHERE run_id=?", (dumps(effect.get("result")), stamp, stamp, run_id))
            execute("UPDATE projected_lane_messages SET status='completed',claimed_by=NULL,lease_until=NULL "
                    "WHERE message_id=?", (handoff["message_id"],))
            return seq

        seq = lane.transaction(settle)
        if seq is None:
            return answer(409, {"code": "MARNIVOLE_RUNTIME_RESULT_CONFLICT", "message": "not claimed"})
        return answer(200, {"transition_id": f"complete-{effect_id}", "server_status": "succeeded",
                            "result": effect.get("result"), "event_seq": seq, "idempotent": False})

    return app


def main(argv):
    port, backend = int(argv[0]), argv[1]
    lane = SqliteLane(argv[2]) if backend == "sqlite" else PostgresLane(argv[2], argv[3])
    uvicorn.run(make_app(lane), host="127.0.0.1", port=port, log_level="warning", access_log=False)


if __name__ == "__main__":
    main(sys.argv[1:])
