"""The PostgreSQL test server that the store suites and benchmarks use."""

import psycopg


def test_server_has_pgvector_and_a_utf8_database(pg_dsn):
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        version = conn.execute("SHOW server_version_num").fetchone()[0]
        assert int(version) >= 150000
        assert conn.execute("SHOW server_encoding").fetchone()[0] == "UTF8"
        (extversion,) = conn.execute("SELECT extversion FROM pg_extension WHERE extname = 'vector'").fetchone()
        assert extversion.split(".")[0] == "0"
        distance = conn.execute("SELECT '[1,0]'::vector <-> '[0,0]'::vector").fetchone()[0]
        assert distance == 1.0
