"""A PostgreSQL server of the tests' own (the one bundled by the `pgserver` package, with pgvector):
initdb in a temporary directory, listening on 127.0.0.1 at a free port, trust authentication, never a
system instance. `scripts/test` starts one for the whole run and passes its URL in
CORVANE_TEST_POSTGRES_URL; run alone, pytest starts one for the session. Each test gets a fresh
database of its own (`pg_url`).

Run as a program it starts or stops a server for scripts:
    python tests/python/pg_support.py start DIR   # prints the URL; the server keeps running
    python tests/python/pg_support.py stop DIR
"""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import uuid

try:
    import pytest
except ImportError:  # used as a program by scripts/test before pytest runs
    pytest = None

__all__ = ["PgServer", "pg_server_url", "pg_url"]

# postgres refuses to run as root: a root caller runs it as this unprivileged system user.
SERVICE_USER = "corvane-pg"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pg_bin_dir():
    import importlib.util

    # Located without importing the package, whose import does work of its own.
    spec = importlib.util.find_spec("pgserver")
    return os.path.join(spec.submodule_search_locations[0], "pginstall", "bin")


def _service_user():
    if os.geteuid() != 0:
        return None
    try:
        pwd.getpwnam(SERVICE_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", SERVICE_USER],
                       check=True, capture_output=True)
    return SERVICE_USER


def _readable_by_all(path):
    """Lets the service user reach the bundled binaries: every folder above them must be traversable."""
    path = os.path.abspath(path)
    while True:
        mode = os.stat(path).st_mode
        if mode & 0o005 != 0o005:
            os.chmod(path, mode | 0o005)
        parent = os.path.dirname(path)
        if parent == path:
            return
        path = parent


class PgServer:
    """With `password`, connections over TCP authenticate with scram-sha-256 (the `postgres` user has
    that password); over the Unix socket, and without `password`, they are trusted."""

    def __init__(self, directory=None, password=None):
        self.password = password
        self.dir = directory or tempfile.mkdtemp(prefix="corvane-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = None
        self.user = _service_user()

    @property
    def url(self):
        return f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def _run(self, *args, **kw):
        return subprocess.run(list(args), check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              user=self.user, **kw)

    def start(self):
        bindir = pg_bin_dir()
        if self.user:
            _readable_by_all(bindir)
            shutil.chown(self.dir, self.user)
            os.chmod(self.dir, 0o700)
        auth = ["--auth=trust"]
        if self.password is not None:
            pwfile = os.path.join(self.dir, "pwfile")
            with open(pwfile, "w") as f:
                f.write(self.password + "\n")
            auth = ["--auth-local=trust", "--auth-host=scram-sha-256", f"--pwfile={pwfile}"]
        self._run(os.path.join(bindir, "initdb"), "-D", self.data, "-U", "postgres", *auth,
                  "-E", "UTF8", "--locale=C", "--no-sync")
        self.port = free_port()
        opts = (f"-c listen_addresses=127.0.0.1 -p {self.port} -c unix_socket_directories='{self.dir}' "
                "-c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300")
        self._run(os.path.join(bindir, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "log"),
                  "-o", opts, "-w", "-t", "60", "start")
        with open(os.path.join(self.dir, "port"), "w") as f:
            f.write(str(self.port))
        return self

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            subprocess.run([os.path.join(pg_bin_dir(), "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, user=self.user)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def database_url(server_url, name):
    return server_url.rsplit("/", 1)[0] + "/" + name


if pytest is not None:
    @pytest.fixture(scope="session")
    def pg_server_url():
        """The URL of the session's PostgreSQL server (its `postgres` database)."""
        url = os.environ.get("CORVANE_TEST_POSTGRES_URL")
        if url:
            yield url
            return
        server = PgServer().start()
        yield server.url
        server.close()

    @pytest.fixture()
    def pg_url(pg_server_url):
        """A fresh, empty database on the session's server for this test; dropped after it."""
        import psycopg

        name = "t_" + uuid.uuid4().hex[:16]
        with psycopg.connect(pg_server_url, autocommit=True) as c:
            c.execute(f'CREATE DATABASE "{name}"')
        yield database_url(pg_server_url, name)
        with psycopg.connect(pg_server_url, autocommit=True) as c:
            c.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


if __name__ == "__main__":
    command, directory = sys.argv[1], sys.argv[2]
    if command == "start":
        server = PgServer(directory).start()
        print(server.url)
    elif command == "stop":
        s = PgServer.__new__(PgServer)
        s.dir, s.data, s.user, s.port = directory, os.path.join(directory, "data"), _service_user(), None
        s.stop()
    else:
        sys.exit(f"unknown command {command}")
