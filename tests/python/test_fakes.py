"""The fake-service frame: what it records and the faults it injects, seen from a plain client."""

import http.client
import json
import socket
import threading
import urllib.request

import pytest

from tests.fakes import Reply, sse_encode


def _conn(fake, timeout=10.0):
    return http.client.HTTPConnection("127.0.0.1", fake.port, timeout=timeout)


def test_replies_come_scripted_then_routed_and_requests_are_recorded(scripted_fake):
    scripted_fake.script(Reply.json({"n": 1}, 201), Reply.text("<h1>gone</h1>", 404, "text/html"))
    scripted_fake.route("GET", "/ping", Reply.text("pong"))
    c = _conn(scripted_fake)
    replies = []
    for method, path in [("POST", "/a?x=1"), ("GET", "/ping"), ("GET", "/ping"), ("GET", "/nowhere")]:
        c.request(method, path, body=b'{"q":1}' if method == "POST" else None,
                  headers={"Authorization": "Bearer ", "Content-Type": "application/json"})
        r = c.getresponse()
        replies.append((r.status, r.read()))
    assert replies[0] == (201, b'{"n":1}')
    assert replies[1] == (404, b"<h1>gone</h1>")  # the script comes before any route
    assert replies[2] == (200, b"pong")
    assert replies[3][0] == 404
    first = scripted_fake.requests[0]
    assert (first.method, first.route, first.query, first.json()) == ("POST", "/a", {"x": ["1"]}, {"q": 1})
    assert first.header("authorization") == "Bearer "
    assert [k for k, _ in scripted_fake.events].count("request") == 4


def test_rate_limit_and_server_errors_carry_their_headers(scripted_fake):
    scripted_fake.script(Reply.rate_limited(retry_after="3"), Reply.json({"error": "down"}, 503))
    c = _conn(scripted_fake)
    c.request("GET", "/x")
    r = c.getresponse()
    assert (r.status, r.getheader("Retry-After"), json.loads(r.read())) == (429, "3", {"error": "rate limited"})
    c.request("GET", "/x")
    r = c.getresponse()
    assert (r.status, r.reason) == (503, "Service Unavailable")
    r.read()


def test_connection_reset_before_and_after_the_head(scripted_fake):
    scripted_fake.script(Reply(fault="reset", before_head=True), Reply(body=b"never", fault="reset"))
    c = _conn(scripted_fake)
    c.request("GET", "/reset")
    with pytest.raises((ConnectionResetError, http.client.RemoteDisconnected)):
        c.getresponse()
    c = _conn(scripted_fake)
    c.request("GET", "/reset")
    r = c.getresponse()
    assert r.status == 200
    with pytest.raises((ConnectionResetError, http.client.IncompleteRead)):
        r.read()
    assert scripted_fake.wait_for("reset", 2)


def test_truncated_body(scripted_fake):
    scripted_fake.script(Reply(200, b'{"partial":', fault="truncate"))
    c = _conn(scripted_fake)
    c.request("GET", "/cut")
    r = c.getresponse()
    with pytest.raises(http.client.IncompleteRead) as info:
        r.read()
    assert info.value.partial == b'{"partial":'


def test_a_stall_lasts_until_the_client_leaves(scripted_fake):
    stalled_stream = Reply.sse(["data: a\n\n"])
    stalled_stream.fault = "stall"
    scripted_fake.script(Reply(fault="stall", before_head=True), stalled_stream)
    c = _conn(scripted_fake, timeout=0.3)
    c.request("GET", "/stall")
    with pytest.raises(socket.timeout):
        c.getresponse()
    c.close()
    assert scripted_fake.wait_for("closed", 1)

    c = _conn(scripted_fake, timeout=0.3)
    c.request("GET", "/stall-body")
    r = c.getresponse()
    assert r.status == 200
    assert r.read1(100) == b"data: a\n\n"
    with pytest.raises(socket.timeout):
        r.read1(100)
    c.close()
    assert scripted_fake.wait_for("closed", 2)


def test_sse_split_at_every_byte_boundary(scripted_fake):
    events = [{"event": "delta", "data": {"text": "héllo"}}, "data: a\r\ndata: b\r\n\r\n", {"data": "[DONE]"}]
    scripted_fake.script(Reply.sse(events, split=1))
    with socket.create_connection(("127.0.0.1", scripted_fake.port), timeout=10) as s:
        s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    head, _, body = raw.partition(b"\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in head
    sizes, data = [], b""
    while True:  # undo the chunked framing, keeping each chunk's size
        line, _, body = body.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            break
        sizes.append(size)
        data, body = data + body[:size], body[size + 2:]
    expected = b"".join(sse_encode(e) for e in events)
    assert data == expected
    assert sizes == [1] * len(expected)


def test_control_paths_drive_a_fake_from_another_process(scripted_fake):
    base = scripted_fake.url + "/__fake__/"

    def call(path, body=None):
        req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    assert call("script", [{"status": 418, "body": "teapot", "headers": {"X-A": "1"}}])[0] == 200
    assert call("route", {"method": "GET", "path": "/r", "reply": {"json": {"routed": True}}})[0] == 200
    c = _conn(scripted_fake)
    got = []
    for _ in range(2):  # the script comes first, then the route
        c.request("GET", "/r")
        resp = c.getresponse()
        got.append((resp.status, resp.getheader("X-A"), resp.read()))
    assert got == [(418, "1", b"teapot"), (200, None, b'{"routed":true}')]
    status, recorded = call("requests")
    assert status == 200 and [q["path"] for q in recorded] == ["/r", "/r"]
    assert call("wait?kind=request&count=2&timeout=1") == (200, {"ok": True})
    assert call("wait?kind=closed&count=1&timeout=0.1") == (408, {"ok": False})
    assert call("reset", {})[0] == 200
    assert scripted_fake.requests == []


def test_a_barrier_holds_replies_until_all_requests_arrived(scripted_fake):
    scripted_fake.route("GET", "/together", Reply(body=b"ok", wait_requests=3))
    results = []

    def one():
        c = _conn(scripted_fake)
        c.request("GET", "/together")
        r = c.getresponse()
        results.append((r.status, r.read()))

    threads = [threading.Thread(target=one) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(200, b"ok")] * 3
