"""SQLite store appends and replays: our store (a native benchmark program)
against Python's sqlite3 running the same statements on one open connection,
and the bare C loop of the event INSERT alone (one transaction each).

    python bench/sqlite_store.py [N]

Builds bench/native (CMake, Release, in build/bench), then prints the time
per operation of each and the ratios. Every database lives in its own fresh
temporary directory on the same file system. Until the store is reachable
from Python, this script stands beside bench/run.py instead of in it.
"""

from __future__ import annotations

import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import time

from native_programs import build

PAYLOAD = '{"entity":{"id":"d","title":"a document title","tags":["x","y"]}}'

SCHEMA_STATEMENTS = [
    "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA journal_mode = WAL",
]


def native(program: pathlib.Path, mode: str, n: int) -> float:
    with tempfile.TemporaryDirectory() as directory:
        out = subprocess.run([str(program), mode, directory, str(n)], check=True, capture_output=True, text=True)
        return float(out.stdout) * 1e-9


def python_connection(directory: str, program: pathlib.Path) -> sqlite3.Connection:
    # The store creates the schema; the peer then opens the file as the store
    # would and keeps the connection open.
    subprocess.run([str(program), "append", directory, "1"], check=True, capture_output=True)
    conn = sqlite3.connect(os.path.join(directory, "store.db"), isolation_level=None, timeout=30)
    for statement in SCHEMA_STATEMENTS:
        conn.execute(statement)
    conn.execute("DELETE FROM entity_events")
    conn.execute("DELETE FROM namespace_seq WHERE namespace = 'bench'")
    return conn


def python_append(program: pathlib.Path, n: int) -> float:
    with tempfile.TemporaryDirectory() as directory:
        conn = python_connection(directory, program)
        start = time.perf_counter()
        for i in range(n):
            event_id = f"e{i}"
            conn.execute("BEGIN IMMEDIATE")
            row = conn.execute(
                "SELECT namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at "
                "FROM entity_events WHERE event_id = ?1", (event_id,)).fetchone()
            assert row is None
            seq = conn.execute(
                "INSERT INTO namespace_seq(namespace, next_seq) VALUES (?1, 2) ON CONFLICT(namespace) DO UPDATE "
                "SET next_seq = namespace_seq.next_seq + 1 RETURNING next_seq - 1", ("bench",)).fetchone()[0]
            conn.execute(
                "INSERT INTO entity_events(namespace, seq, event_id, entity_kind, entity_id, op, payload_json, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                ("bench", seq, event_id, "doc", "d", "UPSERT", PAYLOAD, int(time.time())))
            conn.execute("COMMIT")
        elapsed = time.perf_counter() - start
        conn.close()
        return elapsed / n


def python_replay(program: pathlib.Path, n: int) -> float:
    with tempfile.TemporaryDirectory() as directory:
        conn = python_connection(directory, program)
        conn.execute("BEGIN IMMEDIATE")
        for i in range(1000):
            conn.execute(
                "INSERT INTO entity_events(namespace, seq, event_id, entity_kind, entity_id, op, payload_json, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                ("bench", i + 1, f"e{i}", "doc", "d", "UPSERT", PAYLOAD, 1))
        conn.execute("COMMIT")
        start = time.perf_counter()
        for _ in range(n):
            rows = conn.execute(
                "SELECT namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at "
                "FROM entity_events WHERE namespace = ?1 AND seq > ?2 ORDER BY seq ASC LIMIT ?3",
                ("bench", 0, 1000)).fetchall()
            assert len(rows) == 1000
        elapsed = time.perf_counter() - start
        conn.close()
        return elapsed / n


def show(seconds: float) -> str:
    return f"{seconds * 1e6:9.2f} us"


def main(argv: list[str]) -> int:
    n = int(argv[1]) if len(argv) > 1 else 20_000
    program = build("sqlite_store_bench")
    ours_append = min(native(program, "append", n) for _ in range(3))
    peer_append = min(python_append(program, n) for _ in range(3))
    c_loop = min(native(program, "c-insert", n) for _ in range(3))
    replays = max(n // 50, 20)
    ours_replay = min(native(program, "replay", replays) for _ in range(3))
    peer_replay = min(python_replay(program, replays) for _ in range(3))
    print(f"append (one transaction each, {n}):")
    print(f"  ours {show(ours_append)}  python sqlite3 {show(peer_append)}  ratio {peer_append / ours_append:5.2f}"
          "  target >= 1.5")
    print(f"  bare C INSERT loop {show(c_loop)}  ours / C loop {ours_append / c_loop:5.2f}")
    print(f"replay of 1000 events ({replays}):")
    print(f"  ours {show(ours_replay)}  python sqlite3 {show(peer_replay)}  ratio {peer_replay / ours_replay:5.2f}"
          "  target >= 1.5")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
