"""SIGTERM while 64 clients submit runs, on both backends: every request is
answered or its connection closed before any answer byte, the process exits
with status 0, and every run the server admitted (a 202 answer) has its
"run.created" event and its lane message in the store."""

import itertools
import random
import signal
import threading
import time

import httpx
import pytest

from support.api_server import Server
from support.backend_store import backend_store

CLIENTS = 64
# Answers to wait for before the signal, so that it lands amid the load.
ANSWERS_BEFORE_SIGNAL = 256
# A clean close: the server closed the connection (or reset one it had not
# read from yet) with no byte of an answer sent, or refused a new one once
# its listener was closed.
CLEAN_CLOSE = (httpx.ConnectError, httpx.ReadError, httpx.WriteError)
NO_ANSWER_AT_ALL = "Server disconnected without sending a response."


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    return backend_store(request, tmp_path)


def submit_until_refused(url, name, pause, answered, outcomes, start, deadline):
    """Submits runs one after another on a keep-alive connection (with a
    pause of up to 4 ms after each answer when `pause`, so that the signal
    also finds idle connections) until the server refuses to connect;
    records (run_id, status, body, connection header) or (run_id, exception)
    per request."""
    mine = []
    outcomes[name] = mine
    with httpx.Client(base_url=url, timeout=30) as client:
        start.wait()
        for n in itertools.count():
            run_id = f"{name}-{n}"
            body = {"run_id": run_id, "workflow_id": "wf", "conversation_id": f"c-{name}"}
            try:
                answer = client.post("/api/workflow/runs", json=body)
            except httpx.HTTPError as error:
                mine.append((run_id, error))
                if isinstance(error, httpx.ConnectError) or time.monotonic() > deadline:
                    return
                continue
            mine.append((run_id, answer.status_code, answer.json(), answer.headers.get("connection")))
            answered.append(run_id)
            if pause:
                time.sleep(random.random() * 0.004)


def test_sigterm_under_load_loses_no_admitted_run(backend):
    settings, store = backend
    # A queue bound above what the load submits: every answer admits.
    server = Server(MARNIVOLE_RUNTIME_MAX_QUEUE="100000", **settings)
    answered, outcomes = [], {}
    start = threading.Barrier(CLIENTS + 1)
    deadline = time.monotonic() + 60
    threads = [threading.Thread(target=submit_until_refused,
                                args=(server.url, f"c{i:02d}", i % 2 == 1, answered, outcomes, start, deadline))
               for i in range(CLIENTS)]
    try:
        for thread in threads:
            thread.start()
        start.wait()
        while len(answered) < ANSWERS_BEFORE_SIGNAL and time.monotonic() < deadline:
            time.sleep(0.005)
        code, out, err = server.stop(signal.SIGTERM)
    finally:
        for thread in threads:
            thread.join(timeout=60)
        if server.process.poll() is None:
            server.process.kill()
    assert (code, out) == (0, "returned None\n"), err
    assert not any(thread.is_alive() for thread in threads)
    assert len(answered) >= ANSWERS_BEFORE_SIGNAL

    admitted = {}
    unanswered = set()
    drained = 0
    for name, mine in outcomes.items():
        # Each client went on until the closed listener refused it: the load
        # outlasted the server.
        assert isinstance(mine[-1][1], httpx.ConnectError), (name, mine[-1])
        for outcome in mine:
            if len(outcome) == 4:
                run_id, status, body, connection = outcome
                assert status == 202, (run_id, status, body)
                admitted[run_id] = body["lane_message_id"]
                drained += connection == "close"
                continue
            run_id, error = outcome
            clean = isinstance(error, CLEAN_CLOSE) or (
                isinstance(error, httpx.RemoteProtocolError) and str(error) == NO_ANSWER_AT_ALL)
            assert clean, (run_id, repr(error))
            unanswered.add(run_id)
    # Requests in progress when the signal came were answered (and their
    # connections closed after the answer).
    assert drained > 0

    messages = store.call("list_projected_lane_messages", namespace="workflow", limit=1_000_000)
    lane = {message["message_id"]: message for message in messages}
    for run_id, message_id in admitted.items():
        message = lane.get(message_id)
        assert message is not None, (run_id, message_id)
        assert (message["run_id"], message["msg_type"], message["status"]) == (
            run_id, "workflow.run.execute", "pending")
        [created] = store.call("list_server_run_events", run_id=run_id, after_seq=0, limit=1)
        assert created["event_type"] == "run.created" and created["payload"]["run_id"] == run_id
    # A run the store holds was admitted, or its request had its connection
    # closed before the answer; no other request left anything behind.
    stored = {message["run_id"] for message in messages}
    assert set(admitted) <= stored <= set(admitted) | unanswered
