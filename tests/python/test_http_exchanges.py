"""One exchange, one request, framed by the client: servers that read a request on a reused
keep-alive connection and then close or reset it without a reply, caller headers that would
reframe the request or pick another virtual host, and replies whose Content-Length cannot frame
their body."""
import json

import pytest
from corvane import providers
from corvane.mcp import McpClient
from corvane.tools import HttpRequestTool, WebFetchTool, WebhookTool
from http_support import CHAT_REPLY, Server, reply
from tool_support import call, error


@pytest.fixture()
def server_of():
    made = []

    def make(*args, **kw):
        made.append(Server(*args, **kw))
        return made[-1]

    yield make
    for s in made:
        s.close()


def mcp_answer(req):
    message = json.loads(req[3])
    if "id" not in message:
        return reply(b"", "202 Accepted", ())
    result = {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "x", "version": "1"}} \
        if message["method"] == "initialize" else {"content": [{"type": "text", "text": "done"}]}
    return reply(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}).encode())


def chat_calls(url):
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=f"{url}/v1")

    def one():
        try:
            return chat.invoke([{"role": "user", "content": "hello"}])["text"]
        except Exception as e:  # noqa: BLE001 - the text is what is checked
            return {"error": str(e)}
    return one


def tool_calls(tool, args):
    return lambda: call(tool, args)


def mcp_calls(url):
    client = McpClient.connect_http(f"{url}/mcp")

    def one():
        try:
            return client.call_tool("echo", {})
        except RuntimeError as e:
            return {"error": str(e)}
    return one


# Each: a factory of one call against the server's URL, and which requests are the calls' own.
POSTING_CALLERS = {
    "chat": (chat_calls, lambda req: req[1] == "/v1/chat/completions"),
    "webhook": (lambda url: tool_calls(WebhookTool(f"{url}/hook"), {"message": "hi"}), lambda req: True),
    "http_request": (lambda url: tool_calls(HttpRequestTool(allowed_methods=["POST"]),
                                            {"method": "POST", "url": f"{url}/p", "body": {"a": 1}}),
                     lambda req: True),
    "http_request PATCH": (lambda url: tool_calls(HttpRequestTool(allowed_methods=["PATCH"]),
                                                  {"method": "PATCH", "url": f"{url}/p"}),
                           lambda req: True),
    "mcp": (mcp_calls, lambda req: b'"tools/call"' in req[3]),
}


@pytest.mark.parametrize("fault", ["close", "reset"])
@pytest.mark.parametrize("caller", list(POSTING_CALLERS))
def test_a_request_that_is_not_idempotent_is_never_sent_twice(server_of, caller, fault):
    make, own = POSTING_CALLERS[caller]
    answer = mcp_answer if caller == "mcp" else lambda req: reply(CHAT_REPLY)
    server = server_of(answer, hostile=own, fault=fault)
    one = make(server.url)
    # Tools run on the dispatcher's threads, which may use several engine threads: enough calls
    # that some land on a connection kept from an earlier one.
    outcomes = [one() for _ in range(9)]
    calls = [r for r in server.requests if own(r)]
    assert len(calls) == 9  # each call's request reached the server once
    reused = [r for i, r in enumerate(server.requests)
              if own(r) and any(s[4] == r[4] for s in server.requests[:i])]
    failed = [o for o in outcomes if isinstance(o, dict) and "error" in o]
    assert len(reused) >= 1 and len(failed) == len(reused), outcomes
    method = "PATCH" if "PATCH" in caller else "POST"
    for o in failed:
        assert f"the connection closed after the {method} request was sent, before any reply; the request was not " \
               f"repeated ({method} is not idempotent)" in o["error"], o


