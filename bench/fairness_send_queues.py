"""Cases of bench_client_fairness: what the server's sockets hold in the
kernel, and what a crowd that never reads costs a newcomer.

An answer is written once its client's system has taken it whole: the
bytes the kernel took from the server and the client has not acknowledged
(a socket's send queue) keep the connection at its place, under the pace,
and a socket closed while its queue holds bytes is reset. So the server's
sockets holding bytes their clients have not taken are at most the cap and
the 16 closing to make room, and the kernel holds at most a send buffer for
each: (cap + 16) x the third value of net.ipv4.tcp_wmem (the README's "The
memory budget").

The never-readers ask either /openapi.json with `connection: close` (about
112 kB, static: OPENAPI_CLOSE) or a page of r1's events (PAGE: its first
three, about 3.0 MB, sent as it is read, small enough to fit whole in a
send buffer grown to its most), each from a loopback address of its own (as
a subject of its own in token mode). `SocketMemory` samples the server's
sockets (server_harness.samplers.ServerSockets: their send queues, and
/proc/net/sockstat) and, with `ss -m`, the kernel memory of the sockets of
the server's port on both ends (the server's queued for sending, `w`; its
clients' received and unread, `r`): sockstat's figures are the host's,
other work's sockets included, the `ss` ones this case's alone. A
never-reader "reads at last" (`read_at_last`): it takes what its socket
holds and what still comes, to the end, and says how its answer ended
(ENDINGS); "short 200" is the fault: a 200 cut and ended in order, which
its client may take for the whole of it.
"""

from __future__ import annotations

import collections
import contextlib
import math
import re
import socket
import threading
import time

from fairness_settings import DEFAULT_CAP, NEWCOMER_ADDRESS, SMALL_CAP
from server_harness.cases import CaseTable, over
from server_harness.clients import (HOST, SMALL_RECEIVE_BUFFER, TCP_CLOSE, TCP_ESTABLISHED, client_socket, lone_read,
                                    many_addresses, read, tcp_state)
from server_harness.floods import flood_figures, flooding, held_part
from server_harness.messages import HEALTH, Answer, credential, request
from server_harness.probes import probe
from server_harness.samplers import FIN_SENT, ServerSockets, established_connections, shown_by_ss
from server_harness.servers import fresh, port_of, server_ended, stores

CASES = CaseTable("BENCH_FAIRNESS_CASES")

CLOSING_ROOM = 16  # connections closing to make room, beyond the cap
SAMPLE_EVERY = 0.2  # s between looks at the server's sockets
PAGE = "/api/runs/r1/events/poll?limit=3"  # r1's first three events, about 3.0 MB
MODES_OF_THE_FIRST = ("header", "token")


def openapi_close(mode: str, subject: str) -> bytes:
    """GET /openapi.json, the connection closed after it (as `subject` in
    token mode)."""
    return request("GET", "/openapi.json", credential(mode, subject, "ro") + "\r\nconnection: close")


def openapi_kept(mode: str, subject: str) -> bytes:
    """GET /openapi.json, the connection kept alive."""
    return request("GET", "/openapi.json", credential(mode, subject, "ro"))


def page_request(mode: str, subject: str) -> bytes:
    return request("GET", PAGE, credential(mode, subject, "ro"))


def tcp_wmem_most() -> int:
    """The most a connection's send buffer grows to (bytes): the third
    value of net.ipv4.tcp_wmem."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as sizes:
        return int(sizes.read().split()[2])


def kernel_bound(cap: int) -> int:
    """The README's bound of what answers hold in the kernel (bytes)."""
    return (cap + CLOSING_ROOM) * tcp_wmem_most()


# What the kernel holds.

