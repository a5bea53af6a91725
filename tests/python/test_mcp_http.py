"""The Streamable HTTP side of corvane.mcp.McpClient against the fake endpoint
(tests/fakes/mcp_http.py), which the SDK's own client checks first."""

import json
import time

import anyio
import pytest
from corvane.mcp import McpClient
from tests.fakes.base import Reply
from tests.fakes.mcp_http import SESSION, McpHttpService


@pytest.fixture()
def mcp_fake(fake_service):
    return fake_service(McpHttpService)


def url(fake):
    return f"http://127.0.0.1:{fake.port}/mcp"


def init_reply(session=SESSION):
    return Reply.json({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                             "serverInfo": {"name": "x", "version": "1"}}},
                      headers=[("Mcp-Session-Id", session)] if session else [])


@pytest.mark.parametrize("form", ["json", "sse"])
def test_the_sdk_client_accepts_the_fake(mcp_fake, form):
    from mcp import ClientSession
    from mcp.client.streamable_http import streamablehttp_client

    mcp_fake.form = form

    async def run():
        async with streamablehttp_client(url(mcp_fake)) as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                tools = await session.list_tools()
                result = await session.call_tool("echo", {"x": 1})
                return [t.name for t in tools.tools], result.content[0].text

    assert anyio.run(run) == (["echo"], '{"x":1}')


def test_header_order_session_id_and_caller_headers(mcp_fake):
    client = McpClient.connect_http(url(mcp_fake), {"Authorization": "Bearer t", "X-Extra": "1"})
    client.list_tools()
    posts = [r for r in mcp_fake.requests if r.method == "POST"]
    assert [p.json().get("method") for p in posts] == ["initialize", "notifications/initialized", "tools/list"]
    ours = ["content-type", "accept", "mcp-session-id", "authorization", "x-extra"]
    for i, p in enumerate(posts):
        names = [k.lower() for k, _ in p.headers if k.lower() in ours]
        assert names == (ours if i else [n for n in ours if n != "mcp-session-id"])
        assert p.header("content-type") == "application/json"
        assert p.header("accept") == "application/json, text/event-stream"
        assert p.header("authorization") == "Bearer t"
    assert posts[1].header("mcp-session-id") == SESSION and posts[2].header("mcp-session-id") == SESSION
    assert posts[0].body == (b'{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},'
                             b'"clientInfo":{"name":"corvane-mcp","version":"0.1.2"},"protocolVersion":"2024-11-05"}}')
    assert posts[1].body == b'{"jsonrpc":"2.0","method":"notifications/initialized","params":{}}'


def test_session_id_replaced_and_kept(mcp_fake):
    mcp_fake.script(init_reply("first"), Reply(202),
                    Reply.json({"jsonrpc": "2.0", "id": 2, "result": {}}, headers=[("Mcp-Session-Id", "second")]),
                    Reply.json({"jsonrpc": "2.0", "id": 3, "result": {}}),
                    Reply.json({"jsonrpc": "2.0", "id": 4, "result": {}}))
    client = McpClient.connect_http(url(mcp_fake))
    for _ in range(3):
        client.call_tool("echo", {})
    sids = [r.header("mcp-session-id") for r in mcp_fake.requests]
    assert sids == [None, "first", "first", "second", "second"]


@pytest.mark.parametrize("split", [None, 1])
def test_event_stream_notification_before_the_reply(mcp_fake, split):
    if split:
        events = [{"data": {"jsonrpc": "2.0", "method": "notifications/progress", "params": {}}},
                  ": comment\n",
                  {"event": "message", "id": "7", "data": '{"jsonrpc":"2.0",\n"id":2,\n"result":{"ok":true}}'}]
        mcp_fake.script(init_reply(), Reply(202), Reply.sse(events, split=1))
        client = McpClient.connect_http(url(mcp_fake), timeout_s=30)
        assert client.call_tool("echo", {}) == {"ok": True}
    else:
        client = McpClient.connect_http(url(mcp_fake), timeout_s=30)
        assert client.call_tool("notify_first", {"a": 1})["content"][0]["text"] == '{"a":1}'


