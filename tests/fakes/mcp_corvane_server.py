"""A script serving corvane's McpServer over its standard input and output: function tools, a
resource and a prompt, for the SDK's client and for raw lines."""

import sys

from corvane.mcp import McpServer
from corvane.tools import FunctionTool


def echo(text):
    return text


def add(a, b):
    return {"sum": a + b}


def fail(**kw):
    raise ValueError("broken tool")


def render(args):
    if args.get("topic") == "raise":
        raise ValueError("bad topic")
    return [("user", f"Tell me about {args['topic']}"), {"role": "assistant", "text": "Sure."}]


async def coroutine():
    return []


ODD = {"dict": lambda: {"role": "user"}, "norole": lambda: [{}], "notext": lambda: [{"role": "user"}],
       "badtuple": lambda: [("user", 1)], "nonstr": lambda: [{"role": "user", "text": 5}],
       "async": lambda: coroutine()}


def odd(args):
    if not isinstance(args, dict):
        return [("user", repr(args))]
    return ODD[args["kind"]]()


tools = [
    FunctionTool("echo", "Echo the text.", {"type": "object", "properties": {"text": {"type": "string"}},
                                             "required": ["text"]}, echo),
    FunctionTool("add", "Add two numbers.", {"type": "object", "properties": {"a": {"type": "number"},
                                                                                "b": {"type": "number"}}}, add),
    FunctionTool("fail", "Always fails.", {"type": "object"}, fail),
]
resources = [{"uri": "mem://notes", "name": "notes", "description": "Some notes", "reader": lambda: "note text"},
             {"uri": "mem://bytes", "reader": lambda: b"raw"}]
prompts = [{"name": "explain", "description": "Explain a topic",
            "arguments": [{"name": "topic", "description": "what", "required": True}], "renderer": render},
           {"name": "odd", "renderer": odd}]

server = McpServer(tools, resources=resources, prompts=prompts, server_name=sys.argv[1] if len(sys.argv) > 1 else
                   "corvane-test")
server.serve_stdio()