ORPHAN_STATES = ("FIN-WAIT-1", "FIN-WAIT-2", "CLOSING", "LAST-ACK")
SKMEM = re.compile(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f(\d+),w(\d+),")


class SocketMemory(ServerSockets):
    """ServerSockets, and at each sample the kernel memory of every TCP
    socket of the host (`ss -tnme`, but those in TIME-WAIT, which hold
    none, and listening ones), by whose it is: the server's end of its
    port, its clients' ends, others (other work on the host). A socket's
    memory is what /proc/net/sockstat's "mem" adds up for the host: its
    receive queue (r), its send queue (w, what a send buffer bounds,
    overheads included) and what it has reserved beyond them (f). Also the
    server's orphaned sockets (closed by it, held by the kernel: no inode;
    sockstat's "orphan" counts the host's)."""

    def __init__(self, port: int, every: float = SAMPLE_EVERY) -> None:
        super().__init__(port, every)
        # Each sample's memory (bytes): the server's end (r + f + w, and w
        # alone), its clients' ends (r + f + w), the others'.
        self.memory: list[dict[str, int]] = []
        # Each sample's orphaned sockets of the server's port, by state, and
        # how many of them held bytes of an answer.
        self.orphans: list[tuple[collections.Counter, int]] = []

    def _look(self) -> None:
        super()._look()
        held, orphans, orphans_holding = collections.Counter(), collections.Counter(), 0
        ours = f"{HOST}:{self.port}"
        whose = ""  # of the socket the next skmem line is of
        for fields in shown_by_ss("-m", "-e", "-o", "exclude", "time-wait", "exclude", "listening"):
            line = " ".join(fields)
            found = SKMEM.search(line)
            if not found:
                # A socket in TIME-WAIT that the kernel shows in the state it came from (FIN-WAIT-2, its
                # timer "timewait"): no socket any more, nor an orphan (sockstat counts it as "tw").
                if len(fields) < 5 or "timer:(timewait" in line:
                    whose = "others"
                    continue
                whose = "server" if fields[3] == ours else "clients" if fields[4] == ours else "others"
                # A socket closed by the server (no file holds it: inode 0; one not yet accepted has
                # none either), its bytes or its FIN still with the kernel.
                if whose == "server" and fields[0] in ORPHAN_STATES and " ino:0 " in line + " ":
                    orphans[fields[0]] += 1
                    orphans_holding += int(fields[2]) - (fields[0] in FIN_SENT) > 0
                continue
            received, reserved, sent = (int(value) for value in found.groups())
            held[whose] += received + reserved + sent
            if whose == "server":
                held["server sending"] += sent
        self.memory.append(dict(held))
        self.orphans.append((orphans, orphans_holding))

    def memory_figures(self) -> dict[str, float]:
        """The most the server's end held (all, and queued for sending),
        the most its clients' ends held, and at the sample where the host's
        TCP memory (sockstat) was most: its growth over its count before the
        watching began, and what the others' sockets held then (MB)."""
        def most(whose: str) -> float:
            return max((held.get(whose, 0) for held in self.memory), default=0) / 1e6

        peak = max(range(len(self.counts)), key=lambda index: self.counts[index]["mem"], default=None)
        page = 4096
        figures = {"server's end TCP memory (ss r+f+w) MB most": most("server"),
                   "server's end send memory (ss w) MB most": most("server sending"),
                   "clients' ends TCP memory MB most": most("clients"),
                   "server's orphaned sockets (ss), most": float(max(
                       (orphans.total() for orphans, _ in self.orphans), default=0)),
                   "server's orphaned sockets holding unsent bytes (ss), most": float(max(
                       (holding for _, holding in self.orphans), default=0)),
                   "host TCP memory (sockstat) MB before": self.counts_before["mem"] * page / 1e6}
        for state in sorted({state for orphans, _ in self.orphans for state in orphans}):
            figures[f"server's orphaned sockets (ss), most, {state}"] = float(max(
                orphans[state] for orphans, _ in self.orphans))
        if peak is not None:
            figures["host TCP memory (sockstat) grew by MB, most"] = (
                self.counts[peak]["mem"] - self.counts_before["mem"]) * page / 1e6
            figures["others' sockets' TCP memory then MB"] = self.memory[peak].get("others", 0) / 1e6
        return figures

    def most_held(self) -> int:
        """The most the server's end held (bytes)."""
        return max((held.get("server", 0) for held in self.memory), default=0)


# Never-readers.

ENDINGS = ("whole 200", "503", "reset in a 200", "reset without an answer", "closed without an answer",
           "short 200", "other", "no end in time")
READ_AT_LAST_LIMIT = 60.0  # s a never-reader reading at last waits for its answer's end


def read_at_last(connection: socket.socket) -> str:
    """A never-reader reads at last: what its socket holds and what still
    comes, to the end. How its answer ended (ENDINGS)."""
    answer, taken = Answer(), 0
    deadline = time.monotonic() + READ_AT_LAST_LIMIT
    try:
        while not answer.done:
            connection.settimeout(max(0.01, deadline - time.monotonic()))
            data = connection.recv(1 << 20)
            if not data:
                break
            taken += len(data)
            answer.feed(data)
    except TimeoutError:
        return "no end in time"
    except OSError:
        if not taken:
            return "reset without an answer"
        return "reset in a 200" if answer.status in (0, 200) else "other"
    if answer.done:
        return {200: "whole 200", 503: "503"}.get(answer.status, "other")
    if not taken:
        return "closed without an answer"
    return "short 200" if answer.status in (0, 200) else "other"


class Ends:
    """When the server ended each of `connections` (its TCP state left
    ESTABLISHED: a reset leaves CLOSE, a FIN CLOSE_WAIT), looked at every
    SAMPLE_EVERY while in use: {index: (s from the start, state)}."""

    def __init__(self, connections: list[socket.socket], start: float) -> None:
        self.connections, self.start = connections, start
        self.ended: dict[int, tuple[float, int]] = {}
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self) -> None:
        while not self._done.wait(SAMPLE_EVERY):
            for index, connection in enumerate(self.connections):
                if index not in self.ended:
                    with contextlib.suppress(OSError):
                        state = tcp_state(connection)
                        if state != TCP_ESTABLISHED:
                            self.ended[index] = (time.monotonic() - self.start, state)

    def __enter__(self) -> Ends:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._done.set()
        self._thread.join()

    def figures(self) -> dict[str, float]:
        times = sorted(at for at, _ in self.ended.values())
        return {"clients ended by the server while never reading": float(len(times)),
                "of those reset": float(sum(state == TCP_CLOSE for _, state in self.ended.values())),
                "the first ended at s": times[0] if times else math.nan,
                "the last ended at s": times[-1] if times else math.nan}


