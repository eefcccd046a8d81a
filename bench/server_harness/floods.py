"""Floods: many connections from a child process (asyncio on uvloop where
installed), so that the bench's own clients are not slowed by them.

A flood is a list of parts, each a plan the child follows until it is ended
(SIGTERM, or its `seconds`):

- `rate_part`: new connections at a rate, each sending one payload;
- `held_part`: connections held, each reopened once the server closes it,
  that never read (or read at a pace, asking again as each answer ends);
- `bursts_part`: so many new connections at once, every so often.

Each connection's socket takes 4 KiB (SO_RCVBUF; a held part may leave the
system's default) and is kept open until the
server closes it (its TCP state says so), then counted by its payload's
label and how it ended, from what it holds unread (clients.ending): an
answer begun (its status), a 503 with or without Retry-After, or nothing at
all ("bare reset" or "bare close": closed before any byte of an answer).
`flooding` runs one while in use and yields its `Tally`; `flood_figures`
gives the report's rows of it.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import errno
import json
import os
import pathlib
import resource
import signal
import socket
import subprocess
import sys
import tempfile

from server_harness.clients import HOST, SMALL_RECEIVE_BUFFER, client_socket, ending, established
from server_harness.messages import Answer

FLOOD_ADDRESS = "127.0.0.2"
HOLD_LOOK = 0.1  # how often a held connection is looked at (s)
BENCH = pathlib.Path(__file__).resolve().parent.parent


def rate_part(per_second: float, payloads: list[tuple[str, bytes]], for_seconds: float | None = None) -> dict:
    """`per_second` new connections a second (for `for_seconds`, else until
    the flood ends), each sending the next of `payloads` (label, bytes;
    empty bytes: nothing sent), held as held_part's are but not reopened."""
    return {"kind": "rate", "per_second": per_second, "payloads": payloads} | (
        {"for_seconds": for_seconds} if for_seconds else {})


def held_part(count: int, payloads: list[tuple[str, bytes]], sources: list[str] | None = None,
              look: float = HOLD_LOOK, pace: float = 0.0, spread: float = 0.0, segment: int | None = None,
              ahead: int = 1, receive_buffer: int | None = SMALL_RECEIVE_BUFFER) -> dict:
    """`count` connections held, each reopened once the server closed it:
    the i-th sends payloads[i % len(payloads)] from sources[i % len(sources)]
    (the flood's address without `sources`), and is looked at every `look`
    seconds; with a `pace` (bytes/s), it takes its answer at that pace and
    sends its request again as each answer ends, `ahead` of them asked
    ahead of what it read (pipelined: all sent as it opens), else it never
    reads. They first open evenly over `spread` seconds (all at once
    without); with a `segment`, each sets it as its TCP_MAXSEG
    (client_socket); each takes `receive_buffer` (SO_RCVBUF; None: the
    system's default)."""
    return {"kind": "held", "count": count, "payloads": payloads, "look": look, "pace": pace, "spread": spread,
            "segment": segment, "ahead": ahead, "receive_buffer": receive_buffer} | (
               {"sources": sources} if sources else {})


def bursts_part(count: int, every: float, payloads: list[tuple[str, bytes]]) -> dict:
    """`count` new connections at once every `every` seconds."""
    return {"kind": "bursts", "count": count, "every": every, "payloads": payloads}


# The child's side.


async def connect_sending(connection: socket.socket, port: int, payload: bytes) -> bool:
    """Connects the non-blocking `connection` and sends `payload` as it
    opens: on loopback the handshake is mostly done when connect returns, so
    the request is sent then, before the event loop turns (the server may
    take a connection idle for 10 ms at the cap for one that sent nothing).
    Answers whether it was all sent so (else after the loop turned)."""
    loop = asyncio.get_running_loop()
    error = connection.connect_ex((HOST, port))
    if error not in (0, errno.EINPROGRESS):
        raise OSError(error, os.strerror(error))
    sent = 0
    if payload:
        with contextlib.suppress(BlockingIOError):
            sent = connection.send(payload)
    if not established(connection):
        writable = loop.create_future()
        loop.add_writer(connection.fileno(), lambda: writable.done() or writable.set_result(None))
        try:
            async with asyncio.timeout(30):
                await writable
        finally:
            loop.remove_writer(connection.fileno())
        error = connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error:
            raise OSError(error, os.strerror(error))
    if sent < len(payload):
        await loop.sock_sendall(connection, payload[sent:])
        return False
    return True


