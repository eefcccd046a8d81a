"""Probes: small requests a bench asks beside its load, each on a fresh
connection from an address of its own, timed from the connect to the end of
the answer.

- `probe` / `probing`: one request, or each of several in a loop of its own
  (50 ms after its last answer) for some seconds: their times and statuses.
- `ask` (asyncio, on uvloop where installed) classes how a request on a
  fresh connection ended (ASKED_KINDS): answered 200; a 503 with
  Retry-After; "closed unanswered" (a close or a reset before any byte: its
  client sends it again); "no answer in 10 s"; or "other" (another status, a
  503 without Retry-After, an answer cut after its first byte). "In time":
  one of the first three within ASK_LIMIT of connecting.
  `asked_in_a_loop` and `asked_at_rate` ask again and again.
"""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import math
import socket
import statistics
import threading
import time

from server_harness.clients import HOST, Reading, client_socket
from server_harness.figures import percentile
from server_harness.messages import Answer

PROBE_TIMEOUT = 10.0
PROBE_PAUSE = 0.05  # between a probe's answer and the next one


def probe(port: int, probe_request: bytes, source: str | None = None) -> tuple[float, int]:
    """A new connection (from the loopback address `source` when given),
    one request, its whole answer: (ms from the connect to its end, status;
    0 when it was closed unanswered or had no answer in PROBE_TIMEOUT, whose
    time is then PROBE_TIMEOUT)."""
    start = time.perf_counter()
    answer = Answer()
    try:
        with socket.create_connection((HOST, port), timeout=PROBE_TIMEOUT,
                                      source_address=(source, 0) if source else None) as connection:
            connection.sendall(probe_request)
            while not answer.done:
                connection.settimeout(max(0.001, PROBE_TIMEOUT - (time.perf_counter() - start)))
                data = connection.recv(65536)
                if not data:
                    break
                answer.feed(data)
    except TimeoutError:
        return PROBE_TIMEOUT * 1000, 0
    except OSError:
        pass
    return (time.perf_counter() - start) * 1000, answer.status if answer.done else 0


def probe_loops(port: int, probes: dict[str, tuple[str, bytes]], seconds: float) -> dict[str, list[tuple[float, int]]]:
    """Each probe (name: source address, request) asked in a loop of its own
    for `seconds`, each time from a new connection, PROBE_PAUSE after its
    last answer: each one's (ms, status) in turn."""
    probed: dict[str, list[tuple[float, int]]] = {name: [] for name in probes}
    end = time.monotonic() + seconds

    def loop(name: str) -> None:
        source, probe_request = probes[name]
        while time.monotonic() < end:
            probed[name].append(probe(port, probe_request, source))
            time.sleep(PROBE_PAUSE)

    threads = [threading.Thread(target=loop, args=(name,)) for name in probes]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return probed


def probing(port: int, probes: dict[str, tuple[str, bytes]], seconds: float) -> dict[str, float]:
    """probe_loops' figures: p50, p99 and max ms, how many were asked, how
    many were not answered 200, and of those how many had no answer (closed
    unanswered, or none in 10 s)."""
    figures: dict[str, float] = {}
    for name, probed in probe_loops(port, probes, seconds).items():
        taken = [ms for ms, _ in probed]
        figures |= {f"{name} p50 ms": statistics.median(taken), f"{name} p99 ms": percentile(taken, 0.99),
                    f"{name} max ms": max(taken), f"{name} asked": float(len(taken)),
                    f"{name} not 200": float(sum(status != 200 for _, status in probed)),
                    f"{name} unanswered": float(sum(status == 0 for _, status in probed))}
    return figures


# Asks: how a request on a fresh connection ended.

# s from connecting: an answer (or a close) later than that is a wait too long.
# The waiting room turns a connection away once it has waited 10 s there; its
# 503 (or close) comes a moment later, after the server took it from the
# listen queue and before its 503 is written: half a second is allowed for both.
ASK_LIMIT = 10.5
ASKED_KINDS = ("200", "503 with Retry-After", "closed unanswered", "no answer in 10 s", "other")


@dataclasses.dataclass
class Asked:
    """One request on a fresh connection: ms from its connect to its end,
    the answer's status (0 without a whole answer), whether a Retry-After
    came with it, the bytes received, how it ended: "answered", "closed" or
    "reset" (by the server, before the whole answer), or "no answer" (none
    whole within ASK_LIMIT), and whether its connect was done."""
    ms: float
    status: int
    retry_after: bool
    received: int
    ended: str
    connected: bool

    @property
    def kind(self) -> str:
        """One of ASKED_KINDS: "closed unanswered" is a close or a reset
        before any byte (its client sends again); "other" another status,
        a 503 without Retry-After, or an answer cut after its first byte."""
        if self.ended == "answered":
            if self.status == 200:
                return "200"
            return "503 with Retry-After" if self.status == 503 and self.retry_after else "other"
        if self.ended == "no answer":
            return "no answer in 10 s"
        return "closed unanswered" if self.received == 0 else "other"

    def in_time(self) -> bool:
        """Answered 200 or 503 with Retry-After, or closed unanswered, within ASK_LIMIT."""
        return self.kind in ASKED_KINDS[:3] and self.ms <= ASK_LIMIT * 1000