def never_readers(store: str, mode: str, cap: int, count: int, asked, receive_buffer: int | None,
                  seconds: float) -> dict[str, float]:
    """At `cap`, `count` clients (each of an address and a subject of its
    own) send `asked(mode, subject)` and never read, for `seconds`, the
    server's sockets sampled; then each reads at last. Reported: the
    sockets holding unsent bytes (most, at every sample ≤ cap + 16), what
    the kernel held, when the server ended the clients, and how each
    answer ended (ENDINGS)."""
    with fresh(store, mode, cap) as (url, process):
        port = port_of(url)
        connections = []
        with SocketMemory(port) as sockets:
            start = time.monotonic()
            with Ends(connections, start) as ends:
                for index, source in enumerate(many_addresses(count)):
                    connection = client_socket(source, receive_buffer)
                    connections.append(connection)
                    try:
                        connection.connect((HOST, port))
                        connection.sendall(asked(mode, f"client {index}"))
                    except OSError:
                        pass
                time.sleep(max(0.0, seconds - (time.monotonic() - start)))
        endings = collections.Counter()
        readers = [threading.Thread(target=lambda one=one: endings.update([read_at_last(one)]))
                   for one in connections]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
        for connection in connections:
            connection.close()
        figures = server_ended(process)
    figures |= sockets.unsent_figures() | sockets.memory_figures() | ends.figures()
    figures |= {f"read at last: {ending}": float(endings[ending]) for ending in ENDINGS}
    figures["cap + 16"] = float(cap + CLOSING_ROOM)
    figures["kernel bound MB"] = kernel_bound(cap) / 1e6
    figures["within the bound at every sample"] = float(sockets.most_holding_unsent() <= cap + CLOSING_ROOM)
    return figures


BOUND = "server sockets holding unsent bytes at most cap + 16 at every sample"


@CASES.row("30", "30 never-readers of /openapi.json, connection: close, at cap {cap} {store} {mode}",
           sets_up="cap 4: 40 clients, each of an address (and a subject) of its own, ask GET /openapi.json "
                   "(about 112 kB) with `connection: close` on 4 KiB receive buffers and never read, 50 s, the "
                   "server's sockets sampled every 0.2 s; then each reads at last, to its end",
           holds=BOUND + "; each client, reading at last, gets a whole 200, a 503, a reset or a close without an "
                 "answer: never a short 200 (cut and ended in order)",
           target=BOUND + "; no short 200",
           variants=over(store=stores, mode=MODES_OF_THE_FIRST, cap=(4,)))
