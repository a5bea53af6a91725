"""corvane.mcp.McpServer: a script serving it is checked with the official SDK's stdio client,
with raw lines, and with our own client."""

import json
import subprocess
import sys

import anyio
import pytest
from corvane.mcp import McpClient, McpServer
from corvane.tools import FunctionTool
from mcp_support import CORVANE_SERVER

PY = sys.executable


def test_sdk_client_against_our_server():
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    async def run():
        params = StdioServerParameters(command=PY, args=[CORVANE_SERVER, "named-server"])
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                init = await session.initialize()
                out = {"init": (init.protocolVersion, init.serverInfo.name, init.serverInfo.version,
                                init.capabilities.prompts is not None, init.capabilities.resources is not None)}
                tools = await session.list_tools()
                out["tools"] = [(t.name, t.description, t.inputSchema.get("type")) for t in tools.tools]
                out["echo"] = (await session.call_tool("echo", {"text": "hé"})).content[0].text
                out["add"] = (await session.call_tool("add", {"a": 1, "b": 2})).content[0].text
                failed = await session.call_tool("fail", {})
                out["fail"] = (failed.isError, failed.content[0].text)
                out["resources"] = [(str(r.uri), r.name, r.mimeType) for r in (await session.list_resources()).resources]
                out["read"] = (await session.read_resource("mem://notes")).contents[0].text
                prompts = await session.list_prompts()
                out["prompts"] = [(p.name, [(a.name, a.required) for a in p.arguments]) for p in prompts.prompts]
                got = await session.get_prompt("explain", {"topic": "rust"})
                out["prompt"] = [(m.role, m.content.text) for m in got.messages]
                await session.send_ping()
                return out

    out = anyio.run(run)
    assert out["init"] == ("2024-11-05", "named-server", "0.1.0", True, True)
    assert out["tools"] == [("echo", "Echo the text.", "object"), ("add", "Add two numbers.", "object"),
                            ("fail", "Always fails.", "object")]
    assert out["echo"] == "hé"
    assert out["add"] == '{"sum":3}'
    assert out["fail"][0] is True and out["fail"][1].startswith("tool error: ") and "broken tool" in out["fail"][1]
    assert out["resources"] == [("mem://notes", "notes", "text/plain"), ("mem://bytes", "mem://bytes", "text/plain")]
    assert out["read"] == "note text"
    assert out["prompts"] == [("explain", [("topic", True)]), ("odd", [])]
    assert out["prompt"] == [("user", "Tell me about rust"), ("assistant", "Sure.")]


