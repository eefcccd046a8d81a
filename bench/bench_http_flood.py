"""Memory of the HTTP server under a flood of stalled request bodies.

400 clients each send `POST /api/auth/logout` with `Content-Length: 2097152`
and then 2,097,151 bytes, and stop. The server (`api_run_server`, no backend)
runs with a body time limit of 5 s (MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS, so
that the run is short; the default is 30 s) and the default connection limit
(256): it buffers at most that many bodies at once; each client waiting in
the backlog takes the place of the connection that has waited longest
without a complete request, and the last bodies are closed at their time
limit. Reported (ours alone, no peer): the server's RSS before the flood,
its peak during it and after every client was closed, the slowest /health
answer on a keep-alive connection opened before the flood (from an
address of its own, as the probes below; asked every 0.2 s; idle in
between, it may give way at the limit: then it is opened again, counted,
and the time includes that), and how many clients the server closed (all
400 are expected); then the same for a second flood on the same server
(what the first left behind is reused, not added to).

churn_idle, churn_slow_head, churn_slow_body, churn_stalled_reader: 1,000
sockets held by one client (a child process), each reopened as soon as the
server closes it, in one of four modes: idle after one GET /health
answered; a request head sent at 1 byte per second and never finished; a
complete head and its body sent at 1 byte per 29 s; GET /openapi.json
pipelined 32 times on a socket with a small receive buffer, whose answers
are never read (each answer write stalls once the socket buffers are
full). The server runs with its default settings (256
connections, 30 s time limits). Meanwhile a new client opens a connection
of its own, asks GET /health and closes it, again and again for 20 s. The
floods connect from 127.0.0.1, the /health client from 127.0.0.3: an
address of its own, since the server counts connections by client (by
address, here) and may turn away a flooding client's newest ones, its
other requests among them.
Reported (ours alone): that /health's time from connect to answer (p50 and
max, ms; 60,000 when it had no answer in 60 s), how many it asked, how many
of them had no answer in 60 s and how many were closed unanswered, the
server's peak RSS, and how many connections the 1,000 sockets opened (the
churn).
"""

from __future__ import annotations

import asyncio
import signal
import socket
import statistics
import subprocess
import sys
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
PROBE_ADDRESS = "127.0.0.3"  # the /health client's; the floods' is 127.0.0.1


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
            raise ConnectionError("the connection was closed")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 200 "):
        raise RuntimeError(f"/health answered {answer[:40]!r}")
    return (time.perf_counter() - start) * 1000