def never_readers_of_openapi(store: str, mode: str, cap: int) -> dict[str, float]:
    figures = never_readers(store, mode, cap, 40, openapi_close, SMALL_RECEIVE_BUFFER, 50.0)
    figures["holds"] = float(figures["within the bound at every sample"] == 1
                             and figures["read at last: short 200"] == 0)
    return figures


@CASES.row("31", "31 never-readers of a 3 MB page at cap {cap} {store} {mode}",
           sets_up="cap 16: 60 clients of addresses of their own ask r1's first three events (PAGE, about 3.0 MB) "
                   "on default receive buffers and never read, 60 s, the server's sockets sampled every 0.2 s "
                   "(ss -m too); then each reads at last",
           holds=BOUND + "; the kernel's bytes for them within the README's figure, (cap + 16) x the third value "
                 "of net.ipv4.tcp_wmem: the send queues' sum and the server's end's TCP memory (ss r+f+w: what "
                 "sockstat's mem adds up; the host's sockstat growth is reported beside it, with what other work's "
                 "sockets held then); no short 200",
           target=BOUND + "; send queues and the server's end's TCP memory within (cap + 16) x tcp_wmem max",
           variants=over(store=stores, mode=("header",), cap=(SMALL_CAP,)))
def never_readers_of_a_page(store: str, mode: str, cap: int) -> dict[str, float]:
    figures = never_readers(store, mode, cap, 60, page_request, None, 60.0)
    bound = kernel_bound(cap) / 1e6
    figures["holds"] = float(figures["within the bound at every sample"] == 1
                             and figures["unsent MB most"] <= bound
                             and figures["server's end TCP memory (ss r+f+w) MB most"] <= bound
                             and figures["read at last: short 200"] == 0)
    return figures


def pipelined_openapi(mode: str, subject: str) -> bytes:
    return openapi_kept(mode, subject) * 2


@CASES.row("32", "32 never-readers of two pipelined /openapi.json at cap {cap} {store} {mode}",
           sets_up="cap 8: 40 clients of addresses of their own each send two GET /openapi.json at once, the "
                   "connection kept alive, on 4 KiB receive buffers, and never read, 50 s, sampled every 0.2 s; "
                   "then each reads at last",
           holds=BOUND + "; no short 200",
           target=BOUND + "; no short 200",
           variants=over(store=stores, mode=("header",), cap=(8,)))
def never_readers_pipelined(store: str, mode: str, cap: int) -> dict[str, float]:
    figures = never_readers(store, mode, cap, 40, pipelined_openapi, SMALL_RECEIVE_BUFFER, 50.0)
    figures["holds"] = float(figures["within the bound at every sample"] == 1
                             and figures["read at last: short 200"] == 0)
    return figures


# 33. A crowd of never-readers, each asking again when its connection ends.

CROWD_SECONDS = 60.0
MOST_ORPHANS_GROWN = CLOSING_ROOM


@CASES.row("33", "33 crowd of never-readers of a 3 MB page at cap {cap} {store} {mode}",
           sets_up="cap 64: 249 clients of addresses of their own (a flood, default receive buffers) each ask "
                   "PAGE, never read, and ask again when the server ends their connection, 60 s; the server's "
                   "sockets and /proc/net/sockstat sampled every 0.2 s",
           holds=BOUND + "; orphaned sockets grow by 16 at most (the host's, sockstat, and the server's own, ss); "
                 "the server's end's TCP memory within (cap + 16) x tcp_wmem max",
           target=BOUND + "; orphans grow by 16 at most",
           variants=over(store=stores, mode=("header",), cap=(64,)))
