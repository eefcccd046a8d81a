"""The answer files at the module boundary: an answer whose client takes
nothing moves to an unlinked file in the server's directory when another
read needs its room, and nothing of it is left there after the server
ends, whether stopped or killed."""

import os
import signal
import socket

import httpx
import pytest

from support.api_server import Server

WORKER = {"x-marnivole-roles": "worker"}


def seed(url, run_id="r1", results=5, state_bytes=1_500_000):
    """A run whose results each add `state_bytes` of state: its event stream
    is larger than the large reads' part of a 32 MiB budget."""
    routes = [{"source_node_id": f"n{i}", "target_node_id": f"n{i + 1}"} for i in range(results + 1)]
    with httpx.Client(base_url=url, timeout=120) as client:
        submitted = client.post("/api/workflow/runs", headers={"x-marnivole-roles": "rw"},
                                json={"run_id": run_id, "workflow_id": "wf", "conversation_id": "c1",
                                      "runtime_routes": routes, "start_node_id": "n0"})
        assert submitted.status_code == 202, submitted.text
        for index in range(results):
            work = client.post("/internal/runtime/claim", headers=WORKER,
                               json={"claimed_by": "w1", "limit": 1, "lease_seconds": 300,
                                     "run_id": run_id}).json()["work"]
            handoff = {key: work[0][key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}
            answer = client.post("/internal/runtime/results", headers=WORKER, json={
                "handoff": handoff,
                "effect": {"contract_version": 1, "effect_id": f"e{index}", "status": "success",
                           "state_update": [["u", {f"blob{index}": chr(97 + index) * state_bytes}]],
                           "result": {"step": index}}})
            assert answer.status_code == 200, answer.text[:300]


def files_open_in(pid, directory):
    """What the process holds open in `directory`, as /proc names it."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(directory) + "/"):
            held.append(target)
    return held


@pytest.mark.parametrize("ending", [signal.SIGINT, signal.SIGKILL], ids=["stopped", "killed"])
def test_a_moved_answer_leaves_nothing_in_its_directory(tmp_path, ending):
    directory = tmp_path / "answers"
    with Server(MARNIVOLE_META_SQLITE_PATH=str(tmp_path / "meta.sqlite"),
                MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="32",
                MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY=str(directory)) as server:
        seed(server.url)
        request = b"GET /api/runs/r1/events HTTP/1.1\r\nHost: x\r\nx-marnivole-roles: ro\r\n\r\n"
        # Another address than the reader's: a client's own answers hold its
        # own part of the budget.
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.bind(("127.0.0.2", 0))
        stalled.connect(("127.0.0.1", server.port))
        stalled.sendall(request)
        stalled.recv(1, socket.MSG_PEEK)
        # A read larger than the large reads' part: it gets in once the
        # stalled answer has moved out of memory.
        with httpx.Client(base_url=server.url, timeout=60) as client:
            read = client.get("/api/runs/r1/events", headers={"x-marnivole-roles": "ro"})
        assert read.status_code == 200
        assert len(read.content) > 20_000_000
        # The directory is the server user's alone, and holds no name: the
        # file the answer moved to is open, unlinked.
        assert oct(directory.stat().st_mode & 0o777) == oct(0o700)
        assert list(directory.iterdir()) == []
        held = files_open_in(server.process.pid, directory)
        assert len(held) == 1 and held[0].endswith("(deleted)"), held
        if ending == signal.SIGKILL:
            server.process.kill()
            server.process.communicate(timeout=20)
        else:
            # Its client gone, the stalled answer does not hold the drain.
            stalled.close()
            returncode, _, _ = server.stop(ending)
            assert returncode == 0
        stalled.close()
    assert list(directory.iterdir()) == []
