"""Shared fixtures of the Python suites."""

import os
import signal
import uuid

import httpx
import psycopg
import pytest

from support.api_server import Server
from support.backend_store import postgres_settings
from support.oidc_stub import Provider

# Ctrl-C reaches the processes the tests start as it does from a terminal. A
# suite started in the background of a shell without job control inherits
# SIGINT ignored, and an ignored signal stays ignored across exec: the tests
# that stop a build or a server with SIGINT would see it do nothing.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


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


@pytest.fixture(scope="module")
def provider():
    """The stub OIDC provider of support.oidc_stub, one per module; a test
    resets it before it sets its answers."""
    stub = Provider()
    yield stub
    stub.shutdown()
    stub.server_close()


def pytest_generate_tests(metafunc):
    backends = getattr(metafunc.module, "CLIENT_BACKENDS", None)
    if backends and "client" in metafunc.fixturenames:
        metafunc.parametrize("client", backends, indirect=True)


@pytest.fixture
def client(request, tmp_path):
    """An HTTP client of a server under test.

    The server is started for the test in token mode with the module's SECRET,
    on a fresh SQLite metadata store; a module that names CLIENT_BACKENDS
    ("sqlite", "postgres") runs each of its tests on each, PostgreSQL in a
    fresh schema base. The client sends the module's CLIENT_HEADERS, if any,
    with every request. A module whose server keeps no state instead names
    the settings of one server in SHARED_SERVER, and its tests share that
    server and its client."""
    if getattr(request.module, "SHARED_SERVER", None) is not None:
        yield request.getfixturevalue("shared_client")
        return
    if getattr(request, "param", "sqlite") == "sqlite":
        settings = {"MARNIVOLE_META_SQLITE_PATH": str(tmp_path / "meta.sqlite")}
    else:
        settings = postgres_settings(request.getfixturevalue("pg_dsn"), request.getfixturevalue("pg_schema"))
    headers = getattr(request.module, "CLIENT_HEADERS", None)
    with Server(JWT_SECRET=request.module.SECRET, **settings) as server, \
            httpx.Client(base_url=server.url, headers=headers, timeout=30) as http:
        yield http


@pytest.fixture(scope="module")
def shared_client(request):
    """The `client` of a module with SHARED_SERVER."""
    with Server(**request.module.SHARED_SERVER) as server, httpx.Client(base_url=server.url) as http:
        yield http
