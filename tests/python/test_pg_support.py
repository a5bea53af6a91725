"""The tests' PostgreSQL server: each test gets its own empty database with pgvector available."""

import psycopg

from pg_support import pg_server_url, pg_url  # noqa: F401


def test_fresh_database_per_test(pg_url):
    assert pg_url.startswith("postgresql://postgres@127.0.0.1:")
    with psycopg.connect(pg_url) as c:
        tables = c.execute("select count(*) from pg_tables where schemaname = 'public'").fetchone()[0]
        assert tables == 0
        c.execute("create table marker (x int)")  # gone for the next test: its database is dropped
        c.execute("create extension if not exists vector")
        assert c.execute("select '[1,2]'::vector <=> '[2,4]'::vector").fetchone()[0] < 1e-9


def test_second_test_sees_none_of_the_first(pg_url):
    with psycopg.connect(pg_url) as c:
        assert c.execute("select count(*) from pg_tables where tablename = 'marker'").fetchone()[0] == 0
        assert c.execute("select inet_server_addr()::text").fetchone()[0].startswith("127.0.0.1")