def taken_at_pace(connection: socket.socket, room: int, answer: Answer, payload: bytes) -> tuple[Answer, int]:
    """What a held connection that reads at a pace takes of its answer now
    (`room` bytes at most, without waiting); as each answer ends, its
    request is sent again. The answer it reads next, and the bytes taken."""
    try:
        data = connection.recv(room, socket.MSG_DONTWAIT)
    except OSError:  # nothing yet, or reset: its TCP state tells
        return answer, 0
    answer.feed(data)
    while answer.done:
        with contextlib.suppress(OSError):
            connection.send(payload, socket.MSG_DONTWAIT)
        answer, rest = Answer(), answer.left_over()
        answer.feed(rest)
    return answer, len(data)


async def hold(port: int, source: str, label: str, payload: bytes, tally: collections.Counter,
               look: float = HOLD_LOOK, pace: float = 0.0, segment: int | None = None, ahead: int = 1,
               receive_buffer: int | None = SMALL_RECEIVE_BUFFER) -> None:
    """One flood connection: sends `payload`, never reads (or reads at
    `pace`, `ahead` requests asked ahead, held_part: by the clock, a late
    look taking up to a look more),
    and waits until the server closes it (its TCP state says so, looked at
    every `look` seconds); then counts how. One still open when the flood
    stops is counted as "open at the end" with what it got: a server that
    closes a connection gracefully with its answer's bytes still unsent
    leaves it open on this side (its FIN waits behind them, and they wait
    for a read)."""
    loop = asyncio.get_running_loop()
    connection = client_socket(source, receive_buffer, segment)
    connection.setblocking(False)
    opened, at_once = False, True
    try:
        try:
            at_once = await connect_sending(connection, port, payload * ahead)
        except (OSError, TimeoutError):
            if not established(connection):
                tally[f"{label}: connect failed"] += 1
                await asyncio.sleep(0.05)
                return
        tally[f"{label}: opened"] += 1
        opened = True
        answer, room, looked = Answer(), 0.0, loop.time()
        while established(connection):
            await asyncio.sleep(look)
            if pace:
                now = loop.time()
                room, looked = min(room + pace * (now - looked), 2 * pace * look), now
                if room >= 1:
                    answer, taken = taken_at_pace(connection, int(room), answer, payload)
                    room -= taken
        opened = False
        ended = ending(connection)
        late = ", its request sent late" if ended.startswith("bare") and not at_once else ""
        tally[f"{label}: {ended}{late}"] += 1
    except asyncio.CancelledError:
        if opened:
            tally[f"{label}: open at the end, {ending(connection)}"] += 1
        raise
    finally:
        connection.close()


async def flood_part(part: dict, port: int, source: str, tally: collections.Counter, tasks: set,
                     stop: asyncio.Event) -> None:
    payloads = [(label, text.encode("latin-1")) for label, text in part["payloads"]]
    sources = part.get("sources") or [source]
    loop = asyncio.get_running_loop()

    def start(coroutine) -> None:
        task = asyncio.create_task(coroutine)
        tasks.add(task)
        task.add_done_callback(tasks.discard)

    def one(index: int):
        label, payload = payloads[index % len(payloads)]
        return hold(port, sources[index % len(sources)], label, payload, tally, part.get("look", HOLD_LOOK),
                    part.get("pace", 0.0), part.get("segment"), part.get("ahead", 1),
                    part.get("receive_buffer", SMALL_RECEIVE_BUFFER))

    if part["kind"] == "held":
        async def again(index: int) -> None:
            if part.get("spread"):  # its first opening, in its turn over the spread
                with contextlib.suppress(TimeoutError):
                    async with asyncio.timeout(part["spread"] * index / part["count"]):
                        await stop.wait()
            while not stop.is_set():
                await one(index)

        for index in range(part["count"]):
            start(again(index))
    elif part["kind"] == "rate":
        # Evenly, 5 ms at a time; what falls more than 50 ms (and two
        # connections) behind is skipped (and counted), not sent as a burst.
        begin, launched, skipped = loop.time(), 0, 0
        last = part["per_second"] * part["for_seconds"] if "for_seconds" in part else float("inf")
        while not stop.is_set() and launched + skipped < last:
            due = int(min(last, (loop.time() - begin) * part["per_second"]))
            if due - (launched + skipped) > max(2.0, part["per_second"] * 0.05):
                skipped = due - launched
                tally["rate: skipped behind"] = skipped
            while launched + skipped < due:
                start(one(launched))
                launched += 1
            await asyncio.sleep(0.005)
    else:
        index = 0
        while not stop.is_set():
            for _ in range(part["count"]):
                start(one(index))
                index += 1
            with contextlib.suppress(TimeoutError):
                async with asyncio.timeout(part["every"]):
                    await stop.wait()


