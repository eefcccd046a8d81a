"""Figures of the server benches' reads: what a report shows of them.

Each function turns readings into rows "<name> <figure>": float. A case
prefixes them with what it calls the reader.
"""

from __future__ import annotations

import collections
import math
import statistics

from server_harness.clients import OUTCOMES, Reading, Stopped, outcome


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def rounded(figures: dict[str, float], digits: int = 2) -> dict[str, float]:
    return {name: round(value, digits) for name, value in figures.items()}


def reading_figures(name: str, reading: Reading, digest: str) -> dict[str, float]:
    return {f"{name} whole": float(reading.whole(digest)), f"{name} body bytes": float(reading.answer.length),
            f"{name} reset": float(reading.ended == "reset"), f"{name} 503": float(reading.answer.status == 503),
            f"{name} s": reading.seconds, f"{name} longest stall s": reading.longest_gap}


def readings_figures(name: str, readings: list[Reading], digest: str) -> dict[str, float]:
    """How many reads, each outcome's count, how the cut ones ended (reset,
    closed before the end, or stalled: no byte for FULL_SPEED_TIMEOUT), the
    503s without Retry-After; the time to the first byte of those answered
    200 (p50 and max, s), the time of the whole ones (p50 and max, s) and
    the longest read (s); nan where there is none."""
    counts = collections.Counter(outcome(reading, digest) for reading in readings)
    cut = collections.Counter(reading.ended for reading in readings
                              if outcome(reading, digest) == "cut after its first byte")
    first = [reading.first_byte for reading in readings if reading.answer.status == 200]
    whole = [reading.seconds for reading in readings if reading.whole(digest)]
    figures = {f"{name} reads": float(len(readings))}
    figures |= {f"{name} {kind}": float(counts[kind]) for kind in OUTCOMES}
    figures |= {f"{name} cut, {ended}": float(cut[ended]) for ended in ("reset", "closed", "stalled")}
    figures |= {f"{name} 503 without Retry-After": float(sum(
                    reading.answer.status == 503 and "retry-after" not in reading.answer.fields
                    for reading in readings)),
                f"{name} first byte p50 s": statistics.median(first) if first else math.nan,
                f"{name} first byte max s": max(first) if first else math.nan,
                f"{name} whole read p50 s": statistics.median(whole) if whole else math.nan,
                f"{name} whole read max s": max(whole) if whole else math.nan,
                f"{name} longest read s": max((reading.seconds for reading in readings), default=math.nan)}
    return figures


def paced_figures(name: str, attempts: list[Reading], digest: str) -> dict[str, float]:
    """A paced reader's attempts: its last one as reading_figures shows it,
    and how many were answered 503 before it."""
    return reading_figures(name, attempts[-1], digest) | {
        f"{name} attempts": float(len(attempts)),
        f"{name} 503 before any byte": float(sum(reading.answer.status == 503 for reading in attempts)),
        f"{name} cut after its first byte": float(sum(
            outcome(reading, digest) == "cut after its first byte" for reading in attempts))}


def stopped_figures(name: str, stopped: Stopped, since: float) -> dict[str, float]:
    """A stopped read: how it ended, its bytes taken and held unread, when
    it stopped and ended (s from `since`, monotonic)."""
    return {f"{name} {stopped.how}": 1.0, f"{name} status": float(stopped.status),
            f"{name} taken bytes": float(stopped.taken), f"{name} unread max bytes": float(stopped.unread),
            f"{name} stopped at s": stopped.stopped - since, f"{name} ended at s": stopped.ended - since}


def ended_at_figures(name: str, reading: Reading, ended_at: float, since: float) -> dict[str, float]:
    """A read the case ends ("stopped") unless the server did first: how it
    ended, when (s from `since`), its first byte (s) and body bytes."""
    how = "503" if reading.answer.status == 503 else reading.ended
    return {f"{name} {how}": 1.0, f"{name} ended at s": ended_at - since, f"{name} first byte s": reading.first_byte,
            f"{name} body bytes": float(reading.answer.length)}
