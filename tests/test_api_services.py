"""The application services behind `api_run_server`, over HTTP on each
database backend: construction from the environment, start-up failures, and
the dispatch answering for the route families (501 until a family is
served)."""

import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path
from urllib.parse import quote

import httpx
import psycopg
import pytest

from support.api_server import Server, free_port, run_to_failure, server_environment
from support.run_script import require_checkout_interpreter

ROOT = Path(__file__).resolve().parent.parent


def url_dsn(dsn, prefix="postgresql+psycopg2://"):
    """The keyword DSN of the test server as a URL with a driver prefix, the
    form applications configure."""
    fields = dict(part.split("=", 1) for part in dsn.split())
    query = "&".join(f"{key}={quote(value, safe='/')}" for key, value in fields.items() if key not in ("user", "dbname"))
    return f"{prefix}{fields.get('user', '')}@/{fields.get('dbname', '')}?{query}"


def schema_exists(pg_dsn, name):
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        return conn.execute("SELECT count(*) FROM pg_namespace WHERE nspname = %s", (name,)).fetchone()[0] == 1


def not_cut_over(method, path):
    return {"code": "MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER", "message": "Native application capability is not cut over",
            "method": method, "path": path, "contract_version": 1}


DISPATCH_CASES = [
    ("DELETE", "/admin/doc/d1"),
    ("POST", "/internal/runtime/results?debug=1"),
    ("GET", "/api/workflow/tools/audit"),
    ("POST", "/api/graph/upsert"),
]


def check_dispatch(client):
    for method, path in DISPATCH_CASES:
        answer = client.request(method, path, content=b"{}")
        assert answer.status_code == 501, (method, path)
        assert answer.json() == not_cut_over(method, path)


def test_postgres_service_from_a_driver_dsn(pg_dsn, pg_schema):
    settings = {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": url_dsn(pg_dsn), "MARNIVOLE_PG_SCHEMA_BASE": pg_schema,
                "MARNIVOLE_RUNTIME_MAX_QUEUE": "07"}
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        # The start-up ensured the schema before serving: once an answer came
        # (the listener is bound, and takes connections into its backlog,
        # before the store is opened).
        assert client.get("/health").json()["pg_schema_base"] == pg_schema
        assert schema_exists(pg_dsn, pg_schema)
        check_dispatch(client)
        code, out, err = server.stop()
    assert (code, out, err) == (0, "returned None\n", "")


def test_postgres_start_up_failures(pg_dsn):
    # A closed port: the store's text after the bind, and the port is free
    # again when the call has raised.
    port = free_port()
    message = run_to_failure(port=port, MARNIVOLE_BACKEND="pg",
                             MARNIVOLE_PG_DSN="postgresql+psycopg://u:hunter22@127.0.0.1:1/db?connect_timeout=5")
    assert message.startswith("PostgreSQL operation failed: ")
    assert "hunter22" not in message
    with socket.socket() as again:
        again.bind(("127.0.0.1", port))
    # A schema base that is no identifier, before any connection.
    assert run_to_failure(MARNIVOLE_BACKEND="pg", MARNIVOLE_PG_DSN=pg_dsn, MARNIVOLE_PG_SCHEMA_BASE="1x") == (
        'invalid PostgreSQL schema identifier "1x"')
    # A DSN the driver cannot parse.
    assert run_to_failure(MARNIVOLE_BACKEND="pg", MARNIVOLE_PG_DSN="host=x bogus=1") == (
        'PostgreSQL operation failed: invalid connection option "bogus"')
    # The prefix is compared with its case: this one reaches the parser as is.
    message = run_to_failure(MARNIVOLE_BACKEND="pg", MARNIVOLE_PG_DSN="POSTGRESQL+psycopg2://u@/db")
    assert message.startswith("PostgreSQL operation failed: ")


