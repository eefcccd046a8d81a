"""Memory of the HTTP server under a flood of stalled request bodies.

400 clients each send `POST /api/auth/logout` with `Content-Length: 2097152`
and then 2,097,151 bytes, and stop. The server (`api_run_server`, no backend)
runs with a body time limit of 5 s (MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS, so
that the run is short; the default is 30 s) and the default connection limit
(256): it buffers at most that many bodies at once, closes each stalled one
at its time limit, and accepts the clients waiting in the backlog as places
free up. Reported (ours alone, no peer): the server's RSS before the flood,
its peak during it and after every client was closed, the slowest /health
answer on a keep-alive connection opened before the flood, and how many
clients the server closed (all 400 are expected); then the same for a second
flood on the same server (what the first left behind is reused, not added
to).
"""

from __future__ import annotations

import socket
import threading
import time

import http_peers
from run import Report

CLIENTS = 400
BODY_LIMIT = 2097152
HEAD = (b"POST /api/auth/logout HTTP/1.1\r\nhost: x\r\ncontent-length: "
        + str(BODY_LIMIT).encode() + b"\r\n\r\n")
BODY = b"a" * (BODY_LIMIT - 1)
SETTINGS = {"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS": "5"}


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def stalled_client(port: int, closed: list[int], lock: threading.Lock) -> None:
    """Sends the head and all but one byte of the body, then waits for the
    server to close the connection (counted in `closed`)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as connection:
            connection.sendall(HEAD)
            connection.sendall(BODY)
            while connection.recv(65536):
                pass
    except TimeoutError:
        return  # the server never closed it
    except OSError:
        pass  # reset by the server: closed as well
    with lock:
        closed[0] += 1


def health_ms(connection: socket.socket) -> float:
    """One GET /health on `connection`, answered 200: its time in ms."""
    start = time.perf_counter()
    connection.sendall(b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n")
    answer = b""
    while True:
        head_end = answer.find(b"\r\n\r\n")
        if head_end >= 0:
            head = answer[:head_end].decode("latin-1").lower()
            length = int(head.split("content-length: ", 1)[1].split("\r\n", 1)[0])
            if len(answer) >= head_end + 4 + length:
                break
        chunk = connection.recv(65536)
        if not chunk:
            raise RuntimeError("the keep-alive connection was closed")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 200 "):
        raise RuntimeError(f"/health answered {answer[:40]!r}")
    return (time.perf_counter() - start) * 1000


def flood(port: int, pid: int, keep_alive: socket.socket) -> tuple[float, float, float, int]:
    """One flood: (peak RSS MB, RSS MB after, slowest /health ms, clients
    the server closed)."""
    closed, lock = [0], threading.Lock()
    clients = [threading.Thread(target=stalled_client, args=(port, closed, lock), daemon=True)
               for _ in range(CLIENTS)]
    for client in clients:
        client.start()
    peak, slowest_health = 0.0, 0.0
    deadline = time.monotonic() + 120
    while any(client.is_alive() for client in clients) and time.monotonic() < deadline:
        peak = max(peak, rss_mb(pid))
        # Within the idle limit of the keep-alive connection (60 s).
        slowest_health = max(slowest_health, health_ms(keep_alive))
        time.sleep(0.2)
    for client in clients:
        client.join(timeout=1)
    time.sleep(1)
    return peak, rss_mb(pid), slowest_health, closed[0]


def stalled_flood():
    with http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                  SETTINGS) as (url, process):
        port = int(url.rsplit(":", 1)[1])
        keep_alive = socket.create_connection(("127.0.0.1", port), timeout=30)
        health_ms(keep_alive)
        figures = {"RSS MB before": rss_mb(process.pid)}
        # A second flood shows whether what the first one left behind is
        # reused or grows.
        for round_name in ("first", "second"):
            peak, after, slowest_health, closed = flood(port, process.pid, keep_alive)
            figures |= {f"RSS MB peak ({round_name})": peak, f"RSS MB after ({round_name})": after,
                        f"slowest /health ms ({round_name})": slowest_health,
                        f"clients closed ({round_name})": float(closed)}
        keep_alive.close()
        return figures, {}


def reports():
    yield Report("stalled_bodies", stalled_flood, target="peak bounded by the connection limit; all 400 closed",
                 higher_is_better=("clients closed (first)", "clients closed (second)"))
