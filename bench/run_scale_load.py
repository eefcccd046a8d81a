"""The load of the scale-out benchmark: submitting clients and worker loops
against several servers sharing one database.

- a submitter process holds `connections` keep-alive connections, spread
  over the servers' ports in turn; each submits runs back to back (POST
  /api/workflow/runs with its own run_id). A 202 counts as accepted, a 429
  (queue full) as rejected, after which that connection waits 2 ms so that
  a full queue is not answered by a busy loop;
- a worker process runs `loops` loops against one server; each claims up to
  CLAIM_LIMIT runtime messages of any run (POST /internal/runtime/claim) and
  posts a success effect for each (POST /internal/runtime/results), counting
  the answers whose server_status is "succeeded"; an empty claim waits 2 ms.

Counts are of requests started and finished inside the window [start_at,
end_at] (wall clock). Any other status ends the process with its text. Run
as a script it is one process: it prints its counts as one JSON line.

    run_scale_load.py submit PREFIX CONNECTIONS START END PORT...
    run_scale_load.py work PREFIX LOOPS START END PORT
"""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import time

from run_lane_load import WORKER_HEADERS, read_answer, request

CLAIM_LIMIT = 4
IDLE_SECONDS = 0.002


async def open_caller(port: int):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    async def call(data: bytes, allowed: tuple[int, ...]) -> tuple[int, bytes]:
        writer.write(data)
        status, body = await read_answer(reader)
        if status not in allowed:
            raise RuntimeError(f"{status} {body[:300]!r}")
        return status, body

    return call, writer


async def submit_loop(port: int, name: str, start_at: float, end_at: float, counts: dict) -> None:
    call, writer = await open_caller(port)
    index = 0
    try:
        while time.time() < end_at:
            run_id = f"{name}-{index}"
            index += 1
            started = time.time()
            status, _ = await call(request(port, "/api/workflow/runs", {
                "run_id": run_id, "workflow_id": "wf-bench", "conversation_id": f"c-{name}"}), (202, 429))
            finished = time.time()
            inside = started >= start_at and finished <= end_at
            if status == 429:
                counts["rejected"] += inside
                await asyncio.sleep(IDLE_SECONDS)
            else:
                counts["accepted"] += inside
    finally:
        writer.close()


async def work_loop(port: int, name: str, start_at: float, end_at: float, counts: dict) -> None:
    call, writer = await open_caller(port)
    index = 0
    try:
        while time.time() < end_at:
            _, body = await call(request(port, "/internal/runtime/claim", {
                "claimed_by": name, "limit": CLAIM_LIMIT, "lease_seconds": 60}, WORKER_HEADERS), (200,))
            work = json.loads(body)["work"]
            if not work:
                await asyncio.sleep(IDLE_SECONDS)
                continue
            for item in work:
                index += 1
                handoff = {key: item[key] for key in ("message_id", "claimed_by", "run_id", "step_id",
                                                      "correlation_id")}
                _, body = await call(request(port, "/internal/runtime/results", {
                    "handoff": handoff, "effect": {"contract_version": 1, "effect_id": f"e-{name}-{index}",
                                                   "status": "success", "result": {"answer": index}}},
                    WORKER_HEADERS), (200,))
                settled = json.loads(body)
                if settled.get("server_status") != "succeeded":
                    raise RuntimeError(f"result of {item['run_id']} answered {settled!r}")
                now = time.time()
                if start_at <= now <= end_at:
                    counts["succeeded"] += 1
    finally:
        writer.close()


async def submitter(prefix: str, connections: int, start_at: float, end_at: float, ports: list[int]) -> dict:
    counts = {"accepted": 0, "rejected": 0}
    await asyncio.gather(*(submit_loop(ports[k % len(ports)], f"{prefix}-{k}", start_at, end_at, counts)
                           for k in range(connections)))
    return counts


async def worker(prefix: str, loops: int, start_at: float, end_at: float, port: int) -> dict:
    counts = {"succeeded": 0}
    await asyncio.gather(*(work_loop(port, f"{prefix}-{k}", start_at, end_at, counts) for k in range(loops)))
    return counts


def spawn(arguments: list[str], cpus: str | None = None) -> subprocess.Popen:
    command = [sys.executable, __file__, *arguments]
    if cpus:
        command = ["taskset", "-c", cpus, *command]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def collect(children: list[subprocess.Popen]) -> dict:
    totals: dict[str, int] = {}
    for child in children:
        out, err = child.communicate()
        if child.returncode != 0:
            raise RuntimeError(f"load process failed: {err.strip()[-2000:]}")
        for key, value in json.loads(out).items():
            totals[key] = totals.get(key, 0) + value
    return totals


def main(argv: list[str]) -> None:
    role, prefix, count, start_at, end_at = argv[0], argv[1], int(argv[2]), float(argv[3]), float(argv[4])
    ports = [int(port) for port in argv[5:]]
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass
    if role == "submit":
        counts = asyncio.run(submitter(prefix, count, start_at, end_at, ports))
    else:
        counts = asyncio.run(worker(prefix, count, start_at, end_at, ports[0]))
    print(json.dumps(counts))


if __name__ == "__main__":
    main(sys.argv[1:])
