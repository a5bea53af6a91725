"""The frame every fake service is built on.

A fake is a real HTTP/1.1 server on 127.0.0.1 (a free port), one thread per connection. Each
request is recorded, then answered by `FakeService.handle`, which returns a `Reply`. The default
`handle` takes the next scripted reply (`script`), else the reply routed for the method and path
(`route`), else 404. A provider fake subclasses `FakeService` and overrides `handle` to speak its
wire format; scripted replies still come first, so any test can inject a fault into any fake.

Faults a `Reply` can carry: any status and headers (5xx, 429 with Retry-After), `fault="reset"`
(connection reset, before or after the head), `fault="stall"` (stop sending, after the head or
`before_head=True`, until the client goes away), `fault="truncate"` (a Content-Length larger than
the body, then close), and a body sent in `chunks` (SSE split at every byte: `Reply.sse(..., split=1)`).

Tests in other processes (the C++ units) drive a fake over HTTP through its control paths under
/__fake__/ (see `_control`).
"""

from __future__ import annotations

import base64
import json as _json
import socket
import struct
import threading
import time
import urllib.parse
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterable

CONTROL_PREFIX = "/__fake__/"
# A stalled reply gives up after this long, so a fake never holds a test run hostage.
STALL_LIMIT_S = 60.0


