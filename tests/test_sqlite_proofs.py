"""Durability and concurrency of the SQLite store through store_sqlite_json:
killed writers, competing claimers, and external transactions of many
threads (support/sqlite_proofs.py). Bounded for CI; bench/sqlite_proofs_long.py runs
the longer versions."""

import json
import threading
import time

import pytest

import marnivole._native as native
from support import sqlite_proofs as proofs


def show(capsys, figures):
    with capsys.disabled():
        print("\n[sqlite-proof]", json.dumps(figures))


def test_crash_safety(tmp_path, capsys):
    show(capsys, proofs.crash_safety(str(tmp_path), kills=50, seed=17))


@pytest.mark.parametrize("mode", ["lanes", "jobs"])
def test_claim_contention(tmp_path, capsys, mode):
    for processes in (1, 8):
        show(capsys, proofs.contention(str(tmp_path), mode, processes, 1000, seed=processes))


def test_thread_transactions(tmp_path, capsys):
    show(capsys, proofs.thread_transactions(str(tmp_path), threads=8, rounds=25, seed=3))


@pytest.mark.slow
def test_write_beside_another_contexts_transaction_waits_for_the_busy_timeout(tmp_path):
    """A write of context B on a file where context A holds an external
    transaction waits the busy timeout (30 s) with the interpreter lock held
    and fails; A then commits."""
    path = str(tmp_path / "busy.db")
    contexts = proofs._Contexts()
    contexts.install()
    ticks = []
    stop = threading.Event()

    def ticker():  # runs only while the interpreter lock is free
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    try:
        contexts.local.name = "A"
        proofs.store(path, {"kind": "begin_transaction"}, transaction_id="T", reuse_session=True)
        proofs.store(path, {"kind": "next_global_seq"}, transaction_id="T")
        contexts.local.name = "B"
        thread = threading.Thread(target=ticker)
        thread.start()
        time.sleep(0.05)
        started = time.monotonic()
        with pytest.raises(native.NativeStoreValueError) as caught:
            proofs.store(path, {"kind": "next_global_seq"}, reuse_session=True)
        waited = time.monotonic() - started
        stop.set()
        thread.join()
        assert caught.value.code == "MARNIVOLE_STORE_PERSISTENCE_FAILED"
        assert "database is locked" in str(caught.value)
        assert 29 <= waited < 60
        # No other thread ran during the wait.
        assert not [t for t in ticks if started + 0.5 < t < started + waited - 0.5]
        contexts.local.name = "A"
        assert proofs.store(path, {"kind": "commit_transaction"}, transaction_id="T", reuse_session=True) is None
        assert proofs.query(path, "SELECT value FROM global_seq") == [(1,)]
    finally:
        contexts.restore()
