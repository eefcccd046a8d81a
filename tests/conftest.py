"""Shared fixtures of the Python suites."""

import os
import uuid

import psycopg
import pytest


@pytest.fixture(scope="session")
def pg_dsn():
    """The DSN of the PostgreSQL test server (scripts/pg.sh, started by
    scripts/test.sh). A missing server fails the test; it never skips it."""
    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN", "")
    if not dsn:
        pytest.fail(
            "MARNIVOLE_TEST_PG_DSN is not set: start the test server with "
            "`scripts/pg.sh start` and export its output (scripts/test.sh does both)"
        )
    return dsn


@pytest.fixture
def pg_schema(pg_dsn):
    """A schema base no other test uses; dropped afterwards."""
    name = "svc_" + uuid.uuid4().hex[:16]
    yield name
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        conn.execute(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')
