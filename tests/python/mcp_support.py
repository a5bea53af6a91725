"""Helpers for the MCP tests: the fake server scripts, the SDK's Streamable HTTP server under
uvicorn (one per answer form, started once per session) and waiting for a child to be gone."""

import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"
SDK_SERVER = str(FAKES / "mcp_sdk_server.py")
SCRIPT_SERVER = str(FAKES / "mcp_script_server.py")
CORVANE_SERVER = str(FAKES / "mcp_corvane_server.py")


def script_args(mode):
    return [SCRIPT_SERVER, mode]


def gone(pid, limit=10.0):
    """True once process `pid` no longer exists (reaped), waiting at most `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.02)
    return False


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SdkHttpServer:
    def __init__(self, form):
        self.port = _free_port()
        self.proc = subprocess.Popen([sys.executable, SDK_SERVER, "http", str(self.port), form],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > end:
                    self.stop()
                    raise RuntimeError("the SDK HTTP server did not start")
                time.sleep(0.05)
        self.url = f"http://127.0.0.1:{self.port}/mcp"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="session")
def sdk_http_servers():
    servers = {}
    yield lambda form: servers.setdefault(form, None) or servers.__setitem__(form, SdkHttpServer(form)) or servers[form]
    for s in servers.values():
        if s is not None:
            s.stop()