def raw(lines):
    """Our server's output lines for these input lines."""
    proc = subprocess.run([PY, CORVANE_SERVER], input="".join(lines).encode(), capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def test_raw_envelopes():
    out = raw([
        '{"jsonrpc":"2.0","id":1,"method":"ping"}\n',
        '{"jsonrpc":"2.0","method":"ping"}\n',
        "not json\n",
        '{"id":"a","method":"nope"}\n',
        '[{"id":2,"method":"ping"},{"method":"notifications/initialized"},{"id":3,"method":"tools/list"}]\n',
        "[]\n",
        '[{"method":"x"}]\n',
        '{"id":null,"method":"ping"}\n',
        '{"id":4,"method":"prompts/get","params":{"name":"explain","arguments":{"topic":"raise"}}}\n',
        '{"id":5,"method":"prompts/get","params":{"name":"explain","arguments":{}}}\n',
        '{"id":6,"method":"resources/read","params":{"uri":"mem://bytes"}}\n',
        '{"id":7,"method":"tools/call","params":{"name":"add","arguments":{"a":1}}}\n',
        '{"id":8,"method":"initialize","params":{"protocolVersion":"1999-01-01"}}',
    ])
    assert out[0] == {"id": 1, "jsonrpc": "2.0", "result": {}}
    assert out[1]["id"] is None and out[1]["error"]["code"] == -32700
    assert out[1]["error"]["message"].startswith("parse error: ")
    assert out[2] == {"error": {"code": -32601, "message": "method not found: nope"}, "id": "a", "jsonrpc": "2.0"}
    assert [e["id"] for e in out[3]] == [2, 3] and [t["name"] for t in out[3][1]["result"]["tools"]] == [
        "echo", "add", "fail"]
    assert out[4] == {"id": None, "jsonrpc": "2.0", "result": {}}
    assert out[5]["error"] == {"code": -32603, "message": "prompt render failed: ValueError: bad topic"}
    assert out[6]["error"] == {"code": -32602, "message": "missing required argument `topic`"}
    assert out[7]["error"] == {"code": -32603, "message": "read failed: TypeError: 'bytes' object cannot be converted "
                                                          "to 'PyString'"}
    assert out[8]["result"]["isError"] is True
    assert out[8]["result"]["content"][0]["text"].startswith("tool error: ")
    assert out[9]["result"]["protocolVersion"] == "2024-11-05"
    assert out[9]["result"]["serverInfo"] == {"name": "corvane-test", "version": "0.1.0"}
    assert len(out) == 10


@pytest.mark.parametrize("id_text", ["18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
                                     "18446744073709551615", "1e2", "-0", "1.50"])
def test_number_ids_come_back_as_sent(id_text):
    """A host matches a reply by its id: the id's own JSON text is copied, also where a double
    cannot hold the number, in single messages and in batches (with a notification between)."""
    lines = [f'{{"jsonrpc":"2.0","id":{id_text},"method":"ping"}}\n',
             f'{{"id": 1 , "id" :  {id_text} ,"method":"nope"}}\n',
             f'[{{"id":{id_text},"method":"ping"}},{{"method":"notifications/initialized"}},{{"id":{id_text},"method":"x"}}]\n']
    proc = subprocess.run([PY, CORVANE_SERVER], input="".join(lines).encode(), capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    error = '{"error":{"code":-32601,"message":"method not found: %s"},"id":%s,"jsonrpc":"2.0"}'
    assert proc.stdout.decode().splitlines() == [
        f'{{"id":{id_text},"jsonrpc":"2.0","result":{{}}}}',
        error % ("nope", id_text),
        f'[{{"id":{id_text},"jsonrpc":"2.0","result":{{}}}},{error % ("x", id_text)}]',
    ]


@pytest.mark.parametrize("arguments, message", [
    ({"kind": "dict"}, "prompt render failed: 'dict' object cannot be converted to 'PyList'"),
    ({"kind": "norole"}, "prompt render failed: msg missing `role`"),
    ({"kind": "notext"}, "prompt render failed: msg missing `text`"),
    ({"kind": "badtuple"}, "prompt render failed: 'tuple' object cannot be converted to 'PyDict'"),
    ({"kind": "nonstr"}, "prompt render failed: TypeError: 'int' object cannot be converted to 'PyString'"),
    ({"kind": "async"}, "prompt render failed: 'coroutine' object cannot be converted to 'PyList'"),
    ([1, "x"], None),
])
def test_renderer_results(arguments, message):
    [out] = raw([json.dumps({"id": 1, "method": "prompts/get", "params": {"name": "odd", "arguments": arguments}})])
    if message is None:
        assert out["result"]["messages"] == [{"role": "user", "content": {"type": "text", "text": "[1, 'x']"}}]
    else:
        assert out["error"] == {"code": -32603, "message": message}


def test_bad_utf8_ends_serve_with_error_and_empty_input_returns():
    proc = subprocess.run([PY, CORVANE_SERVER], input=b'{"id":1,"method":"ping"}\n"\xff"\n', capture_output=True,
                          timeout=60)
    assert proc.returncode != 0
    assert proc.stdout == b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
    assert b"RuntimeError: stream did not contain valid UTF-8" in proc.stderr
    empty = subprocess.run([PY, CORVANE_SERVER], input=b"", capture_output=True, timeout=60)
    assert empty.returncode == 0 and empty.stdout == b""


def test_our_client_against_our_server():
    client = McpClient.connect_stdio(PY, [CORVANE_SERVER])
    assert [t["name"] for t in client.list_tools()] == ["echo", "add", "fail"]
    assert client.call_tool("add", {"a": 2, "b": 3}) == {"content": [{"type": "text", "text": '{"sum":5}'}],
                                                         "isError": False}
    assert client.call_tool("fail", {})["isError"] is True


def renderer(args):
    return []


@pytest.mark.parametrize("kw, exc, text", [
    ({"tools": None}, TypeError, "tools"),
    ({"tools": [], "resources": {}}, TypeError, "resources"),
    ({"tools": [], "server_name": 1}, TypeError, "server_name"),
    ({"tools": [1]}, ValueError, r"^expected a corvane.tools tool \(FunctionTool, BraveSearchTool, ...\)$"),
    ({"tools": [], "resources": [{"reader": str}]}, ValueError, "^resource missing `uri`$"),
    ({"tools": [], "resources": [{"uri": "u"}]}, ValueError, "^resource missing `reader`$"),
    ({"tools": [], "resources": [{"uri": "u", "name": None, "reader": str}]}, TypeError,
     "^'NoneType' object cannot be converted to 'PyString'$"),
    ({"tools": [], "resources": ["u"]}, TypeError, "^'str' object cannot be converted to 'PyDict'$"),
    ({"tools": [], "prompts": [{"renderer": renderer}]}, ValueError, "^prompt missing `name`$"),
    ({"tools": [], "prompts": [{"name": "p"}]}, ValueError, "^prompt missing `renderer`$"),
    ({"tools": [], "prompts": [{"name": "p", "arguments": None, "renderer": renderer}]}, TypeError, "PyList"),
    ({"tools": [], "prompts": [{"name": "p", "arguments": [{}], "renderer": renderer}]}, ValueError,
     "^arg missing `name`$"),
    ({"tools": [], "prompts": [{"name": "p", "arguments": [{"name": "a", "required": 1}], "renderer": renderer}]},
     TypeError, "^'int' object cannot be converted to 'PyBool'$"),
])
def test_constructor_errors(kw, exc, text):
    with pytest.raises(exc, match=text):
        McpServer(**kw)


def test_repr():
    tool = FunctionTool("t", "d", {"type": "object"}, lambda: 1)
    assert repr(McpServer([])) == "McpServer(tools=0, resources=0, prompts=0, name='corvane-mcp-server')"
    server = McpServer([tool], resources=[{"uri": "u", "reader": str}],
                       prompts=[{"name": "p", "renderer": renderer}], server_name="it's")
    assert repr(server) == "McpServer(tools=1, resources=1, prompts=1, name='it's')"
