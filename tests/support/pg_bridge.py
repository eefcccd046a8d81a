"""Helpers of the `store_postgres_json` suites: a store in a schema of its
own on the test server, calls that reduce an answer or a failure to a value,
and a psycopg connection to check rows."""

import json
import secrets
import threading

import psycopg
import pytest

import marnivole._native as native


class Failure(Exception):
    """A refusal of the bridge: its code and message."""

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message


class PgBridge:
    """Requests against one dsn and schema."""

    def __init__(self, dsn, schema):
        self.dsn = dsn
        self.schema = schema

    def request(self, operation, **envelope):
        payload = {"dsn": self.dsn, "schema": self.schema, "operation": operation}
        payload.update(envelope)
        return payload

    def raw(self, operation, **envelope):
        """The answer text."""
        try:
            return native.store_postgres_json(json.dumps(self.request(operation, **envelope)))
        except native.NativeStoreValueError as error:
            raise Failure(error.code, str(error)) from None

    def call(self, kind, transaction_id=None, **fields):
        """The answer, parsed; a refusal raises Failure."""
        envelope = {} if transaction_id is None else {"transaction_id": transaction_id}
        return json.loads(self.raw({"kind": kind, **fields}, **envelope))

    def fails(self, kind, transaction_id=None, **fields):
        """The (code, message) of a refused call."""
        with pytest.raises(Failure) as refused:
            self.call(kind, transaction_id, **fields)
        return refused.value.code, refused.value.message

    def table(self, name):
        return f'"{self.schema}"."{name}"'


def in_threads(count, calls, function):
    """Runs `function` `calls` times in each of `count` threads at once; the
    answers of all, and the errors raised."""
    answers, errors = [], []

    def worker():
        try:
            for _ in range(calls):
                answers.append(function())
        except Exception as error:  # noqa: BLE001 - handed to the caller
            errors.append(error)

    threads = [threading.Thread(target=worker) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers, errors


def new_schema():
    return "t_" + secrets.token_hex(6)


@pytest.fixture
def store(pg_dsn):
    """A bridge on a fresh schema, created through the bridge; dropped after."""
    bridge = PgBridge(pg_dsn, new_schema())
    assert bridge.call("ensure_schema") == {"initialized": True}
    yield bridge
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        conn.execute(f'DROP SCHEMA IF EXISTS "{bridge.schema}" CASCADE')


@pytest.fixture
def db(pg_dsn):
    """A psycopg connection in autocommit mode, to read rows directly."""
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        yield conn
