"""RedisCache against a redis-server of the tests' own on 127.0.0.1: entries written by redis-py,
decode faults, clear over many passes, a server restart, passwords, URL and argument errors."""

import sqlite3
import threading

import pytest

from cache_support import stored_response
from corvane import cache, providers
from openai_support import openai_fake  # noqa: F401
from redis_support import RedisServer, _session_redis_url, redis_client, redis_url  # noqa: F401

PREFIX = b"corvane:cache:"


def test_reads_what_another_process_stored(redis_url, redis_client, openai_fake, tmp_path):
    # The bytes come from a SqliteCache file that a cached model filled.
    path = str(tmp_path / "c.db")
    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)
    model.with_cache(cache.SqliteCache(path))
    model.invoke([{"role": "user", "content": "hi"}])
    with sqlite3.connect(path) as db:
        [(key, value)] = db.execute("SELECT key, value FROM llm_cache").fetchall()
    redis_client.set(PREFIX + key.encode(), value)
    rc = cache.RedisCache.connect(redis_url)
    assert rc.get(key) == {"text": "echo: hi", "model": "gpt-4o"}
    assert list(rc.get(key)) == ["text", "model"]
    assert rc.get("never") is None
    redis_client.set(PREFIX + b"abc", stored_response("x", "m", parts=["a", "b"]))
    redis_client.set(PREFIX, stored_response("empty key", "m"))
    redis_client.set(PREFIX + PREFIX + b"abc", stored_response("twice", "m"))
    assert rc.get("abc") == {"text": "ab", "model": "m"}
    assert rc.get("") == {"text": "empty key", "model": "m"}
    assert rc.get("corvane:cache:abc") == {"text": "twice", "model": "m"}
    assert rc.invalidate("abc") is None and rc.invalidate("abc") is None
    assert rc.get("abc") is None
    assert redis_client.exists(PREFIX + key.encode())


@pytest.mark.parametrize("value, text", [
    (b"garbage", "invalid value: integer `1651663207`, expected variant index 0 <= i < 4"),
    (b"\x01\0", "io error: unexpected end of file"),
    (stored_response("x", "m")[:-1], "io error: unexpected end of file"),
    (b"\x09\0\0\0" + stored_response("x", "m")[4:], "invalid value: integer `9`, expected variant index 0 <= i < 4"),
])
def test_a_bad_value_raises_and_stays(redis_url, redis_client, value, text):
    redis_client.set(PREFIX + b"k", value)
    rc = cache.RedisCache.connect(redis_url)
    with pytest.raises(RuntimeError) as info:
        rc.get("k")
    assert str(info.value) == "other: redis cache: " + text
    assert redis_client.get(PREFIX + b"k") == value


def test_server_errors_are_redis_cache_errors(redis_url, redis_client):
    redis_client.rpush(PREFIX + b"list", b"x")
    with pytest.raises(RuntimeError) as info:
        cache.RedisCache.connect(redis_url).get("list")
    assert str(info.value).startswith("other: redis cache: WRONGTYPE")


def test_clear_spares_other_keys(redis_url, redis_client):
    rc = cache.RedisCache.connect(redis_url)
    assert rc.clear() is None  # nothing under the prefix
    with redis_client.pipeline() as p:
        for i in range(1200):
            p.set(PREFIX + str(i).encode(), b"v")
        p.set(b"other:key", b"keep")
        p.set(b"corvane:cachex", b"keep")
        p.execute()
    assert rc.clear() is None
    assert sorted(redis_client.keys(b"*")) == [b"corvane:cachex", b"other:key"]


def test_concurrent_calls_share_one_connection(redis_url, redis_client):
    for i in range(50):
        redis_client.set(PREFIX + f"k{i}".encode(), stored_response(f"t{i}", "m"))
    rc = cache.RedisCache.connect(redis_url)
    clients_before = len(redis_client.client_list())
    errors = []

    def work(t):
        try:
            for r in range(20):
                i = (t * 7 + r) % 50
                assert rc.get(f"k{i}") == {"text": f"t{i}", "model": "m"}
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(redis_client.client_list()) == clients_before


def test_later_calls_survive_a_server_restart():
    with RedisServer() as server:
        import redis

        rc = cache.RedisCache.connect(server.url)
        assert rc.get("k") is None
        server.restart()
        redis.Redis(port=server.port).set(PREFIX + b"k", stored_response("after", "m"))
        assert rc.get("k") == {"text": "after", "model": "m"}
        server.restart()
        rc.clear()
        assert rc.get("k") is None  # a fresh, empty server


