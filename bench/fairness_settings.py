"""What the cases of bench_client_fairness share: their clients' addresses,
the caps and budgets they run at, and their times."""

from __future__ import annotations

import os

from server_harness.clients import address, many_addresses
from server_harness.floods import held_part

OTHER_ADDRESS = address(3)  # the first client that is not the flood (127.0.0.2)
NEWCOMER_ADDRESS = OTHER_ADDRESS
SECOND_ADDRESS = address(4)

DEFAULT_CAP = 256
SMALL_CAP = 16
DEFAULT_BUDGET_MIB = 512
SMALL_BUDGET_MIB = 64  # a read of r1's events needs more than 7/8 of it

WARM_UP = 3.0  # a flood's, before the case measures
SLOW_SECONDS = 60.0  # how long a paced reader reads at its pace before it reads at full speed
FIRST_BYTE_LIMIT = 5.0  # "within a few seconds"
HEALTH_LIMIT_MS = 1000.0

IDLE_CLIENTS = 64


def idle_clients() -> list[dict]:
    """IDLE_CLIENTS addresses holding one idle socket each, reopened once the
    server closes it."""
    return [held_part(IDLE_CLIENTS, [("idle", b"")], many_addresses(IDLE_CLIENTS))]


def pairs_of(sources: list[str]) -> list[str]:
    """Each of `sources` twice: a held part's sources for two connections each."""
    return [source for source in sources for _ in range(2)]


def runs(default: int) -> int:
    """How many times a repeated case runs: BENCH_FAIRNESS_RUNS, else `default`."""
    return int(os.environ.get("BENCH_FAIRNESS_RUNS", default))
