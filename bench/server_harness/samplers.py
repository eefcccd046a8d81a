"""What a bench watches of a server while a case runs, and of the host.

Each sampler is a context: a thread of its own looks every so often while in
use, and keeps what the case reports.

- `Sampler`: the server's peak RSS (every 20 ms); it kills a server past
  BENCH_RSS_CAP_MB (default 8,000), and says so (`killed`).
- `FilesSampler`: the answer files the server holds open in their
  directory (they have no name there): most open, peaks of their disk
  blocks and size (every 50 ms).
- `ListenQueue`: the listening socket's queue (Recv-Q, `ss`, every 100 ms).
- `ServerSockets`: the server's sockets on its port, in every state but
  listening (`ss`), and the host's TCP counts (/proc/net/sockstat): their
  send queues, the sockets holding bytes their clients have not taken
  (unsent), the orphaned sockets (closed by the server, their bytes still
  queued) and the system's TCP memory.

Lone looks: `rss_mb`, `bytes_written`, `established_connections`,
`open_files_limit`, `tcp_rmem`, `tcp_memory_bounds`, `sockstat`.
"""

from __future__ import annotations

import math
import os
import pathlib
import resource
import statistics
import subprocess
import threading
import time

RSS_CAP_MB = float(os.environ.get("BENCH_RSS_CAP_MB", "8000"))


class _Watching:
    """A context whose `_look()` runs every `every` seconds on a thread of
    its own while in use (first at once when `at_once`, else after one
    wait); a look that raises OSError ends the watching (the process is
    gone)."""

    def __init__(self, every: float, at_once: bool = False) -> None:
        self._every, self._at_once = every, at_once
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _look(self) -> bool | None:  # True: stop looking
        raise NotImplementedError

    def _watch(self) -> None:
        if not self._at_once and self._done.wait(self._every):
            return
        while True:
            try:
                if self._look():
                    return
            except (OSError, RuntimeError):
                return
            if self._done.wait(self._every):
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._done.set()
        self._thread.join()


def rss_mb(pid: int) -> float:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class Sampler(_Watching):
    """The peak RSS (MB) of a process while in use; kills it past the cap."""

    def __init__(self, process) -> None:
        super().__init__(0.02, at_once=True)
        self.process = process
        self.peak = rss_mb(process.pid)
        self.killed = False

    def _look(self) -> bool:
        now = rss_mb(self.process.pid)
        self.peak = max(self.peak, now)
        if now > RSS_CAP_MB:
            self.killed = True
            self.process.kill()
            return True
        return False


def answer_files_open(pid: int, directory: str) -> list[os.stat_result]:
    """What process `pid` holds open in `directory` (its answer files, which
    have no name there), as /proc shows it."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(os.path.join(directory, "")):
                held.append(os.stat(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
    return held


class FilesSampler(_Watching):
    """A server's answer files in `directory` while in use, sampled every
    50 ms: the most it held open there, and the peaks of their disk blocks
    and of their size (MB, as RSS is)."""

    def __init__(self, process, directory: str) -> None:
        super().__init__(0.05)
        self.process = process
        self.directory = directory
        self.most_open = 0
        self.blocks_peak = 0
        self.size_peak = 0

    def _look(self) -> None:
        held = answer_files_open(self.process.pid, self.directory)
        self.most_open = max(self.most_open, len(held))
        self.blocks_peak = max(self.blocks_peak, sum(status.st_blocks * 512 for status in held))
        self.size_peak = max(self.size_peak, sum(status.st_size for status in held))

    def figures(self) -> dict[str, float]:
        return {"files open max": float(self.most_open), "files blocks MB peak": self.blocks_peak / (1 << 20),
                "files size MB peak": self.size_peak / (1 << 20)}


def shown_by_ss(*arguments: str) -> list[list[str]]:
    """The lines `ss -tnH <arguments>` shows, split in fields."""
    shown = subprocess.run(["ss", "-tnH", *arguments], capture_output=True, text=True).stdout
    return [line.split() for line in shown.splitlines()]


class ListenQueue(_Watching):
    """The listen queue (Recv-Q of the listening socket, as `ss` shows it)
    while in use, sampled every 100 ms: (monotonic time, length) each."""

    def __init__(self, port: int) -> None:
        super().__init__(0.1)
        self.port = port
        self.samples: list[tuple[float, int]] = []

    def _look(self) -> None:
        for fields in shown_by_ss("-l", f"sport = :{self.port}"):
            self.samples.append((time.monotonic(), int(fields[1])))

    def figures(self, cap: int, since: float) -> dict[str, float]:
        """Its longest length, its longest from `since` on, and the samples
        (of how many) at or above `cap`."""
        return {"listen queue max": float(max(length for _, length in self.samples)),
                "listen queue max after warm-up": float(max(length for at, length in self.samples if at >= since)),
                "listen queue samples at or over the cap": float(sum(length >= cap for _, length in self.samples)),
                "listen queue samples": float(len(self.samples))}


def sockstat() -> dict[str, int]:
    """The host's TCP line of /proc/net/sockstat: "inuse", "orphan", "tw",
    "alloc" (sockets) and "mem" (pages)."""
    with open("/proc/net/sockstat") as counts:
        fields = next(line for line in counts if line.startswith("TCP:")).split()[1:]
    return {name: int(value) for name, value in zip(fields[::2], fields[1::2])}


def tcp_memory_bounds() -> dict[str, float]:
    """The system's TCP memory bounds (tcp_mem: below pressure, pressure,
    most; MB)."""
    with open("/proc/sys/net/ipv4/tcp_mem") as bounds:
        pages = bounds.read().split()
    return {f"tcp_mem {name} MB": int(count) * resource.getpagesize() / 1e6
            for name, count in zip(("low", "pressure", "high"), pages)}


def tcp_rmem() -> dict[str, float]:
    """The host's TCP receive buffer sizes: min, default, max (bytes)."""
    with open("/proc/sys/net/ipv4/tcp_rmem") as sizes:
        return {f"tcp_rmem {name} bytes": float(size) for name, size in zip(("min", "default", "max"),
                                                                             sizes.read().split())}