@pytest.mark.parametrize("method", ["GET", "PUT", "DELETE", "OPTIONS"])
def test_an_idempotent_request_is_sent_again_on_a_fresh_connection(server_of, method):
    server = server_of(lambda req: reply(b'{"ok":true}'), hostile=lambda req: True)
    tool = HttpRequestTool(allowed_methods=[method])
    outcomes = [call(tool, {"method": method, "url": f"{server.url}/x"}) for _ in range(9)]
    assert all(o.get("status") == 200 for o in outcomes), outcomes
    dropped = [r for i, r in enumerate(server.requests) if any(s[4] == r[4] for s in server.requests[:i])]
    # each request dropped on a reused connection was sent once more, on a new one, and answered
    assert len(dropped) >= 1 and len(server.requests) == 9 + len(dropped)
    assert all(r[0] == method for r in server.requests)


@pytest.mark.parametrize("name, value", [
    ("Content-Length", "0"), ("transfer-encoding", "chunked"), ("Connection", "close"), ("Upgrade", "h2c"),
    ("TE", "trailers"), ("Trailer", "x"), ("EXPECT", "100-continue"),
])
def test_framing_headers_from_callers_are_refused_before_sending(server_of, name, value):
    server = server_of(lambda req: reply())
    tool = HttpRequestTool(allowed_methods=["POST"])
    text = error(tool, {"method": "POST", "url": f"{server.url}/p", "headers": {name: value}, "body": "x" * 40})
    assert text == f"invalid input: http_request: header `{name}` is written by the HTTP client itself"
    with pytest.raises(RuntimeError, match=f"^other: transport: http: .*header `{name}` is written by the HTTP client"):
        McpClient.connect_http(f"{server.url}/mcp", {name: value})
    assert server.requests == [] and server.connections == 0


@pytest.mark.parametrize("host, admitted", [
    ("internal.admin.example", False),
    ("127.0.0.1", True),
    ("127.0.0.1:{port}", True),
    ("127.0.0.1.evil.example", False),
    ("evil.example@127.0.0.1", False),
    ("127.0.0.1/x", False),
    ("", False),
])
def test_host_header_is_held_to_the_allowlist(server_of, host, admitted):
    server = server_of(lambda req: reply())
    host = host.format(port=server.port)
    args = {"method": "GET", "url": f"{server.url}/x", "headers": {"Host": host}}
    out = call(HttpRequestTool(allowed_hosts=["127.0.0.1"]), args)
    if admitted:
        assert out["status"] == 200 and server.requests[-1][2]["host"] == host
    else:
        assert out == {"error": f"invalid input: http_request: host not in allowlist (Host={host})"}
        assert server.requests == []
        # without an allowlist the header goes through as given
        assert call(HttpRequestTool(), args)["status"] == 200 and server.requests[-1][2]["host"] == host


def raw_reply(head):
    def answer(req):
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + head + b"\r\n" + b"hello world"
    return answer


@pytest.mark.parametrize("head, text", [
    (b"Content-Length: 99999999999999999999999\r\nConnection: close\r\n",
     "invalid Content-Length `99999999999999999999999`"),
    (b"Content-Length: 5\r\nContent-Length: 7\r\n", "conflicting Content-Length values `5` and `7`"),
    (b"Content-Length: 5, 7\r\n", "conflicting Content-Length values `5` and `7`"),
])
def test_invalid_content_length_is_an_error(server_of, head, text):
    server = server_of(raw_reply(head), close_after=True)
    out = call(HttpRequestTool(timeout_s=10), {"method": "GET", "url": f"{server.url}/x"})
    assert out["error"].startswith("other: http_request send: ") and text in out["error"], out
    out = call(WebFetchTool(timeout_s=10), {"url": f"{server.url}/x"})
    assert out["error"].startswith("other: web_fetch send: ") and text in out["error"], out


def test_equal_content_lengths_still_frame_the_body(server_of):
    server = server_of(raw_reply(b"Content-Length: 11\r\ncontent-length: 11, 11\r\n"), close_after=True)
    assert call(HttpRequestTool(), {"method": "GET", "url": f"{server.url}/x"})["body"] == "hello world"
