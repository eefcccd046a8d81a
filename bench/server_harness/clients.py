"""Loopback clients of the server benches, each bound to an address of its own.

The server shares its places and its memory by client: the token's subject,
else the peer address. So every client connects from a loopback address of
its own (its socket bound to 127.0.0.N, or 127.1.x.y for crowds, before it
connects; Linux routes all of 127/8 to lo), many connections sharing one
address (IP_BIND_ADDRESS_NO_PORT). The server listens on HOST.

- `read`: a request and its answer read as it comes, at full speed or at a
  pace for a while; a `Reading` says how it ended ("complete", "reset",
  "closed" before its end, "stalled", "connect failed", or "stopped" by the
  case) with its first byte and longest waits. `outcome` classes it against
  a lone read's digest; `reads_in_a_loop` and `paced_with_retries` ask
  again after a 503's Retry-After.
- `unread_request`: a request sent and never read; `ending` says, from what
  its socket holds unread, how the server answered it.
- `HeldReads`: a holder, one client's paced reads holding places.
- `stopped_read`: a read taken at full speed to some bytes, then never
  again, watched until the server ends it.
"""

from __future__ import annotations

import dataclasses
import fcntl
import math
import socket
import struct
import termios
import threading
import time

from server_harness.messages import Answer, events_request

HOST = "127.0.0.1"  # where the server listens
SMALL_RECEIVE_BUFFER = 4096  # a never-reader's or a slow reader's SO_RCVBUF
RECEIVE_BUFFERS = {"4 KiB": SMALL_RECEIVE_BUFFER, "default": None}  # a case's choice of SO_RCVBUF, by name
FULL_SPEED_TIMEOUT = 120.0  # no byte for that long: the read stalled
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
TCP_ESTABLISHED, TCP_CLOSE, TCP_CLOSE_WAIT = 1, 7, 8  # a reset leaves CLOSE, the server's FIN CLOSE_WAIT


def address(index: int) -> str:
    return f"127.0.0.{index}"


def many_addresses(count: int) -> list[str]:
    """`count` loopback addresses, none of the 127.0.0.N ones: 127.1.x.y, y
    from 1 to 200."""
    return [f"127.1.{index // 200}.{index % 200 + 1}" for index in range(count)]


def client_socket(source: str, receive_buffer: int | None = None, segment: int | None = None) -> socket.socket:
    """A TCP socket bound to the loopback address `source` (its port chosen
    at connect, so that many connections share one address); with a
    `segment`, the most it asks its peer to send in one (TCP_MAXSEG, set
    before it connects: the server's send buffer is sized by it)."""
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if segment:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, segment)
    connection.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    connection.bind((source, 0))
    return connection


def tcp_state(connection: socket.socket) -> int:
    return connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def established(connection: socket.socket) -> bool:
    return tcp_state(connection) == TCP_ESTABLISHED