async def flood(plan: dict) -> None:
    """Floods until SIGTERM, or `seconds` at most; then prints its tally as
    JSON and ends the process (its sockets closed by the system). On
    SIGUSR1 it prints its tally so far, a line before the last."""
    tally: collections.Counter = collections.Counter()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, lambda: print(json.dumps(tally), flush=True))
    loop.call_later(plan["seconds"], stop.set)
    tasks: set = set()
    parts = [asyncio.create_task(flood_part(part, plan["port"], plan["source"], tally, tasks, stop))
             for part in plan["parts"]]
    await stop.wait()
    running = parts + list(tasks)
    for task in running:
        task.cancel()
    await asyncio.wait(running, timeout=20)
    print(json.dumps(tally), flush=True)
    os._exit(0)


def raise_open_files_limit() -> None:
    """The soft limit of open files raised to the hard one: a flood over
    many addresses holds many sockets at once."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def flood_main() -> None:
    """The flooding client (a child process): its plan comes as JSON on its
    standard input (one payload a connection may outgrow a command line)."""
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)  # until the flood prints its tally on it
    raise_open_files_limit()
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass
    asyncio.run(flood(json.loads(sys.stdin.read())))


# The bench's side.


class Tally(dict):
    """A flood's tally (label: ending -> count), filled once it stopped;
    snapshot() asks the running flood for its counts so far, which come in
    `snapshots` (in the order asked) once it stopped."""

    def __init__(self, client: subprocess.Popen) -> None:
        super().__init__()
        self.client = client
        self.snapshots: list[dict[str, float]] = []

    def snapshot(self) -> None:
        self.client.send_signal(signal.SIGUSR1)


CHILD = f"import sys; sys.path.insert(0, {str(BENCH)!r}); from server_harness.floods import flood_main; flood_main()"


@contextlib.contextmanager
def flooding(port: int, parts: list[dict], source: str = FLOOD_ADDRESS, seconds: float = 600.0):
    """A flood from `source` while in use; yields its Tally."""
    plan = {"port": port, "source": source, "seconds": seconds,
            "parts": [part | {"payloads": [(label, payload.decode("latin-1")) for label, payload in part["payloads"]]}
                      for part in parts]}
    raise_open_files_limit()
    with tempfile.TemporaryFile("w+") as plan_file:
        json.dump(plan, plan_file)
        plan_file.seek(0)
        client = subprocess.Popen([sys.executable, "-c", CHILD], stdin=plan_file, stdout=subprocess.PIPE, text=True)
    tally = Tally(client)
    try:
        yield tally
    finally:
        if client.poll() is None:
            client.terminate()
        try:
            *snapshots, last = [json.loads(line) for line in client.communicate(timeout=120)[0].splitlines()] or [{}]
            tally.snapshots = snapshots
            tally.update(last)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()


def flood_figures(tally: dict[str, float]) -> dict[str, float]:
    """The connections the flood opened and how they ended, by what they
    sent ("flood <what>: <ending>"); "flood closed by the server" counts
    all those seen closed."""
    figures = {f"flood {key}": float(count) for key, count in sorted(tally.items())}
    figures["flood closed by the server"] = float(sum(
        count for key, count in tally.items() if closed_by_the_server(key.split(": ", 1)[1])))
    return figures


def closed_by_the_server(ended: str) -> bool:
    """Whether a tally's ending is of a connection the server closed."""
    return ended not in ("opened", "connect failed", "skipped behind") and not ended.startswith("open at the end")
