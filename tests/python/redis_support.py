"""A redis-server of the tests' own on 127.0.0.1 (a free port, a temporary directory, no persistence),
and the fixtures that hand it out. Never a system instance: `scripts/test` starts one and passes its
URL in CORVANE_TEST_REDIS_URL; run alone, pytest starts one for the session."""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

__all__ = ["RedisServer", "redis_url", "redis_client"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """`config`, if given, is the text of a configuration file the server reads first."""

    def __init__(self, *extra_args, config=None):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="corvane-redis-")
        self.extra = list(extra_args)
        self.proc = None
        self.config = []
        if config is not None:
            self.config = [os.path.join(self.dir, "redis.conf")]
            with open(self.config[0], "w") as f:
                f.write(config)

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}"

    def start(self):
        exe = shutil.which("redis-server") or "/usr/bin/redis-server"
        self.proc = subprocess.Popen(
            [exe, *self.config, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.dir, *self.extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as s:
                    s.sendall(b"PING\r\n")
                    reply = s.recv(64)
                    if reply.startswith((b"+PONG", b"-NOAUTH")):
                        return self
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise RuntimeError("redis-server exited at start")
            time.sleep(0.01)
        raise RuntimeError("redis-server did not come up")

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


@pytest.fixture(scope="session")
def _session_redis_url():
    url = os.environ.get("CORVANE_TEST_REDIS_URL")
    if url:
        yield url
        return
    server = RedisServer().start()
    yield server.url
    server.close()


@pytest.fixture()
def redis_url(_session_redis_url):
    """The URL of the session's redis-server, its database flushed for this test."""
    import redis

    r = redis.Redis.from_url(_session_redis_url)
    r.flushdb()
    r.close()
    return _session_redis_url


@pytest.fixture()
def redis_client(redis_url):
    import redis

    r = redis.Redis.from_url(redis_url)
    yield r
    r.close()