def crowd_of_never_readers(store: str, mode: str, cap: int) -> dict[str, float]:
    with fresh(store, mode, cap) as (url, process):
        port = port_of(url)
        crowd = held_part(249, [("page", page_request(mode, "crowd"))], many_addresses(249), receive_buffer=None)
        # The sampling ends before the crowd does: the crowd's own sockets, closed at its end (their
        # closes acknowledged late, as orphans of the host), are not what it costs while it runs.
        with flooding(port, [crowd]) as tally, SocketMemory(port) as sockets:
            time.sleep(CROWD_SECONDS)
        figures = server_ended(process)
    figures |= sockets.unsent_figures() | sockets.memory_figures() | flood_figures(tally)
    figures["kernel bound MB"] = kernel_bound(cap) / 1e6
    figures["holds"] = float(sockets.most_holding_unsent() <= cap + CLOSING_ROOM
                             and figures["orphaned sockets grew by, most"] <= MOST_ORPHANS_GROWN
                             and figures["server's orphaned sockets (ss), most"] <= MOST_ORPHANS_GROWN
                             and sockets.most_held() <= kernel_bound(cap))
    return figures


# 34. Readers at full speed lose nothing.

IN_TURN = 60
AT_ONCE = 24


def full_speed_endings(readings, digest: str) -> collections.Counter:
    """Each read: "whole", "503" (before any byte), or how it was cut."""
    return collections.Counter("whole" if reading.whole(digest) else "503" if reading.answer.status == 503
                               else f"cut ({reading.ended}, status {reading.answer.status})"
                               for reading in readings)


@CASES.row("34", "34 full-speed readers of a 3 MB page {store} {mode}",
           sets_up="cap 4: 60 clients of addresses of their own read PAGE at full speed one after another; cap "
                   "16: 24 clients read it at once; each read compared with a lone read's digest",
           holds="every read in turn whole; at once, each whole or a 503 before any byte, none cut",
           target="all whole (at the cap: whole or 503), none cut",
           variants=over(store=stores, mode=("header",)))
