"""A Chroma server of the tests' own: `chroma run` from the separate virtual environment that
scripts/bootstrap makes (.venv-chroma, chromadb 0.6.3, the last line serving /api/v1), on 127.0.0.1
at a free port, data in a temporary directory, telemetry off. `scripts/test` starts one for the
whole run and passes its URL in CORVANE_TEST_CHROMA_URL; run alone, pytest starts one for the session.

Run as a program it starts or stops a server for scripts:
    python tests/python/chroma_support.py start DIR   # prints the URL; the server keeps running
    python tests/python/chroma_support.py stop DIR
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

try:
    import pytest
except ImportError:
    pytest = None

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHROMA = ROOT / ".venv-chroma" / "bin" / "chroma"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(directory):
    port = free_port()
    env = dict(os.environ, ANONYMIZED_TELEMETRY="False")
    log = open(os.path.join(directory, "log"), "wb")
    proc = subprocess.Popen([str(CHROMA), "run", "--host", "127.0.0.1", "--port", str(port), "--path",
                             os.path.join(directory, "data")], stdout=log, stderr=subprocess.STDOUT, env=env,
                            start_new_session=True, cwd=directory)  # it writes chroma.log where it runs
    with open(os.path.join(directory, "pid"), "w") as f:
        f.write(str(proc.pid))
    url = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 60  # a readiness bound, not a pass condition
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"chroma exited with {proc.returncode}; see {directory}/log")
        try:
            with urllib.request.urlopen(url + "/api/v1/heartbeat", timeout=1):
                return url
        except OSError:
            time.sleep(0.05)
    stop(directory)
    raise RuntimeError("chroma did not become ready")


def stop(directory):
    try:
        with open(os.path.join(directory, "pid")) as f:
            pid = int(f.read())
    except OSError:
        return
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.05)
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


if pytest is not None:
    @pytest.fixture(scope="session")
    def chroma_url():
        """The URL of the session's Chroma server."""
        url = os.environ.get("CORVANE_TEST_CHROMA_URL")
        if url:
            yield url
            return
        directory = tempfile.mkdtemp()
        try:
            yield start(directory)
        finally:
            stop(directory)
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    command, directory = sys.argv[1], sys.argv[2]
    if command == "start":
        print(start(directory))
    else:
        stop(directory)
