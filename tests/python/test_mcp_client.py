"""corvane.mcp.McpClient and McpTool against real MCP servers in child processes: the official
SDK's server over stdio and Streamable HTTP, and a scripted stdlib server for what the SDK never
does."""

import gc
import json
import os
import sys
import threading
import time

import pytest
from agent_support import calls_reply, model, text_reply
from child_support import in_child
from corvane.agents import ReactAgent, tool_dispatch_concurrent
from corvane.mcp import McpClient, McpServer, McpTool
from corvane.tools import CachedTool
from mcp_support import SDK_SERVER, gone, script_args, sdk_http_servers  # noqa: F401
from openai_support import openai_fake  # noqa: F401

PY = sys.executable


@pytest.fixture(scope="module")
def sdk():
    client = McpClient.connect_stdio(PY, [SDK_SERVER, "stdio"], timeout_s=30)
    yield client
    del client
    gc.collect()


def text_of(result):
    return result["content"][0]["text"]


def test_sdk_stdio_listing_and_calls(sdk):
    tools = sdk.list_tools()
    assert [t["name"] for t in tools] == ["echo", "fail", "sleep", "log", "progress", "ping_client",
                                          "ask_first"]
    assert all(list(t) == ["name", "description", "input_schema"] for t in tools)
    assert tools[0]["input_schema"]["properties"] == {"text": {"title": "Text", "type": "string"}}
    echo = sdk.call_tool("echo", {"text": "hé"})
    assert echo["isError"] is False and echo["content"] == [{"type": "text", "text": "hé"}]
    # a failing tool comes back as a result, not an exception
    failed = sdk.call_tool("fail", {"message": "bad input"})
    assert failed["isError"] is True and "bad input" in text_of(failed)
    # notifications before the answer, and a ping of the server answered on the way
    assert text_of(sdk.call_tool("log", {"text": "logged"})) == "logged"
    assert text_of(sdk.call_tool("progress", {"steps": 3})) == "done 3"
    assert text_of(sdk.call_tool("ping_client", {})) == "pong"


def test_sdk_stdio_concurrent_calls(sdk):
    results = [None] * 8

    def run(i):
        results[i] = text_of(sdk.call_tool("echo", {"text": f"n{i}"}))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [f"n{i}" for i in range(8)]


def test_sdk_tools_wrap_and_fail(sdk):
    tools = sdk.tools()
    assert [type(t) for t in tools] == [McpTool] * 7
    assert repr(tools[0]) == "McpTool(name='echo')" and tools[0].description == "Echo the text back."
    with pytest.raises(ValueError, match=r"^expected a corvane.tools tool \(FunctionTool, BraveSearchTool, ...\)$"):
        McpServer([tools[0]])
    with pytest.raises(ValueError, match="expected a corvane.tools tool"):
        CachedTool(tools[0])


def test_agent_uses_mcp_tools_after_client_is_gone(openai_fake):
    client = McpClient.connect_stdio(PY, script_args("echo"))
    pid = int(text_of(client.call_tool("pid", {})))
    tools = client.tools()
    assert [t.name for t in tools] == ["echo", "triple", "nodesc"]
    assert [t.description for t in tools] == ["", "", ""]
    del client
    gc.collect()
    agent = ReactAgent(model(openai_fake), tools[:1])
    del tools
    openai_fake.script(calls_reply(("c1", "echo", {"q": 1})), text_reply("done"))
    out = agent.invoke("go")
    tool_msg = out["messages"][2]
    assert tool_msg["role"] == "tool"
    assert json.loads(tool_msg["content"])["content"][0]["text"] == '{"q": 1}'
    assert not gone(pid, limit=0.0)
    del agent, out
    gc.collect()
    assert gone(pid)


def test_mcp_tool_reports_is_error_through_agent(openai_fake):
    client = McpClient.connect_stdio(PY, [SDK_SERVER, "stdio"])
    agent = ReactAgent(model(openai_fake), [t for t in client.tools() if t.name == "fail"])
    openai_fake.script(calls_reply(("c1", "fail", {"message": "nope"})), text_reply("done"))
    out = agent.invoke("go")
    assert out["messages"][2]["content"].startswith("error: other: mcp tool 'fail' failed: ")
    assert "nope" in out["messages"][2]["content"]