def test_passwords():
    with RedisServer("--requirepass", "s3cret-pw") as server:
        url = f"redis://:s3cret-pw@127.0.0.1:{server.port}/2"
        rc = cache.RedisCache.connect(url)
        import redis

        redis.Redis(port=server.port, password="s3cret-pw", db=2).set(PREFIX + b"k", stored_response("db2", "m"))
        assert rc.get("k") == {"text": "db2", "model": "m"}
        for bad in (f"redis://:wrong-pw@127.0.0.1:{server.port}", f"redis://alice:wrong-pw@127.0.0.1:{server.port}"):
            with pytest.raises(RuntimeError) as info:
                cache.RedisCache.connect(bad)
            text = str(info.value)
            assert text.startswith("other: redis cache: ") and "wrong-pw" not in text
        with pytest.raises(RuntimeError) as info:
            cache.RedisCache.connect(f"redis://127.0.0.1:{server.port}").get("k")
        assert str(info.value).startswith("other: redis cache: NOAUTH")


@pytest.mark.parametrize("url", ["not a url", "rediss://:pw-secret@127.0.0.1", "redis://", "http://127.0.0.1",
                                 "redis://:pw-secret@127.0.0.1:0"])
def test_unusable_urls(url):
    with pytest.raises(RuntimeError) as info:
        cache.RedisCache.connect(url)
    assert str(info.value).startswith("other: redis cache: ")
    assert "pw-secret" not in str(info.value)


def test_class_surface(redis_url, redis_client):
    with pytest.raises(TypeError, match="^No constructor defined for RedisCache$"):
        cache.RedisCache()
    rc = cache.RedisCache.connect(url=redis_url)
    other = rc.with_ttl_seconds(3600)
    assert other is not rc and repr(other) == repr(rc) == "RedisCache(...)"
    redis_client.set(PREFIX + b"k", stored_response("x", "m"))
    other.invalidate("k")
    assert rc.get("k") is None
    with pytest.raises(OverflowError):
        rc.with_ttl_seconds(-1)
    with pytest.raises(TypeError, match="argument 'ttl_seconds'"):
        rc.with_ttl_seconds("3600")
    with pytest.raises(TypeError, match="argument 'key'"):
        rc.get(1)
    with pytest.raises(ValueError, match="^expected MemoryCache or SqliteCache$"):
        providers.OpenAIChat("k", "m").with_cache(rc)


class SilentServer:
    """Accepts every connection on 127.0.0.1 and never answers; closes all after `life` seconds."""

    def __init__(self, life=60.0):
        import socket

        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stop = threading.Event()
        self.life = life
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        import time

        end = time.monotonic() + self.life
        while not self.stop.is_set() and time.monotonic() < end:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                pass
        for c in self.held:
            c.close()
        self.sock.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def full_backlog_listener():
    """A listener that never accepts, its queue already full: a further connect is never answered."""
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(2):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(listener.getsockname())
        fillers.append(s)
    return listener, fillers


def test_a_silent_server_ends_in_the_time_outs_without_the_password():
    # The three waits run at once, so the test takes one command time-out (30 s), not three.
    listener, fillers = full_backlog_listener()
    outcome = {}

    def attempt(name, call):
        try:
            call()
            outcome[name] = "no error"
        except Exception as e:  # noqa: BLE001 - the point: an ordinary exception
            outcome[name] = str(e)

    with SilentServer() as silent:
        calls = {
            # AUTH is the first command: the handshake waits for its reply.
            "auth": lambda: cache.RedisCache.connect(f"redis://:s3cret-pw@127.0.0.1:{silent.port}/1"),
            # Nothing to send on connecting: the first command waits.
            "get": lambda: cache.RedisCache.connect(f"redis://127.0.0.1:{silent.port}").get("k"),
            "connect": lambda: cache.RedisCache.connect(f"redis://:s3cret-pw@127.0.0.1:{listener.getsockname()[1]}"),
        }
        threads = [threading.Thread(target=attempt, args=item, daemon=True) for item in calls.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=55)  # a bound on a hang, well above the time-outs; retried time-outs would pass it
        assert not any(t.is_alive() for t in threads)
    for s in fillers + [listener]:
        s.close()
    assert outcome == {
        "auth": "other: redis cache: no reply within the command time-out (30 s)",
        "get": "other: redis cache: no reply within the command time-out (30 s)",
        "connect": "other: redis cache: no connection within the connect time-out (10 s)",
    }
