"""The tools an MCP server lists: names chosen to share one std::hash value cost what ordinary names
cost in the agents and the dispatcher that take them, and the agents keep the server's order.

The server is the MCP fake over Streamable HTTP (tests/fakes/mcp_http.py), here answering tools/list
with 40,000 tools of 48-byte names; `McpClient.tools()` reads them, then `ReactAgent`,
`TextReActAgent` and `tool_dispatch_concurrent` take the first 10,000, 20,000 or 40,000."""

import json

import pytest

from agent_support import model, sent, text_reply
from collision_support import assert_costs_like_random, colliding_keys, random_keys
from corvane import providers
from corvane.agents import ReactAgent, TextReActAgent, tool_dispatch_concurrent
from corvane.mcp import McpClient
from openai_support import openai_fake  # noqa: F401
from tests.fakes.base import Reply
from tests.fakes.mcp_http import McpHttpService

COUNT = 40_000
LENGTH = 48


def listing(names):
    return [{"name": n, "description": "d", "inputSchema": {"type": "object"}} for n in names]


@pytest.fixture(scope="module")
def server_tools():
    """{kind: the tools McpClient.tools() made of the server's listing}, crafted and random names."""
    served = {}

    def tools_list(request):
        msg = request.json()
        if msg.get("method") != "tools/list":
            return None
        return Reply.json({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": served["now"]}})

    names = {"crafted": colliding_keys(COUNT, LENGTH), "random": random_keys(COUNT, LENGTH)}
    with McpHttpService() as fake:
        fake.route("POST", "/mcp", tools_list)
        out = {}
        for kind, keys in names.items():
            served["now"] = listing(keys)
            client = McpClient.connect_http(f"{fake.url}/mcp")
            out[kind] = client.tools()
            assert [t.name for t in out[kind]] == keys
        yield out


def never_asked():
    # Building an agent asks its model nothing: no server needed behind it.
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url="http://127.0.0.1:9/v1")


def dispatch_last(tools):
    [out] = tool_dispatch_concurrent(tools, [(tools[-1].name, {"x": 1})])
    assert not (isinstance(out, dict) and "error" in out), out


@pytest.mark.parametrize("work", [
    lambda tools: ReactAgent(never_asked(), tools),
    lambda tools: TextReActAgent(never_asked(), tools),
    dispatch_last,
], ids=["ReactAgent", "TextReActAgent", "tool_dispatch_concurrent"])
def test_crafted_tool_names_cost_what_random_ones_cost(server_tools, work):
    figures = assert_costs_like_random(work, server_tools["crafted"], server_tools["random"])
    print({f"{kind} {n}": round(s * 1e3, 2) for (kind, n), s in figures.items()})


def test_agents_list_the_servers_tools_in_its_order(server_tools, openai_fake):
    tools = server_tools["crafted"][:2000]
    names = [t.name for t in tools]
    openai_fake.script(text_reply("done"), text_reply("Final Answer: done"))
    ReactAgent(model(openai_fake), tools).invoke("x")
    TextReActAgent(model(openai_fake), tools).invoke("x")
    react, text = sent(openai_fake)
    assert [t["function"]["name"] for t in react["tools"]] == names
    lines = [line.removeprefix("- ").split(":")[0] for line in text["messages"][0]["content"].splitlines()
             if line.endswith(": d")]
    assert lines == names