def test_script_descriptors_and_replies():
    client = McpClient.connect_stdio(PY, script_args("echo"), timeout_s=5)
    assert repr(client) == "McpClient()"
    # array descriptors, a null description and a null schema; the next-page cursor is ignored
    assert client.list_tools() == [
        {"name": "echo", "input_schema": {"type": "object"}},
        {"name": "triple", "input_schema": {"type": "object"}},
        {"name": "nodesc", "input_schema": None}]
    assert client.call_tool("noresult", {}) is None
    with pytest.raises(RuntimeError, match=r"^other: server error -32602: bad arguments$"):
        client.call_tool("err", {})
    # arguments pass unchanged, tuples as their text
    assert json.loads(text_of(client.call_tool("echo", {"a": [1, {"b": None}], "t": (1, 2)}))) == {
        "a": [1, {"b": None}], "t": "(1, 2)"}


def test_replies_in_reverse_order_complete_the_right_requests():
    client = McpClient.connect_stdio(PY, script_args("reverse"), timeout_s=30)
    results = {}

    def run(i):
        results[i] = json.loads(text_of(client.call_tool("echo", {"i": i})))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {0: {"i": 0}, 1: {"i": 1}}


def test_calls_waiting_on_the_core_workers_let_the_later_calls_out():
    # The server answers none of the calls until it holds them all, and they are more than there
    # are core workers: the calls that wait on those workers must give their places up for the
    # later ones to be sent at all (else each waits out its time-out).
    n = 4 * max(os.cpu_count() or 1, 2)
    client = McpClient.connect_stdio(PY, script_args("gather") + [str(n)], timeout_s=30)
    [tool] = [t for t in client.tools() if t.name == "echo"]
    results = tool_dispatch_concurrent([tool], [("echo", {"i": i}) for i in range(n)], max_concurrency=n,
                                       fail_fast=True)
    assert [json.loads(text_of(r)) for r in results] == [{"i": i} for i in range(n)]


def test_server_request_reusing_a_pending_id_is_answered_not_taken_as_reply():
    client = McpClient.connect_stdio(PY, script_args("reuse_id"), timeout_s=30)
    seen = json.loads(text_of(client.call_tool("echo", {})))
    # our answer to the server's ping: {} under the server's id
    assert seen == {"id": 2, "jsonrpc": "2.0", "result": {}}


@pytest.mark.parametrize("mode", ["malformed", "stderr"])
def test_junk_lines_and_megabytes_on_stderr_do_not_disturb(mode):
    client = McpClient.connect_stdio(PY, script_args(mode), timeout_s=30)
    for i in range(2):
        assert json.loads(text_of(client.call_tool("echo", {"i": i}))) == {"i": i}


def test_string_id_reply_is_no_reply():
    client = McpClient.connect_stdio(PY, script_args("string_id"), timeout_s=1)
    with pytest.raises(RuntimeError, match=r"^other: timeout after 1s$"):
        client.call_tool("echo", {})


def test_silent_server_times_out():
    client = McpClient.connect_stdio(PY, script_args("silent"), timeout_s=0)
    with pytest.raises(RuntimeError, match=r"^other: timeout after 0ns$"):
        client.call_tool("echo", {})
    with pytest.raises(RuntimeError, match=r"^other: timeout after 0ns$"):
        client.call_tool("echo", {})


def test_exit_mid_request_fails_waiters_and_later_writes():
    client = McpClient.connect_stdio(PY, script_args("exit"), timeout_s=1)
    errors = []

    def run():
        try:
            client.call_tool("echo", {})
        except RuntimeError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # A write in the moment between the child's output closing and its input closing is taken and
    # lost: that request times out instead.
    expected = ("other: transport: server closed stdout", "other: transport: write: Broken pipe (os error 32)",
                "other: timeout after 1s")
    assert len(errors) == 2 and all(e in expected for e in errors), errors
    assert "other: transport: server closed stdout" in errors
    # The session is over: later calls fail at once, the same way.
    for _ in range(3):
        with pytest.raises(RuntimeError, match=r"^other: transport: server closed stdout$"):
            client.call_tool("echo", {})


# Answers the handshake and the tool "pid"; on any other call closes its standard output and reads
# on till its input ends.
CLOSES_OUTPUT = r"""
import json, os, sys
for line in sys.stdin:
    msg = json.loads(line)
    if msg.get("method") == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "closes-output", "version": "1"}}
    elif msg.get("method") == "tools/call" and msg["params"]["name"] == "pid":
        result = {"content": [{"type": "text", "text": str(os.getpid())}], "isError": False}
    elif msg.get("method") == "tools/call":
        sys.stdout.flush()
        os.close(1)
        sys.stdout = open(os.devnull, "w")
        continue
    else:
        continue
    print(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}), flush=True)
"""


def pipes_of(pid):
    """The pipes open on the standard streams of process `pid`."""
    return {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in range(3)} - {"/dev/null"}