def full_speed_readers(store: str, mode: str) -> dict[str, float]:
    figures: dict[str, float] = {}
    with fresh(store, mode, 4) as (url, process):
        port = port_of(url)
        digest = lone_read(port, mode, NEWCOMER_ADDRESS, page_request(mode, "lone")).answer.digest.hexdigest()
        in_turn = full_speed_endings([read(port, page_request(mode, f"client {index}"), source)
                                      for index, source in enumerate(many_addresses(IN_TURN))], digest)
        figures |= server_ended(process, "cap 4 ")
    with fresh(store, mode, SMALL_CAP) as (url, process):
        port = port_of(url)
        readings = [None] * AT_ONCE
        threads = [threading.Thread(target=lambda index=index, source=source: readings.__setitem__(
                       index, read(port, page_request(mode, f"client {index}"), source)))
                   for index, source in enumerate(many_addresses(AT_ONCE))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        at_once = full_speed_endings(readings, digest)
        figures |= server_ended(process, "cap 16 ")
    figures |= {f"in turn at cap 4: {ending}": float(count) for ending, count in sorted(in_turn.items())}
    figures |= {f"at once at cap 16: {ending}": float(count) for ending, count in sorted(at_once.items())}
    figures["holds"] = float(in_turn["whole"] == IN_TURN and at_once["whole"] + at_once["503"] == AT_ONCE)
    return figures


# 35. What a crowd of never-readers costs a newcomer at the defaults: the
# README's crowd sentences ("Fairness by client") say these figures.

CROWD_ADDRESSES = 400  # more than the default cap's places and the room's 64
# The README's figures, by the flood's receive buffers: the pace cuts the
# flood's answers in waves, a wave every KEPT_OUT s (those answers began
# together, and so do those that take their places), and the newcomer's
# first 200 comes at one of them, some KEPT_OUT s after the flood began, or
# as much more for each wave whose moment it misses (the places a wave
# frees go to the flood's connections waiting in the room).
KEPT_OUT = {"default": 120.0, "4 KiB": 35.0}
KEPT_OUT_SOME = 0.25  # "some": the first 200 within this share of a wave's time from it
AT_ONCE_SECONDS = 1.0  # a refusal "at once"
ROOM_SECONDS = 9.0  # the longest wait in the room before a refusal
PROBE_EVERY = 1.0
FILL_LIMIT = 30.0  # s the newcomer waits for the flood to fill the places before it asks
CROWD_LIMIT = {"default": 420.0, "4 KiB": 210.0}  # s from the flood's start: the newcomer gives up then

CROWD_RECEIVE_BUFFERS = {"default": None, "4 KiB": SMALL_RECEIVE_BUFFER}


def kept_out_at_a_wave(buffers: str, first: float) -> bool:
    """Whether the newcomer's first 200 came at a wave of cuts: some
    KEPT_OUT[buffers] s after the flood began, or a whole number of times
    as long, each by KEPT_OUT_SOME of it."""
    wave = KEPT_OUT[buffers]
    waves = round(first / wave)
    return waves >= 1 and abs(first - waves * wave) <= KEPT_OUT_SOME * wave


def crowd_target(store: str, mode: str, buffers: str) -> str:
    """The newcomer's first 200 at a wave of cuts; every refusal before it
    at once or after the room's wait."""
    wave = KEPT_OUT[buffers]
    return (f"first 200 at a wave of cuts, {wave:g} s or a multiple, within {KEPT_OUT_SOME * wave:g} s; each refusal "
            f"before it within {AT_ONCE_SECONDS:g} s or after {ROOM_SECONDS:g} s")


@CASES.row("35", "35 newcomer beside a crowd of never-readers at the defaults, {buffers} buffers {store} {mode}",
           sets_up=f"the default cap (256): {CROWD_ADDRESSES} clients of addresses of their own (a flood) each ask "
                   "PAGE, never read, and ask again when the server ends their connection; a newcomer of another "
                   "address, once the flood holds the places, asks GET /health every second (on a fresh connection "
                   "each time, 10 s at most); until its first 200 (and a few more), or the limit; times from the "
                   "flood's start",
           holds="the newcomer's first 200 comes when the README says (KEPT_OUT: at a wave of cuts, some 120 s after "
                 "the flood began or as much more for each wave it misses; some 35 s with 4 KiB buffers); before "
                 "it each probe is refused at once (within 1 s: it ties in the full room and is the newest) or "
                 "after the room's 9 s",
           target=crowd_target,
           variants=over(store=stores, mode=("header",), buffers=tuple(KEPT_OUT)))
def newcomer_beside_a_crowd(store: str, mode: str, buffers: str) -> dict[str, float]:
    probes: list[tuple[float, float, int]] = []  # (s from the flood's start, ms, status)
    with fresh(store, mode, DEFAULT_CAP) as (url, process):
        port = port_of(url)
        crowd = held_part(CROWD_ADDRESSES, [("page", page_request(mode, "crowd"))], many_addresses(CROWD_ADDRESSES),
                          receive_buffer=CROWD_RECEIVE_BUFFERS[buffers])
        with SocketMemory(port, 1.0) as sockets, flooding(port, [crowd]) as tally:
            start = time.monotonic()
            while established_connections(port) < DEFAULT_CAP and time.monotonic() - start < FILL_LIMIT:
                time.sleep(0.1)  # the flood fills the places first
            filled = time.monotonic() - start
            after_first = 0
            while time.monotonic() - start < CROWD_LIMIT[buffers] and after_first < 3:
                asked = time.monotonic()
                taken, status = probe(port, HEALTH, NEWCOMER_ADDRESS)
                probes.append((asked - start, taken, status))
                if status == 200 or after_first:
                    after_first += 1
                time.sleep(max(0.0, asked + PROBE_EVERY - time.monotonic()))
        figures = server_ended(process)
    first = next((at for at, _, status in probes if status == 200), math.nan)
    before = [(ms, status) for at, ms, status in probes if math.isnan(first) or at < first]
    at_once = sum(ms < AT_ONCE_SECONDS * 1000 for ms, _ in before)
    after_room = sum(ms >= ROOM_SECONDS * 1000 for ms, _ in before)
    figures |= {"places filled at s": filled, "newcomer's first 200 at s": first, "probes": float(len(probes)),
                "probes before it": float(len(before)),
                "of those refused at once (< 1 s)": float(at_once),
                "of those refused after the room's 9 s (>= 9 s)": float(after_room),
                "of those refused between": float(len(before) - at_once - after_room),
                "of those answered 503": float(sum(status == 503 for _, status in before)),
                "of those closed or unanswered": float(sum(status == 0 for _, status in before)),
                "probes after it not 200": float(sum(status != 200 for at, _, status in probes
                                                     if not math.isnan(first) and at > first))}
    figures |= sockets.unsent_figures() | flood_figures(tally)
    figures["holds"] = float(kept_out_at_a_wave(buffers, first) and at_once + after_room == len(before))
    return figures