# The interpreter of a copy of the scripts: `-m pip install` (the install
# step's build) prints as a build does and installs nothing; any other call
# is the checkout's interpreter, which runs the package already installed.
STAND_IN_PYTHON = """#!/bin/bash
if [[ "$1 $2 $3" == "-m pip install" ]]; then
  echo "*** Building project with Ninja..."
  echo "[1/1] Linking CXX shared module _native.abi3.so"
  exit 0
fi
exec {python} "$@"
"""


def test_the_run_command_serves_until_ctrl_c(tmp_path):
    """scripts/run.sh as the README shows it: installs, prints where it
    serves, answers /health, and Ctrl-C ends it with status 0. It runs in a
    copy of the scripts whose set-up has nothing to do and whose install
    builds nothing, so that the test neither rebuilds nor reinstalls the
    package under test (nor replaces build/install.log) while the other
    tests use it."""
    require_checkout_interpreter()
    tree = tmp_path / "tree"
    shutil.copytree(ROOT / "scripts", tree / "scripts")
    (tree / "scripts" / "setup.sh").write_text("#!/bin/bash\n")
    python = tree / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(STAND_IN_PYTHON.format(python=ROOT / ".venv" / "bin" / "python"))
    python.chmod(0o755)
    port = free_port()
    database = tmp_path / "data" / "meta.sqlite"
    process = subprocess.Popen(["bash", str(tree / "scripts" / "run.sh")], cwd=tmp_path,
                               env=server_environment(port, MARNIVOLE_META_SQLITE_PATH=str(database)), text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = process.stdout.readline()
        assert line == (f"marnivole server on http://127.0.0.1:{port} (SQLite data in {database}; header mode: "
                        "no token verified, any caller's x-marnivole-roles header believed); Ctrl-C stops it\n"), \
            line or process.stderr.read()
        deadline = time.monotonic() + 30
        while True:
            try:
                health = httpx.get(f"http://127.0.0.1:{port}/health")
                break
            except httpx.TransportError:
                assert time.monotonic() < deadline
                time.sleep(0.05)
        assert health.status_code == 200 and health.json()["ok"] is True
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, out) == (0, ""), err
    assert re.fullmatch(r"install: building the native core and installing the package into \.venv \(the first build "
                        r"takes several minutes; later ones rebuild only what changed\)\n"
                        r"install: Building project with Ninja\.\.\.\n"
                        r"install: compiled 1 of 1 steps \(\d+ s\)\n"
                        r"install: done in \d+ s\n", err), err
    assert (tree / "build" / "install.log").read_text().endswith("Linking CXX shared module _native.abi3.so\n")
    assert database.is_file()


def test_sqlite_service(tmp_path):
    # The parent directories are created; the backend word is only reported.
    database = tmp_path / "a" / "b" / "meta.sqlite "
    with Server(MARNIVOLE_BACKEND="PG", MARNIVOLE_META_SQLITE_PATH=str(database)) as server, \
            httpx.Client(base_url=server.url) as client:
        assert database.is_file()  # the trailing space kept
        assert client.get("/health").json()["backend"] == "PG"
        check_dispatch(client)
        code, out, err = server.stop()
    assert (code, out, err) == (0, "returned None\n", "")


def test_sqlite_start_up_failures_and_blank_paths(tmp_path):
    (tmp_path / "file").write_text("x")
    port = free_port()
    message = run_to_failure(port=port, MARNIVOLE_META_SQLITE_PATH=str(tmp_path / "file" / "meta.sqlite"))
    assert message.startswith("filesystem operation failed: "), message
    with socket.socket() as again:
        again.bind(("127.0.0.1", port))
    assert run_to_failure(MARNIVOLE_META_SQLITE_PATH=str(tmp_path)).startswith("SQLite operation failed: ")
    # A path of white space alone is absent: the unavailable service, no file.
    with Server(MARNIVOLE_META_SQLITE_PATH=" \u3000") as server, httpx.Client(base_url=server.url) as client:
        assert client.get("/api/runs/r1").status_code == 501
    assert list(tmp_path.iterdir()) == [tmp_path / "file"]