class KeptConnection:
    """A keep-alive connection for /health, opened again when the server
    has closed it."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.connection: socket.socket | None = None
        self.reopened = 0

    def health_ms(self) -> float:
        start = time.perf_counter()
        for _ in range(2):
            if self.connection is None:
                self.connection = socket.create_connection(("127.0.0.1", self.port), timeout=30,
                                                           source_address=(PROBE_ADDRESS, 0))
            try:
                health_ms(self.connection)
                return (time.perf_counter() - start) * 1000
            except OSError:
                self.connection.close()
                self.connection = None
                self.reopened += 1
        raise RuntimeError("/health unanswered on a connection just opened")

    def close(self) -> None:
        if self.connection is not None:
            self.connection.close()


def flood(port: int, pid: int, keep_alive: KeptConnection) -> tuple[float, float, float, int]:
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
        slowest_health = max(slowest_health, keep_alive.health_ms())
        time.sleep(0.2)
    for client in clients:
        client.join(timeout=1)
    time.sleep(1)
    return peak, rss_mb(pid), slowest_health, closed[0]


def stalled_flood():
    with http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                  SETTINGS) as (url, process):
        port = int(url.rsplit(":", 1)[1])
        keep_alive = KeptConnection(port)
        keep_alive.health_ms()
        figures = {"RSS MB before": rss_mb(process.pid)}
        # A second flood shows whether what the first one left behind is
        # reused or grows.
        for round_name in ("first", "second"):
            reopened = keep_alive.reopened
            peak, after, slowest_health, closed = flood(port, process.pid, keep_alive)
            figures |= {f"RSS MB peak ({round_name})": peak, f"RSS MB after ({round_name})": after,
                        f"slowest /health ms ({round_name})": slowest_health,
                        f"keep-alive connection opened again ({round_name})": float(keep_alive.reopened - reopened),
                        f"clients closed ({round_name})": float(closed)}
        keep_alive.close()
        return figures, {}


CHURN_SOCKETS = 1000
CHURN_WINDOW = 20.0  # seconds of /health probes
HEALTH = b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n"
# A head that never ends within the run, at 1 byte per second.
SLOW_HEAD = b"GET /health HTTP/1.1\r\nhost: x\r\nx-slow: " + b"a" * 4096
SLOW_BODY_HEAD = b"POST /api/auth/logout HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\n"
# Large answers asked for and never read.
UNREAD = b"GET /openapi.json HTTP/1.1\r\nhost: x\r\n\r\n" * 32
TCP_ESTABLISHED = 1


async def read_answer(reader: asyncio.StreamReader) -> None:
    head = await reader.readuntil(b"\r\n\r\n")
    length = int(head.lower().split(b"content-length: ", 1)[1].split(b"\r\n", 1)[0])
    await reader.readexactly(length)


async def trickle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, data: bytes, every: float) -> None:
    """`data` a byte at a time, one every `every` seconds, until the server
    closes the connection."""
    for byte in data:
        writer.write(bytes((byte,)))
        await writer.drain()
        try:
            if not await asyncio.wait_for(reader.read(1), every):
                return
        except TimeoutError:
            pass


async def stalled_reader(port: int, opened: list[int]) -> None:
    """Asks for large answers and never reads them: the socket's TCP state
    (not a read) tells when the server has closed the connection, then it is
    opened again."""
    loop = asyncio.get_running_loop()
    while True:
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            await loop.sock_connect(connection, ("127.0.0.1", port))
            opened[0] += 1
            await loop.sock_sendall(connection, UNREAD)
            while connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_ESTABLISHED:
                await asyncio.sleep(0.25)
        except OSError:
            await asyncio.sleep(0.05)
        finally:
            connection.close()


async def churning_socket(mode: str, port: int, opened: list[int]) -> None:
    """One socket of the churn: reopened as soon as the server closes it."""
    if mode == "stalled_reader":
        return await stalled_reader(port, opened)
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        opened[0] += 1
        try:
            if mode == "idle":
                writer.write(HEALTH)
                await read_answer(reader)
                while await reader.read(65536):
                    pass
            elif mode == "slow_head":
                await trickle(reader, writer, SLOW_HEAD, 1.0)
            else:
                writer.write(SLOW_BODY_HEAD)
                await trickle(reader, writer, b"a" * 1000, 29.0)
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()


async def churn(mode: str, port: int) -> int:
    """Churns until SIGTERM; answers how many connections it opened."""
    opened = [0]
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    sockets = [asyncio.create_task(churning_socket(mode, port, opened)) for _ in range(CHURN_SOCKETS)]
    await stop.wait()
    for task in sockets:
        task.cancel()
    return opened[0]


def churn_main(mode: str, port: int) -> None:
    """The churning client (run as a child process until SIGTERM): prints
    how many connections it opened."""
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass
    print(asyncio.run(churn(mode, port)), flush=True)


PROBE_TIMEOUT = 60.0


def new_client_health_ms(port: int) -> float | None:
    """A new connection, one GET /health, answered 200: the time from
    connect to the whole answer, in ms (PROBE_TIMEOUT when it got no answer
    by then; None when the server closed it unanswered)."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT,
                                      source_address=(PROBE_ADDRESS, 0)) as connection:
            connection.settimeout(max(0.001, PROBE_TIMEOUT - (time.perf_counter() - start)))
            health_ms(connection)
    except TimeoutError:
        return PROBE_TIMEOUT * 1000
    except ConnectionError:
        return None
    return (time.perf_counter() - start) * 1000


def churned(mode: str):
    def measure():
        with http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                      {}) as (url, process):
            port = int(url.rsplit(":", 1)[1])
            warm_up = 3.0
            client = subprocess.Popen([sys.executable, __file__, "churn", mode, str(port)], stdout=subprocess.PIPE,
                                      text=True)
            peak = [rss_mb(process.pid)]
            sampling = threading.Event()

            def sample() -> None:
                while not sampling.wait(0.1):
                    peak[0] = max(peak[0], rss_mb(process.pid))

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            try:
                time.sleep(warm_up)
                times, closed = [], 0
                end = time.monotonic() + CHURN_WINDOW
                while time.monotonic() < end:
                    taken = new_client_health_ms(port)
                    if taken is None:
                        closed += 1
                    else:
                        times.append(taken)
                    time.sleep(0.05)
                client.terminate()
                opened = float(client.communicate(timeout=60)[0].strip() or "nan")
            finally:
                sampling.set()
                sampler.join()
                if client.poll() is None:
                    client.kill()
                    client.wait()
            if not times:
                raise RuntimeError("every /health was closed unanswered")
            return {"/health p50 ms": statistics.median(times), "/health max ms": max(times),
                    "/health asked": float(len(times) + closed),
                    "/health unanswered in 60 s": float(times.count(PROBE_TIMEOUT * 1000)),
                    "/health closed unanswered": float(closed), "RSS MB peak": peak[0],
                    "connections opened by the churn": opened}, {}

    return measure


def reports():
    yield Report("stalled_bodies", stalled_flood, target="peak bounded by the connection limit; all 400 closed",
                 higher_is_better=("clients closed (first)", "clients closed (second)"))
    for mode in ("idle", "slow_head", "slow_body", "stalled_reader"):
        yield Report(f"churn_{mode}", churned(mode), target="/health max under 1000 ms; RSS under 100 MB",
                     higher_is_better=("/health asked", "connections opened by the churn"))


if __name__ == "__main__":
    if sys.argv[1:2] == ["churn"]:
        churn_main(sys.argv[2], int(sys.argv[3]))
