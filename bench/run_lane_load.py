"""The load of the run-lane benchmark: client processes, each with several
keep-alive connections, each connection running one-step runs back to back:

    submit (POST /api/workflow/runs with its own run_id)
    -> claim (POST /internal/runtime/claim for that run, limit 1)
    -> result (POST /internal/runtime/results: a success effect, which
       completes the run)

`drive(port, processes, connections, warmup, duration)` starts the
processes and answers the measured window (after the warm-up; wall clock)
so that the caller can read the server's CPU time at both ends;
`collect` then answers the runs completed inside the window and the
latencies of the submits started inside it.

The client is a minimal HTTP/1.1 one over asyncio streams (uvloop when
installed): requests are built as bytes, answers read by Content-Length (or
chunked), so that a few processes drive the server harder than it is
served. Each answer's status is checked; the first failure ends the run
with its text. Run as a script it is one client process: it prints its
figures as one JSON line.
"""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import time

WORKER_HEADERS = b"x-marnivole-roles: worker\r\n"


def request(port: int, path: str, body: dict, headers: bytes = b"") -> bytes:
    data = json.dumps(body, separators=(",", ":")).encode()
    return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n"
            % (path.encode(), port, len(data), headers)) + data


async def read_answer(reader: asyncio.StreamReader) -> tuple[int, bytes]:
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head[9:12])
    lower = head.lower()
    at = lower.find(b"\r\ncontent-length:")
    if at >= 0:
        end = lower.index(b"\r\n", at + 2)
        return status, await reader.readexactly(int(lower[at + 17:end]))
    if b"\r\ntransfer-encoding: chunked" not in lower:
        raise RuntimeError(f"answer without a length: {head!r}")
    body = bytearray()
    while True:
        size = int((await reader.readuntil(b"\r\n"))[:-2].split(b";")[0], 16)
        chunk = await reader.readexactly(size + 2)
        if size == 0:
            return status, bytes(body)
        body += chunk[:-2]


async def connection_loop(port: int, name: str, start_at: float, end_at: float, figures: dict) -> None:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    async def call(data: bytes, expected: int) -> bytes:
        writer.write(data)
        status, body = await read_answer(reader)
        if status != expected:
            raise RuntimeError(f"{status} {body[:300]!r}")
        return body

    index = 0
    try:
        while time.time() < end_at:
            run_id = f"{name}-{index}"
            index += 1
            started = time.time()
            begin = time.perf_counter()
            await call(request(port, "/api/workflow/runs", {"run_id": run_id, "workflow_id": "wf-bench",
                                                            "conversation_id": f"c-{name}"}), 202)
            submit_seconds = time.perf_counter() - begin
            work = json.loads(await call(request(port, "/internal/runtime/claim", {
                "claimed_by": name, "limit": 1, "lease_seconds": 60, "run_id": run_id}, WORKER_HEADERS), 200))["work"]
            if len(work) != 1:
                raise RuntimeError(f"claim of {run_id} answered {work!r}")
            handoff = {key: work[0][key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}
            settled = json.loads(await call(request(port, "/internal/runtime/results", {
                "handoff": handoff, "effect": {"contract_version": 1, "effect_id": f"e-{run_id}", "status": "success",
                                               "result": {"answer": index}}}, WORKER_HEADERS), 200))
            if settled.get("server_status") != "succeeded":
                raise RuntimeError(f"result of {run_id} answered {settled!r}")
            finished = time.time()
            if started >= start_at and finished <= end_at:
                figures["runs"] += 1
                figures["submit_ms"].append(submit_seconds * 1e3)
    finally:
        writer.close()


async def client(port: int, prefix: str, connections: int, start_at: float, end_at: float) -> dict:
    figures = {"runs": 0, "submit_ms": []}
    await asyncio.gather(*(connection_loop(port, f"{prefix}-{k}", start_at, end_at, figures)
                           for k in range(connections)))
    return figures


def drive(port: int, processes: int, connections: int, warmup: float, duration: float) -> dict:
    """Starts the client processes; answers the window's wall-clock start
    and end (in the future: the caller sleeps to them to read the server's
    CPU time) and the processes, for `collect`."""
    start_at = time.time() + warmup
    end_at = start_at + duration
    children = [subprocess.Popen([sys.executable, __file__, str(port), f"p{k}", str(connections), repr(start_at),
                                  repr(end_at)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for k in range(processes)]
    return {"start_at": start_at, "end_at": end_at, "children": children}


def collect(load: dict) -> dict:
    runs = 0
    latencies = []
    for child in load["children"]:
        out, err = child.communicate()
        if child.returncode != 0:
            raise RuntimeError(f"load process failed: {err.strip()[-2000:]}")
        figures = json.loads(out)
        runs += figures["runs"]
        latencies += figures["submit_ms"]
    latencies.sort()
    return {"runs": runs, "submit_ms": latencies}


def percentile(sorted_values: list[float], fraction: float) -> float:
    if not sorted_values:
        raise RuntimeError("no samples")
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def main(argv: list[str]) -> None:
    port, prefix, connections, start_at, end_at = int(argv[0]), argv[1], int(argv[2]), float(argv[3]), float(argv[4])
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass
    figures = asyncio.run(client(port, prefix, connections, start_at, end_at))
    print(json.dumps(figures))


if __name__ == "__main__":
    main(sys.argv[1:])