def our_pipes():
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return found


def test_a_server_that_closed_its_output_takes_no_more_calls(tmp_path):
    server = tmp_path / "closes_output.py"
    server.write_text(CLOSES_OUTPUT)
    # A call written to such a server would wait out this time-out (with none, for ever).
    client = McpClient.connect_stdio(PY, [str(server)], timeout_s=20)
    pid = int(text_of(client.call_tool("pid", {})))
    pipes = pipes_of(pid)
    assert len(pipes) == 3 and pipes <= our_pipes()
    with pytest.raises(RuntimeError, match=r"^other: transport: server closed stdout$"):
        client.call_tool("close", {})
    for _ in range(3):
        with pytest.raises(RuntimeError, match=r"^other: transport: server closed stdout$"):
            client.call_tool("echo", {})
    # As if the client were dropped: the server is reaped, and no descriptor of its pipes is left.
    assert gone(pid)
    end = time.monotonic() + 10
    while pipes & our_pipes() and time.monotonic() < end:
        time.sleep(0.01)
    assert not pipes & our_pipes()
    del client


def session_threads_once_its_server_exited():
    """In a fresh process: the runtime's blocking threads with work (running or waiting) before a
    session, once its server has exited with the client still held, and once the client is dropped."""
    import time

    import corvane

    def held():
        st = corvane._runtime_stats()
        return st["running_blocking_threads"] + st["waiting_blocking_threads"]

    def settled(to):
        end = time.monotonic() + 10
        while held() > to and time.monotonic() < end:
            time.sleep(0.01)
        return held()

    before = held()
    client = McpClient.connect_stdio(PY, script_args("brief"))  # exits once the handshake is done
    exited = settled(before)
    del client
    return {"before": before, "exited": exited, "dropped": settled(before)}


def test_a_session_whose_server_exited_holds_no_thread():
    # Its readers end with the server's streams, and its writer of answers with them: no request
    # of the server's can come any more.
    got = in_child(session_threads_once_its_server_exited)
    assert got["exited"] == got["before"] == got["dropped"], got


@pytest.mark.parametrize("call, exc, text", [
    (lambda: McpClient.connect_stdio("/nonexistent/mcp-server"), RuntimeError,
     r"^other: transport: spawn: No such file or directory \(os error 2\)$"),
    (lambda: McpClient.connect_stdio(PY, "abc"), TypeError, "args"),
    (lambda: McpClient.connect_stdio(PY, None), TypeError, "args"),
    (lambda: McpClient.connect_stdio(PY, [], timeout_s=1.5), TypeError, "timeout_s"),
    (lambda: McpClient.connect_stdio(PY, [], timeout_s=None), TypeError, "timeout_s"),
    (lambda: McpClient.connect_stdio(PY, [], timeout_s=-1), OverflowError, "timeout_s|negative|overflow"),
    (lambda: McpClient.connect_stdio(1), TypeError, "program"),
    (lambda: McpClient.connect_http("http://127.0.0.1:1/mcp", headers=[("a", "b")]), TypeError, "headers"),
    (lambda: McpClient.connect_http("http://127.0.0.1:1/mcp", headers={"a": 1}), TypeError, "cannot be converted"),
    (lambda: McpClient(), TypeError, "^No constructor defined for McpClient$"),
    (lambda: McpTool(), TypeError, "^No constructor defined for McpTool$"),
])
def test_argument_and_connect_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_call_tool_argument_checks(sdk):
    with pytest.raises(TypeError, match="args"):
        sdk.call_tool("echo", None)
    with pytest.raises(TypeError, match="name"):
        sdk.call_tool(1, {})


@pytest.mark.parametrize("form", ["sse", "json"])
def test_sdk_streamable_http(sdk_http_servers, form):
    server = sdk_http_servers(form)
    client = McpClient.connect_http(server.url, {"Authorization": "Bearer t"}, timeout_s=30)
    assert [t["name"] for t in client.list_tools()][:2] == ["echo", "fail"]
    assert client.call_tool("echo", {"text": "hi"})["content"] == [{"type": "text", "text": "hi"}]
    assert text_of(client.call_tool("log", {"text": "logged"})) == "logged"
    assert client.call_tool("fail", {"message": "m"})["isError"] is True
    tool = [t for t in client.tools() if t.name == "echo"][0]
    del client
    gc.collect()
    # the tool keeps the session alive on its own
    [result] = tool_dispatch_concurrent([tool], [("echo", {"text": "again"})], fail_fast=True)
    assert result["content"] == [{"type": "text", "text": "again"}]
