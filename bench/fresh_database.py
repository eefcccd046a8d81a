"""A fresh database for one server of a benchmark: a SQLite file in a
temporary directory, or a schema of its own on the PostgreSQL server of
scripts/pg.sh (MARNIVOLE_TEST_PG_DSN), dropped afterwards."""

from __future__ import annotations

import contextlib
import os
import pathlib
import tempfile
import uuid


@contextlib.contextmanager
def database(backend: str, name: str):
    """The server settings of a fresh `backend` ("sqlite" or "pg") database;
    `name` goes into the file's or the schema's name."""
    if backend == "sqlite":
        with tempfile.TemporaryDirectory() as directory:
            yield {"MARNIVOLE_META_SQLITE_PATH": str(pathlib.Path(directory) / f"{name}.sqlite")}
        return
    import psycopg

    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN", "")
    if not dsn:
        raise RuntimeError("MARNIVOLE_TEST_PG_DSN is not set (scripts/pg.sh start prints it)")
    schema = f"bench_{name}_{uuid.uuid4().hex[:12]}"
    try:
        yield {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": schema}
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