# The states of a socket that has sent its FIN: `ss` counts it in the send
# queue (one sequence number) until the peer acknowledges it, which may take
# retransmissions (a refused connection's socket often shows it alone); it
# is not a byte of an answer.
FIN_SENT = ("FIN-WAIT-1", "CLOSING", "LAST-ACK")


class ServerSockets(_Watching):
    """The server's sockets on `port` (every state but listening, orphans
    too: `ss` shows a socket the server closed while it still holds bytes)
    with their states and send queues (Send-Q: bytes written and not yet
    taken by the client; a FIN sent and not yet acknowledged, FIN_SENT, is
    not counted), and the host's TCP counts (sockstat), sampled every
    `every` s while in use, the first at once."""

    def __init__(self, port: int, every: float) -> None:
        super().__init__(every, at_once=True)
        self.port = port
        self.samples: list[list[tuple[str, int]]] = []  # each sample's sockets: (state, send queue bytes)
        self.counts: list[dict[str, int]] = []  # sockstat at each sample
        self.counts_before = sockstat()

    def _look(self) -> None:
        self.samples.append([(fields[0], int(fields[2]) - (fields[0] in FIN_SENT))
                             for fields in shown_by_ss("state", "connected", f"( sport = :{self.port} )")])
        self.counts.append(sockstat())

    def send_queue_figures(self, name: str) -> dict[str, float]:
        """Of the established connections, per sample: the share with bytes
        queued (mean and least); the mean queue of those; the most queued in
        all (MB); the system's TCP memory at the first sample and at its
        most (MB)."""
        established = [[queued for state, queued in sample if state == "ESTAB"] for sample in self.samples]
        shares = [sum(queued > 0 for queued in sample) / len(sample) for sample in established if sample]
        queued = [size for sample in established for size in sample if size > 0]
        page = resource.getpagesize()
        return {f"{name} send queues samples": float(len(self.samples)),
                f"{name} connections with bytes queued, share mean": statistics.fmean(shares) if shares else math.nan,
                f"{name} connections with bytes queued, share least": min(shares, default=math.nan),
                f"{name} queued bytes per such connection, mean": statistics.fmean(queued) if queued else 0.0,
                f"{name} queued MB most": max((sum(sample) for sample in established), default=0) / 1e6,
                f"{name} TCP memory MB at the first sample": self.counts[0]["mem"] * page / 1e6,
                f"{name} TCP memory MB most": max(counts["mem"] for counts in self.counts) * page / 1e6}

    def unsent_figures(self, name: str = "") -> dict[str, float]:
        """The sockets holding bytes their clients have not taken, in any
        state, at the sample where they were most (and, at that sample,
        how many in each state), the most such bytes in all (MB), the
        orphaned sockets' growth over the count before the watching began
        (at its most), and the system's TCP memory at its most (MB)."""
        holding = [[(state, queued) for state, queued in sample if queued > 0] for sample in self.samples]
        most = max(holding, key=len, default=[])
        page = resource.getpagesize()
        figures = {f"{name}sockets holding unsent bytes, most": float(len(most)),
                   f"{name}unsent MB most": max((sum(q for _, q in sample) for sample in holding), default=0) / 1e6,
                   f"{name}orphaned sockets grew by, most": float(max(
                       (counts["orphan"] for counts in self.counts), default=self.counts_before["orphan"])
                       - self.counts_before["orphan"]),
                   f"{name}TCP memory MB most": max((counts["mem"] for counts in self.counts), default=0) * page / 1e6,
                   f"{name}socket samples": float(len(self.samples))}
        for state in sorted({state for state, _ in most}):
            figures[f"{name}sockets holding unsent bytes, most, {state}"] = float(
                sum(one == state for one, _ in most))
        return figures

    def most_holding_unsent(self) -> int:
        """The most sockets holding unsent bytes at any one sample."""
        return max((sum(queued > 0 for _, queued in sample) for sample in self.samples), default=0)


def bytes_written(pid: int) -> int:
    """The bytes process `pid` has passed to its write calls (its answer
    files' writes; a socket's sends are not counted there)."""
    for line in pathlib.Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith("wchar:"):
            return int(line.split()[1])
    raise RuntimeError("no wchar")


def established_connections(port: int) -> int:
    """The server's established connections on `port` (`ss`)."""
    return len(shown_by_ss("state", "established", f"( sport = :{port} )"))


def open_files_limit(process) -> float:
    """The soft limit of open files of `process`."""
    with open(f"/proc/{process.pid}/limits") as limits:
        return float(next(line.split()[3] for line in limits if line.startswith("Max open files")))