def unread_bytes(connection: socket.socket) -> int:
    """The bytes `connection`'s receive queue holds unread (FIONREAD)."""
    return struct.unpack("i", fcntl.ioctl(connection.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def ending(connection: socket.socket) -> str:
    """How the server answered a request never read, from what its socket
    holds unread: "answered <status>", "503 with Retry-After", "503 without
    Retry-After", "nothing yet" (still open), or, when nothing came before
    the server closed it, "bare reset" or "bare close"."""
    try:
        begun = connection.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "nothing yet"
    except OSError:
        return "bare reset"
    if not begun:
        return "bare close"
    if begun.startswith(b"HTTP/1.1 503"):
        return "503 with Retry-After" if b"\r\nretry-after:" in begun.lower() else "503 without Retry-After"
    if begun.startswith(b"HTTP/1.1 "):
        return f"answered {begun[9:12].decode('latin-1')}"
    return "other bytes"


def unread_request(port: int, held: bytes, source: str, receive_buffer: int | None = SMALL_RECEIVE_BUFFER
                   ) -> socket.socket:
    """A connection from `source` that sent `held` and is never read."""
    connection = client_socket(source, receive_buffer)
    connection.connect((HOST, port))
    connection.sendall(held)
    return connection


# Reads.


@dataclasses.dataclass
class Reading:
    answer: Answer
    ended: str  # "complete", "reset", "closed" (EOF before the end), "stalled", "connect failed", "stopped"
    seconds: float
    first_byte: float  # seconds to the answer's first byte (nan without one)
    longest_gap: float  # the longest wait for bytes after the first, in the full-speed part (s)
    longest_wait: float = math.nan  # the longest wait for bytes after the first, paced part included (s)

    def whole(self, digest: str) -> bool:
        return self.answer.done and self.answer.status == 200 and self.answer.digest.hexdigest() == digest


def read(port: int, read_request: bytes, source: str, receive_buffer: int | None = None, pace=None,
         paced_seconds: float = 0.0, shut: bool = False, on_first_byte=None,
         until: threading.Event | None = None) -> Reading:
    """`read_request` from `source`, its answer read as it comes: for
    `paced_seconds` at most `pace(elapsed seconds)` bytes of it in all
    (every byte counted, its framing included), then at full speed to its
    end. `shut` ends what the client sends once the request is sent;
    `on_first_byte()` is called as the first byte comes; once `until` is
    set, the client ends the read ("stopped": within a second in the paced
    part)."""
    answer = Answer()
    start = time.monotonic()
    first_byte = float("nan")
    longest_gap, last = 0.0, None  # `last`: the latest full-speed receive
    longest_wait, previous = math.nan, None  # `previous`: the latest receive
    taken = 0
    ended = "complete"
    connection = client_socket(source, receive_buffer)
    try:
        connection.settimeout(30)
        try:
            connection.connect((HOST, port))
            connection.sendall(read_request)
        except OSError:
            ended = "connect failed"
            return Reading(answer, ended, time.monotonic() - start, first_byte, longest_gap)
        if shut:
            connection.shutdown(socket.SHUT_WR)
        while not answer.done:
            if until is not None and until.is_set():
                ended = "stopped"
                break
            elapsed = time.monotonic() - start
            if pace and elapsed < paced_seconds:
                room = int(pace(elapsed)) - taken
                if room <= 0:
                    time.sleep(0.1)
                    continue
                connection.settimeout(1.0)
                try:
                    data = connection.recv(min(room, 65536))
                except TimeoutError:
                    continue
            else:
                connection.settimeout(FULL_SPEED_TIMEOUT)
                data = connection.recv(1 << 20)
                if last is not None:
                    longest_gap = max(longest_gap, time.monotonic() - last)
                last = time.monotonic()
            if not data:
                ended = "closed"
                break
            now = time.monotonic()
            if taken == 0:
                first_byte = now - start
                longest_wait = 0.0
                if on_first_byte:
                    on_first_byte()
            else:
                longest_wait = max(longest_wait, now - previous)
            previous = now
            taken += len(data)
            answer.feed(data)
    except TimeoutError:
        ended = "stalled"
    except OSError:
        ended = "reset"
    finally:
        connection.close()
    if previous is not None:  # the wait that ended it counts too
        longest_wait = max(longest_wait, time.monotonic() - previous)
    return Reading(answer, ended, time.monotonic() - start, first_byte, longest_gap, longest_wait)


def at_rate(rate: float):
    """The pace of a reader that takes `rate` bytes/s."""
    return lambda elapsed: rate * elapsed


def lone_read(port: int, mode: str, source: str, read_request: bytes | None = None) -> Reading:
    """r1's events (or `read_request`) read alone at full speed: the
    reference of the others."""
    reading = read(port, read_request or events_request(mode, "lone reader"), source)
    if not reading.answer.done or reading.answer.status != 200:
        what = "r1's events" if read_request is None else "the reference"
        raise RuntimeError(f"the lone read of {what} ended {reading.ended} at {reading.answer.length} bytes"
                           f" (status {reading.answer.status})")
    return reading


OUTCOMES = ("whole", "503 before any byte", "cut after its first byte", "no answer")


def outcome(reading: Reading, digest: str) -> str:
    """"whole"; "503 before any byte" (its answer a 503: allowed, tried
    again after its Retry-After); "cut after its first byte" (its answer
    began, not whole: a read taken back); "no answer" (closed, reset, stalled
    or refused before any byte)."""
    if reading.whole(digest):
        return "whole"
    if reading.answer.status == 503:
        return "503 before any byte"
    if not math.isnan(reading.first_byte):
        return "cut after its first byte"
    return "no answer"


def retry_after(reading: Reading) -> float:
    """The wait a 503 asks for: its Retry-After (s; 1 without one, 30 at most)."""
    try:
        return min(30.0, max(0.0, float(reading.answer.fields.get("retry-after", "1"))))
    except ValueError:
        return 1.0


def reads_in_a_loop(port: int, read_request: bytes, source: str, done) -> list[Reading]:
    """Full-speed reads of `read_request` from `source`, each on a new
    connection, one after another until `done()`; one answered 503 is
    followed by the next after its Retry-After."""
    readings: list[Reading] = []
    while not done():
        readings.append(read(port, read_request, source))
        if readings[-1].answer.status == 503:
            time.sleep(retry_after(readings[-1]))
    return readings


RETRY_DEADLINE = 180.0  # a reader answered 503 tries again until then (s from its first request)


def paced_with_retries(port: int, read_request: bytes, source: str, rate: float,
                       paced_seconds: float) -> list[Reading]:
    """A reader of default buffers at `rate` bytes/s for `paced_seconds`,
    then at full speed to the end; answered 503, it asks again after the
    Retry-After, until RETRY_DEADLINE. Its attempts, the last one last."""
    attempts: list[Reading] = []
    deadline = time.monotonic() + RETRY_DEADLINE
    while True:
        attempts.append(read(port, read_request, source, None, at_rate(rate), paced_seconds))
        wait = retry_after(attempts[-1])
        if attempts[-1].answer.status != 503 or time.monotonic() + wait > deadline:
            return attempts
        time.sleep(wait)


def paced_events(port: int, source: str, rate: float, receive_buffer: int | None, until: threading.Event,
                 subject: str = "reader") -> tuple[Reading, float]:
    """r1's events read from `source` at `rate` bytes/s until `until` is
    set or the server ends it: the read and when it ended (monotonic)."""
    reading = read(port, events_request("header", subject), source, receive_buffer, at_rate(rate), math.inf,
                   until=until)
    return reading, time.monotonic()


def waited(reading: Reading) -> float:
    """How long a read waited from connecting (s): to its first byte, or
    to its end without one."""
    return reading.seconds if math.isnan(reading.first_byte) else reading.first_byte


# Holders: one client's paced reads holding places.

HOLDER_PACES = {  # name: (bytes/s, receive buffer)
    "2.5 kB/s": (2_500, SMALL_RECEIVE_BUFFER),
    "20 kB/s": (20_000, None),
}
OPENING_GAP = 0.02  # between the openings of one client's reads (s): the server sees them in that order
HOLD_LIMIT = 25.0  # after the last one opened (s): the holder's reads end then, at the latest


class HeldReads:
    """One client's paced reads of r1's events while in use: `count` of
    them from `source` (as `subject` in token mode), opened one after
    another (read 1 first), each read at `pace` (HOLDER_PACES: its rate
    and receive buffer) until the server ends it or the case stops it: when
    it leaves, or `limit` seconds (None: no limit) after the last one opened
    (`opened` is set then), whichever comes first."""

    def __init__(self, port: int, mode: str, source: str, subject: str, count: int, pace: str,
                 limit: float | None = HOLD_LIMIT) -> None:
        rate, receive_buffer = HOLDER_PACES[pace]
        self._read = (port, events_request(mode, subject), source, receive_buffer, at_rate(rate), math.inf)
        self.count, self.limit = count, limit
        self.opened, self.stopping = threading.Event(), threading.Event()
        self.begun: dict[int, float] = {}  # read: the time of its first byte (monotonic)
        self.ended: dict[int, tuple[float, Reading]] = {}  # read: the time it ended (monotonic), how
        self._threads: list[threading.Thread] = []
        self._opener = threading.Thread(target=self._open)

    def _open(self) -> None:
        for index in range(1, self.count + 1):
            if self.stopping.is_set():
                break
            thread = threading.Thread(target=self._one, args=(index,))
            thread.start()
            self._threads.append(thread)
            time.sleep(OPENING_GAP)
        self.opened.set()
        self.stopping.wait(self.limit)
        self.stopping.set()

    def _one(self, index: int) -> None:
        reading = read(*self._read, on_first_byte=lambda: self.begun.setdefault(index, time.monotonic()),
                       until=self.stopping)
        self.ended[index] = (time.monotonic(), reading)

    def going(self, at: float) -> int:
        """How many were open and unbroken at `at` (monotonic): none that the
        server ended by then (a 503 ends one too)."""
        return sum(index not in self.ended or self.ended[index][0] > at or self.ended[index][1].ended == "stopped"
                   for index in range(1, self.count + 1))

    def figures(self, name: str, arrived: float, at: float) -> dict[str, float]:
        """How many had begun (their first byte) by `arrived` (a newcomer's
        arrival), how many were going at `at`, and each one the server ended:
        how (reset, closed, stalled, 503, complete), at what time from
        `arrived` (s)."""
        figures = {f"{name} reads begun by the newcomer's arrival": float(sum(
                       when <= arrived for when in self.begun.values())),
                   f"{name} reads going at the end": float(self.going(at))}
        for index, (when, reading) in sorted(self.ended.items()):
            if reading.ended != "stopped":
                how = "503" if reading.answer.status == 503 else reading.ended
                figures[f"{name} read {index} {how} at s"] = when - arrived
        return figures

    def __enter__(self) -> HeldReads:
        self._opener.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stopping.set()
        self._opener.join()
        for thread in self._threads:
            thread.join()


# A read that stops.


@dataclasses.dataclass
class Stopped:
    """A read that took its answer at full speed to some bytes, then
    stopped reading, its connection kept open: the answer's status, the
    bytes it took (the head's too), when it stopped and when the server
    ended it (monotonic; nan when it did not), how ("reset"; "closed": a
    FIN; "open at the end"; else how the read ended before it stopped),
    and the most bytes its system held unread after it stopped."""
    status: int = 0
    taken: int = 0
    stopped: float = math.nan
    ended: float = math.nan
    how: str = "open at the end"
    unread: int = 0


def stopped_read(port: int, read_request: bytes, source: str, stop_after: int, until: threading.Event,
                 on_stopped=None, stopped: Stopped | None = None) -> Stopped:
    """`read_request` from `source` (default socket buffers), its answer
    read at full speed to `stop_after` bytes, then never again; its
    connection looked at every 100 ms until the server ends it or `until`
    is set. `on_stopped()` is called as it stops. Filled as it goes:
    `stopped` (a new one without it), returned."""
    stopped, answer = stopped or Stopped(), Answer()
    connection = client_socket(source)
    try:
        connection.settimeout(FULL_SPEED_TIMEOUT)
        connection.connect((HOST, port))
        connection.sendall(read_request)
        while stopped.taken < stop_after and not answer.done:
            data = connection.recv(min(1 << 20, stop_after - stopped.taken))
            if not data:
                stopped.how = "closed before it stopped"
                return stopped
            stopped.taken += len(data)
            answer.feed(data)
        stopped.status = answer.status
        if answer.done:
            stopped.how = "complete before it stopped"
            return stopped
        stopped.stopped = time.monotonic()
        if on_stopped:
            on_stopped()
        while not until.wait(0.1):
            state = tcp_state(connection)
            if state != TCP_ESTABLISHED:
                stopped.ended = time.monotonic()
                stopped.how = {TCP_CLOSE: "reset", TCP_CLOSE_WAIT: "closed"}.get(state, f"TCP state {state}")
                break
            stopped.unread = max(stopped.unread, unread_bytes(connection))
    except TimeoutError:
        stopped.how = "stalled before it stopped"
    except OSError:
        stopped.how = "reset before it stopped"
    finally:
        connection.close()
    return stopped
