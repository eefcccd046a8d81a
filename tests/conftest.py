"""Shared fixtures of the Python suites."""

import os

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