def test_server_ping_in_the_stream_is_answered_by_a_post(mcp_fake):
    client = McpClient.connect_http(url(mcp_fake), timeout_s=30)
    assert client.call_tool("ping_first", {})["isError"] is False
    assert mcp_fake.answers == [{"id": "srv-1", "jsonrpc": "2.0", "result": {}}]


# Past what the socket buffers and the HTTP engine's queue of chunks hold between them.
LARGE = 16 << 20


@pytest.mark.parametrize("timeout_s", [10, 0])
def test_posting_an_answer_never_stops_the_reading_of_the_calls_stream(mcp_fake, timeout_s):
    # The server acknowledges our answer only once the result it then writes was taken from the
    # call's stream: a client that reads nothing more until the acknowledgement waits on the
    # server, which waits on it (till the time-out, or till the server gives up).
    client = McpClient.connect_http(url(mcp_fake), timeout_s=timeout_s)
    result = client.call_tool("ping_then_large", {"bytes": LARGE, "give_up_s": 30})
    assert result["content"][0]["text"] == "x" * LARGE
    assert mcp_fake.answers == [{"id": "srv-large", "jsonrpc": "2.0", "result": {}}]
    end = time.monotonic() + 30  # the acknowledgement follows the result: wait for its record
    while not mcp_fake.acked_after_result and time.monotonic() < end:
        time.sleep(0.01)
    assert mcp_fake.acked_after_result == [True]


def test_last_event_without_blank_line_and_charset_type(mcp_fake):
    body = b'data: {"jsonrpc":"2.0","id":2,"result":[1]}'
    mcp_fake.script(init_reply(), Reply(202), Reply(200, body, [("Content-Type", "text/event-stream; charset=utf-8")]))
    client = McpClient.connect_http(url(mcp_fake))
    assert client.call_tool("echo", {}) == [1]


@pytest.mark.parametrize("reply, text", [
    (Reply.text("x" * 1000, 500), "other: transport: http 500 Internal Server Error: " + "x" * 200),
    (Reply.text("é" * 300, 503), "other: transport: http 503 Service Unavailable: " + "é" * 200),
    (Reply.text("hello", 200), "other: protocol: bad json response: "),
    (Reply.sse(["data: {nope\n\n"]), "other: protocol: sse json parse: "),
    (Reply(200, b"data: \xff\n\n", [("Content-Type", "text/event-stream")]), "other: protocol: sse utf8: "),
])
def test_error_responses(mcp_fake, reply, text):
    mcp_fake.script(init_reply(), Reply(202), reply)
    client = McpClient.connect_http(url(mcp_fake))
    with pytest.raises(RuntimeError) as e:
        client.call_tool("echo", {})
    assert str(e.value).startswith(text)
    if "500" in text or "503" in text:
        assert str(e.value) == text


@pytest.mark.parametrize("reply", [
    Reply(200),                                                          # empty body: no reply
    Reply.json({"jsonrpc": "2.0", "id": 99, "result": {}}),              # another request's id
    Reply.sse([{"data": "[DONE]"}]),                                     # nothing in the stream
    Reply.json({"jsonrpc": "2.0", "id": 2, "method": "x", "result": 1}),  # a request of the server
])
def test_responses_without_this_requests_reply_time_out(mcp_fake, reply):
    answer_post = [Reply(202)] if b'"method"' in reply.body else []  # our answer to the server's request
    mcp_fake.script(init_reply(), Reply(202), reply, *answer_post,
                    Reply.json({"jsonrpc": "2.0", "id": 3, "result": "next"}))
    client = McpClient.connect_http(url(mcp_fake), timeout_s=0)
    with pytest.raises(RuntimeError, match=r"^other: timeout after 0ns$"):
        client.call_tool("echo", {})
    # a reply in the response wins even with a zero time-out
    assert client.call_tool("echo", {}) == "next"


def test_connect_failures(mcp_fake):
    with pytest.raises(RuntimeError, match=r"^other: transport: http: "):
        McpClient.connect_http("not a url")
    mcp_fake.script(init_reply(), Reply.text("hello"))
    with pytest.raises(RuntimeError, match=r"^other: protocol: bad json response: "):
        McpClient.connect_http(url(mcp_fake))
    mcp_fake.script(Reply.json({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "no"}}))
    with pytest.raises(RuntimeError, match=r"^other: server error -32600: no$"):
        McpClient.connect_http(url(mcp_fake))