@dataclass
class RecordedRequest:
    method: str
    path: str  # as sent, query included
    headers: list[tuple[str, str]]  # in order, names as sent
    body: bytes

    @property
    def route(self) -> str:
        return urllib.parse.urlsplit(self.path).path

    @property
    def query(self) -> dict[str, list[str]]:
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)

    def header(self, name: str) -> str | None:
        """The first value of the header `name` (case-insensitive), or None."""
        low = name.lower()
        for k, v in self.headers:
            if k.lower() == low:
                return v
        return None

    def json(self) -> Any:
        return _json.loads(self.body)

    def to_dict(self) -> dict:
        return {
            "method": self.method,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers],
            "body": self.body.decode("utf-8", "replace"),
        }


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: list[tuple[str, str]] = field(default_factory=list)
    # Sent one by one with chunked transfer encoding, flushed each, `chunk_delay` seconds apart.
    chunks: list[bytes] | None = None
    chunk_delay: float = 0.0
    fault: str | None = None  # None, "reset", "stall" or "truncate"
    before_head: bool = False  # for "reset" and "stall": before anything is sent
    close: bool = False  # send "Connection: close" and close after the reply
    # Hold the reply until this many requests for the same path have arrived (a barrier that
    # proves they were in flight together); answers 504 if they do not come in time.
    wait_requests: int = 0

    # -- builders --------------------------------------------------------------------------
    @classmethod
    def json(cls, obj: Any, status: int = 200, headers: Iterable[tuple[str, str]] = ()) -> "Reply":
        body = _json.dumps(obj, separators=(",", ":")).encode()
        return cls(status, body, [("Content-Type", "application/json"), *headers])

    @classmethod
    def text(cls, text: str | bytes, status: int = 200, content_type: str = "text/plain; charset=utf-8",
             headers: Iterable[tuple[str, str]] = ()) -> "Reply":
        body = text.encode() if isinstance(text, str) else text
        return cls(status, body, [("Content-Type", content_type), *headers])

    @classmethod
    def rate_limited(cls, retry_after: str = "7", body: str = '{"error":"rate limited"}') -> "Reply":
        return cls.text(body, 429, "application/json", [("Retry-After", retry_after)])

    @classmethod
    def sse(cls, events: Iterable[str | dict], split: int | None = None, chunk_delay: float = 0.0,
            status: int = 200) -> "Reply":
        """An event stream. Each event is raw text (sent as is) or a dict with "data" and
        optionally "event", "id", "retry". `split` cuts the whole stream into pieces of that
        many bytes (1: every byte boundary), each sent on its own."""
        raw = b"".join(sse_encode(e) for e in events)
        chunks = [raw[i:i + split] for i in range(0, len(raw), split)] if split else [raw]
        return cls(status, b"", [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")],
                   chunks=chunks, chunk_delay=chunk_delay)

    @classmethod
    def from_spec(cls, spec: dict) -> "Reply":
        """A reply from its JSON form (used by the control paths): "status", "headers" (object or
        list of pairs), and one of "body" (text), "json" (any value), "sse" (list of events, with
        "split"); plus "chunks" (list of texts) or "chunks_b64" (binary chunks as base64 texts),
        "chunk_delay", "fault", "before_head", "close"."""
        headers = spec.get("headers", [])
        headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        status = spec.get("status", 200)
        if "json" in spec:
            r = cls.json(spec["json"], status, headers)
        elif "sse" in spec:
            r = cls.sse(spec["sse"], spec.get("split"), spec.get("chunk_delay", 0.0), status)
            r.headers += headers
        else:
            r = cls(status, spec.get("body", "").encode(), headers)
        if "chunks" in spec:
            r.chunks = [c.encode() for c in spec["chunks"]]
        if "chunks_b64" in spec:  # binary chunks, each base64 text
            r.chunks = [base64.b64decode(c) for c in spec["chunks_b64"]]
        if "repeat" in spec:  # a large body: "body" repeated this many times, as chunks
            r.chunks = [r.body] * int(spec["repeat"])
            r.body = b""
        r.chunk_delay = spec.get("chunk_delay", r.chunk_delay)
        r.fault = spec.get("fault")
        r.before_head = spec.get("before_head", False)
        r.close = spec.get("close", False)
        r.wait_requests = spec.get("wait_requests", 0)
        return r


def sse_encode(event: str | dict) -> bytes:
    if isinstance(event, str):
        return event.encode()
    out = []
    for key in ("event", "id", "retry"):
        if key in event:
            out.append(f"{key}: {event[key]}\n")
    data = event.get("data", "")
    if not isinstance(data, str):
        data = _json.dumps(data, separators=(",", ":"))
    out.extend(f"data: {line}\n" for line in data.split("\n"))
    return ("".join(out) + "\n").encode()


Handler = Callable[[RecordedRequest], Reply]


class FakeService:
    """Base of every fake. Thread-safe; start() it, or use it as a context manager."""

    name = "fake"

    def __init__(self) -> None:
        self._lock = threading.Condition()
        self._script: deque[Reply] = deque()
        self._routes: dict[tuple[str, str], Reply | Handler] = {}
        self.requests: list[RecordedRequest] = []
        # ("request", path) when a request arrives, ("closed", path) when a client went away
        # while a reply was stalled, ("reset", path) when the fake reset a connection.
        self.events: list[tuple[str, str]] = []
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # -- lifecycle -------------------------------------------------------------------------
    def start(self, port: int = 0) -> "FakeService":
        self._server = _Server(("127.0.0.1", port), _make_handler(self))
        self._thread = threading.Thread(target=self._server.serve_forever, name=f"fake-{self.name}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self) -> "FakeService":
        return self.start() if self._server is None else self

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._server, "not started"
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # -- scripting -------------------------------------------------------------------------
    def script(self, *replies: Reply) -> None:
        """Replies for the next requests, in order, whatever their path."""
        with self._lock:
            self._script.extend(replies)

    def route(self, method: str, path: str, reply: Reply | Handler) -> None:
        """A standing reply (or a function of the request) for one method and path."""
        with self._lock:
            self._routes[(method.upper(), path)] = reply

    def reset(self) -> None:
        """Forgets scripts, routes (those set by tests), requests and events."""
        with self._lock:
            self._script.clear()
            self._routes.clear()
            self.requests.clear()
            self.events.clear()

    def wait_for(self, kind: str, count: int = 1, timeout: float = 60.0) -> bool:
        """Waits until `count` events of `kind` ("request", "closed", "reset") were seen (a minute by
        default: long enough for a busy machine, and a wait that is met returns at once)."""
        end = time.monotonic() + timeout
        with self._lock:
            while sum(1 for k, _ in self.events if k == kind) < count:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    def _wait_path(self, path: str, count: int, timeout: float = 30.0) -> bool:
        end = time.monotonic() + timeout
        with self._lock:
            while sum(1 for k, p in self.events if k == "request" and p == path) < count:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    def last_request(self) -> RecordedRequest:
        with self._lock:
            return self.requests[-1]

    # -- the override point ----------------------------------------------------------------
    def handle(self, request: RecordedRequest) -> Reply:
        """The reply to `request`: scripted first, then routed, else 404. Subclasses override
        this and call `self.scripted(request)` first to keep fault injection working."""
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        return Reply.json({"error": {"message": f"no route for {request.method} {request.route}"}}, 404)

    def scripted(self, request: RecordedRequest) -> Reply | None:
        with self._lock:
            if self._script:
                return self._script.popleft()
            routed = self._routes.get((request.method, request.route))
        if routed is None:
            return None
        return routed(request) if callable(routed) else routed

    # -- internals -------------------------------------------------------------------------
    def _event(self, kind: str, path: str) -> None:
        with self._lock:
            self.events.append((kind, path))
            self._lock.notify_all()

    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self.requests.append(request)
            self.events.append(("request", request.path))
            self._lock.notify_all()

    def _control(self, method: str, path: str, body: bytes) -> Reply:
        """/__fake__/script (POST a list of reply specs), /__fake__/route (POST {"method", "path",
        "reply"}), /__fake__/requests (GET), /__fake__/reset (POST),
        /__fake__/wait?kind=closed&count=1&timeout=10 (GET: 200 when seen, 408 otherwise)."""
        parts = urllib.parse.urlsplit(path)
        what = parts.path[len(CONTROL_PREFIX):]
        q = dict(urllib.parse.parse_qsl(parts.query))
        if what == "script" and method == "POST":
            specs = _json.loads(body)
            self.script(*(Reply.from_spec(s) for s in (specs if isinstance(specs, list) else [specs])))
            return Reply.json({"ok": True})
        if what == "route" and method == "POST":
            spec = _json.loads(body)
            self.route(spec["method"], spec["path"], Reply.from_spec(spec["reply"]))
            return Reply.json({"ok": True})
        if what == "requests":
            with self._lock:
                return Reply.json([r.to_dict() for r in self.requests])
        if what == "reset" and method == "POST":
            self.reset()
            return Reply.json({"ok": True})
        if what == "wait":
            ok = self.wait_for(q.get("kind", "request"), int(q.get("count", 1)), float(q.get("timeout", 10)))
            return Reply.json({"ok": ok}, 200 if ok else 408)
        return Reply.json({"error": f"unknown control {what}"}, 404)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Hundreds of clients may connect at once (agents whose tools are agents). On a busy machine the
    # accepting thread falls behind them; a connection the listen queue has no room for is reset
    # (the kernel's default limit on the queue, somaxconn, is 4096).
    request_queue_size = 4096


def _make_handler(service: FakeService) -> type[BaseHTTPRequestHandler]:
    class _Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def version_string(self) -> str:
            return f"fake-{service.name}"

        def log_message(self, *args) -> None:  # quiet
            pass

        def setup(self) -> None:
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def _read_body(self) -> bytes:
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                out = bytearray()
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return bytes(out)
                    out += self.rfile.read(size)
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length", 0) or 0)
            return self.rfile.read(length) if length else b""

        def _dispatch(self) -> None:
            body = self._read_body()
            if self.path.startswith(CONTROL_PREFIX):
                self._send(service._control(self.command, self.path, body))
                return
            req = RecordedRequest(self.command, self.path, list(self.headers.items()), body)
            service._record(req)
            try:
                reply = service.handle(req)
            except Exception as ex:  # a broken fake answers 500 rather than hanging the client
                reply = Reply.json({"error": {"message": f"fake failed: {ex!r}"}}, 500)
            if reply.wait_requests and not service._wait_path(req.path, reply.wait_requests):
                reply = Reply.json({"error": "barrier not reached"}, 504)
            self._send(reply)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _dispatch

        def __getattr__(self, name: str):
            # Any other method token (OPTIONS, PROPFIND, ...) is recorded and answered the same way.
            if name.startswith("do_"):
                return self._dispatch
            raise AttributeError(name)

        def _send(self, r: Reply) -> None:
            if r.fault in ("reset", "stall") and r.before_head:
                return self._reset() if r.fault == "reset" else self._stall()
            self.send_response(r.status)
            names = {k.lower() for k, _ in r.headers}
            for k, v in r.headers:
                self.send_header(k, v)
            streamed = r.chunks is not None
            if streamed:
                self.send_header("Transfer-Encoding", "chunked")
            elif "content-length" not in names:
                extra = 10 if r.fault == "truncate" else 0
                self.send_header("Content-Length", str(len(r.body) + extra))
            if r.close or r.fault == "truncate":
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            try:
                if r.fault == "reset":
                    self.wfile.flush()
                    return self._reset()
                if streamed:
                    for i, c in enumerate(r.chunks):
                        if i and r.chunk_delay:
                            time.sleep(r.chunk_delay)
                        if c:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(c), c))
                            self.wfile.flush()
                    if r.fault == "stall":
                        return self._stall()
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    if self.command != "HEAD":
                        self.wfile.write(r.body)
                    if r.fault == "stall":
                        self.wfile.flush()
                        return self._stall()
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                service._event("closed", self.path)
                self.close_connection = True

        def _reset(self) -> None:
            # SO_LINGER with a zero time-out turns close() into a TCP reset.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            service._event("reset", self.path)
            self.connection.close()

        def _stall(self) -> None:
            """Sends nothing more; returns when the client closes the connection."""
            self.close_connection = True
            end = time.monotonic() + STALL_LIMIT_S
            sock = self.connection
            sock.settimeout(0.05)
            while time.monotonic() < end:
                try:
                    if sock.recv(4096, socket.MSG_PEEK) == b"":
                        break
                    sock.recv(4096)  # the client may keep sending; drop it
                except socket.timeout:
                    continue
                except OSError:
                    break
            service._event("closed", self.path)

    return _Handler
