"""A server under test on one database backend with the runtime worker
endpoints, seeded through the store protocol: runs admitted as run
submission admits them (a queued run, its "run.created" event and a
"workflow.run.execute" message with the admission keys), workers with
tokens of their own."""

import json

import httpx

from .api_server import Server
from .backend_store import backend_database
from .tokens import Tokens

SECRET = "runtime-lane-test-secret-of-32-bytes-or-more"
LANE = {"namespace": "workflow", "purpose": "system", "inbox_id": "workflow-runtime", "recipient_id": "python-worker",
        "sender_id": "native-scheduler"}
LINE = [{"source_node_id": "start", "target_node_id": "end"}]
FANOUT = [{"source_node_id": "start", "target_node_id": "a", "source_fanout": True},
          {"source_node_id": "start", "target_node_id": "b", "source_fanout": True}]


# token(sub, roles=("worker",), **claims) and its bearer header: an hour long.
WORKER_TOKENS = Tokens(SECRET, lifetime=3600, roles=("worker",))
token, bearer = WORKER_TOKENS.token, WORKER_TOKENS.bearer


def effect(effect_id, status="success", **fields):
    return {"contract_version": 1, "effect_id": effect_id, "status": status, **fields}


def handoff(work):
    return {key: work[key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}


class Lane:
    """One backend ("sqlite" or "pg"): the server (token mode unless
    settings say otherwise) and the store protocol on the same database."""

    def __init__(self, backend, tmp_path, pg_dsn=None, pg_schema=None, host="127.0.0.1", **settings):
        self.backend = backend
        env, self.database = backend_database(backend, tmp_path, pg_dsn, pg_schema)
        if backend != "sqlite":
            env.update(PGTZ="UTC", PGDATESTYLE="ISO")
        env.setdefault("JWT_SECRET", SECRET)
        env.update(settings)
        env = {key: value for key, value in env.items() if value is not None}
        self.server = Server(host=host, **env)
        self.client = httpx.Client(base_url=self.server.url, timeout=60)
        # The listener is bound before the store is opened: the first answer
        # comes once the service (and on PostgreSQL its schema) is ready.
        assert self.client.get("/health").status_code == 200

    def close(self):
        self.client.close()
        self.server.__exit__(None, None, None)

    # ---- the store protocol

    def store(self, kind, **fields):
        return self.database.call(kind, **fields)

    def project(self, message_id, run_id, msg_type, payload, step_id="start", correlation_id=None,
                conversation_id=None):
        self.store("project_lane_message", message_id=message_id,
                   conversation_id=f"c-{run_id}" if conversation_id is None else conversation_id, msg_type=msg_type,
                   status="pending", created_at=0, available_at=0, run_id=run_id, step_id=step_id,
                   correlation_id=run_id if correlation_id is None else correlation_id,
                   payload_json=payload if isinstance(payload, str) or payload is None else json.dumps(payload),
                   **LANE)

    def admit(self, run_id, routes=(), node_ops=None, **extra):
        """A run as submission admits it; answers the run.created seq."""
        self.store("create_server_run", run_id=run_id, conversation_id=f"c-{run_id}", workflow_id="wf",
                   user_turn_node_id=f"turn-{run_id}", status="queued")
        created = self.store("append_server_run_event", run_id=run_id, event_type="run.created",
                             payload_json=json.dumps({"run_id": run_id}))["seq"]
        state = {"_rt_worker_protocol": "sync-v1"}
        if routes:
            state["_rt_routes"] = list(routes)
        if node_ops:
            state["_rt_node_ops"] = node_ops
        payload = {"contract_version": 1, "kind": "workflow.run.execute", "run_id": run_id, "workflow_id": "wf",
                   "conversation_id": f"c-{run_id}", "turn_node_id": f"turn-{run_id}", "user_id": None,
                   "initial_state": state, "priority_class": "foreground", "token_budget": None,
                   "time_budget_ms": None, "runtime_kind": "sync", "worker_protocol": "sync-v1", "join_node_ids": [],
                   "start_join_mask": 0, "start_node_id": "start", "op": "noop", "runtime_routes": list(routes),
                   **extra, "expected_event_seq": created}
        self.project(f"lane|{run_id}", run_id, "workflow.run.execute", payload)
        return created

    def message(self, message_id):
        return self.store("get_projected_lane_message", message_id=message_id)

    def messages(self, run_id):
        return self.store("list_projected_lane_messages", namespace="workflow", correlation_id=run_id, limit=100000)

    def events(self, run_id):
        return self.store("list_server_run_events", run_id=run_id, after_seq=0, limit=100000)

    def run(self, run_id):
        return self.store("get_server_run", run_id=run_id)

    # ---- the endpoints

    def claim(self, worker, headers=None, **body):
        body.setdefault("claimed_by", worker)
        return self.client.post("/internal/runtime/claim", json=body,
                                headers=bearer(worker.strip()) if headers is None else headers)

    def claim_work(self, worker, **body):
        answer = self.claim(worker, **body)
        assert answer.status_code == 200, answer.text
        return answer.json()["work"]

    def report(self, worker, handoff, headers=None, **body):
        return self.client.post("/internal/runtime/results", json={"handoff": handoff, **body},
                                headers=bearer(worker.strip()) if headers is None else headers)

    def step(self, worker, work, effect_body):
        """Reports the effect for a claimed item; answers the result."""
        answer = self.report(worker, handoff(work), effect=effect_body)
        assert answer.status_code == 200, answer.text
        return answer.json()