async def ask(port: int, payload: bytes, source: str, delay: float = 0.0) -> Asked:
    """`payload` sent from `source` on a fresh connection, `delay` seconds
    after it opened, and its answer read whole (ASK_LIMIT at most)."""
    loop = asyncio.get_running_loop()
    connection = client_socket(source)
    connection.setblocking(False)
    answer, received, ended, connected = Answer(), 0, "answered", False
    start = time.perf_counter()
    try:
        async with asyncio.timeout(ASK_LIMIT):
            await loop.sock_connect(connection, (HOST, port))
            connected = True
            await asyncio.sleep(delay)
            await loop.sock_sendall(connection, payload)
            while not answer.done:
                data = await loop.sock_recv(connection, 65536)
                if not data:
                    ended = "closed"
                    break
                received += len(data)
                answer.feed(data)
    except TimeoutError:
        ended = "no answer"
    except OSError:
        ended = "reset"
    finally:
        connection.close()
    return Asked((time.perf_counter() - start) * 1000, answer.status if answer.done else 0,
                 "retry-after" in answer.fields, received, ended, connected)


def on_uvloop(coroutine):
    """`coroutine` run to its end on an event loop of its own (uvloop's where installed)."""
    try:
        import uvloop

        factory = uvloop.new_event_loop
    except ImportError:
        factory = None
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(coroutine)


def asked_in_a_loop(port: int, payload: bytes, source: str, done, delay: float = 0.0) -> list[Asked]:
    """`payload` asked again and again from `source` (each on a new
    connection, `delay` after it opened, PROBE_PAUSE after the last one
    ended) until `done(those asked so far)`."""
    async def loop() -> list[Asked]:
        asks: list[Asked] = []
        while not done(asks):
            asks.append(await ask(port, payload, source, delay))
            await asyncio.sleep(PROBE_PAUSE)
        return asks

    return on_uvloop(loop())


def asked_at_rate(port: int, payload: bytes, sources: list[str], per_second: float, seconds: float) -> list[Asked]:
    """`payload` asked on `per_second` new connections a second for
    `seconds` (evenly, the sources in turn), each answer read whole; returns
    once every one ended."""
    async def rate() -> list[Asked]:
        loop = asyncio.get_running_loop()
        begin, asking = loop.time(), []
        while (due := min(int((loop.time() - begin) * per_second), int(seconds * per_second))) < seconds * per_second:
            while len(asking) < due:
                asking.append(asyncio.create_task(ask(port, payload, sources[len(asking) % len(sources)])))
            await asyncio.sleep(0.002)
        asking.extend(asyncio.create_task(ask(port, payload, sources[index % len(sources)]))
                      for index in range(len(asking), due))
        return list(await asyncio.gather(*asking))

    return on_uvloop(rate())


def asked_figures(name: str, asks: list[Asked]) -> dict[str, float]:
    """How many were asked, of each kind (ASKED_KINDS), those without an
    answer whose connect was not done, how many not in time
    (Asked.in_time); their p50, p99 and max (ms)."""
    kinds = collections.Counter(asked.kind for asked in asks)
    times = [asked.ms for asked in asks] or [math.nan]
    return {f"{name} asked": float(len(asks)), **{f"{name} {kind}": float(kinds[kind]) for kind in ASKED_KINDS},
            f"{name} no answer, not connected": float(sum(
                asked.kind == "no answer in 10 s" and not asked.connected for asked in asks)),
            f"{name} not in time": float(sum(not asked.in_time() for asked in asks)),
            f"{name} p50 ms": statistics.median(times), f"{name} p99 ms": percentile(times, 0.99),
            f"{name} max ms": max(times)}


def read_in_time(reading: Reading) -> bool:
    """Whether a read's answer began (200, or a 503 with Retry-After), or
    the server closed it before any byte, within ASK_LIMIT of connecting."""
    if reading.answer.status:
        return reading.first_byte <= ASK_LIMIT and (reading.answer.status == 200 or (
            reading.answer.status == 503 and "retry-after" in reading.answer.fields))
    return math.isnan(reading.first_byte) and reading.ended in ("closed", "reset") and reading.seconds <= ASK_LIMIT
