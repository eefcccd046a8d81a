"""The database behind a server under test, on either backend: the settings
that point a server at it, and a caller of the store protocol on the same
database (store_sqlite_json / store_postgres_json), for writing fixtures as a
worker would (with the recorded transitions built here) and reading back
what the server wrote."""

import json

import marnivole._native as native
from .pg_bridge import PgBridge


class SqliteBridge:
    """Operations against one SQLite file; `call` answers the decoded answer."""

    def __init__(self, path):
        self.path = str(path)

    def call(self, kind, **fields):
        return json.loads(native.store_sqlite_json(json.dumps({"path": self.path, "operation": {"kind": kind, **fields}})))


def sqlite_backend(tmp_path):
    """(server settings, store caller) of a fresh SQLite file."""
    database = tmp_path / "meta.sqlite"
    return {"MARNIVOLE_META_SQLITE_PATH": str(database)}, SqliteBridge(database)


def postgres_settings(pg_dsn, schema):
    """The server settings of a PostgreSQL schema base."""
    return {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": pg_dsn, "MARNIVOLE_PG_SCHEMA_BASE": schema}


def postgres_backend(pg_dsn, schema):
    """(server settings, store caller) of a PostgreSQL schema. The schema is
    prepared here first: the server binds its port before it prepares the
    schema, so no store call races the start-up."""
    store = PgBridge(pg_dsn, schema)
    assert store.call("ensure_schema") == {"initialized": True}
    return postgres_settings(pg_dsn, schema), store


def transition(run_id, kind, transition_id, expected, step, **fields):
    """A recorded transition of run_id (workflow "w1", conversation "c1")
    as the store protocol takes it; `fields` adds the rest."""
    return {"contract_version": 1, "transition_id": transition_id, "expected_event_seq": expected, "kind": kind,
            "run_id": run_id, "workflow_id": "w1", "conversation_id": "c1", "step_seq": step, **fields}


def backend_store(request, tmp_path):
    """(server settings, store caller) for the fixture parameter "sqlite" or
    "postgres"."""
    if request.param == "sqlite":
        return sqlite_backend(tmp_path)
    return postgres_backend(request.getfixturevalue("pg_dsn"), request.getfixturevalue("pg_schema"))


def backend_database(backend, tmp_path, pg_dsn=None, pg_schema=None):
    """(server settings, store caller) of a database on `backend`: "sqlite"
    (a file in tmp_path), else PostgreSQL in schema base `pg_schema`, left for
    the server to prepare."""
    if backend == "sqlite":
        return sqlite_backend(tmp_path)
    return postgres_settings(pg_dsn, pg_schema), PgBridge(pg_dsn, pg_schema)
