"""An MCP server built with the official `mcp` package, for interop tests and the bench.

    python mcp_sdk_server.py stdio
    python mcp_sdk_server.py http PORT sse|json

Tools: echo, fail, sleep, log (a log notification before the answer), progress (progress
notifications when the call asks for them), ping_client (pings the client before answering),
ask_first (asks the client first, a ping or for sampling, once a file exists, and answers what came
of it) and describe-less `bare`."""

import os
import sys

import anyio
from mcp.server.fastmcp import Context, FastMCP
from mcp.shared.exceptions import McpError
from mcp.shared.message import ServerMessageMetadata
from mcp.types import EmptyResult, PingRequest, SamplingMessage, ServerRequest, TextContent


def build(json_response: bool = False, port: int = 0) -> FastMCP:
    app = FastMCP("sdk-fake", host="127.0.0.1", port=port, json_response=json_response, log_level="WARNING")

    @app.tool()
    def echo(text: str) -> str:
        """Echo the text back."""
        return text

    @app.tool()
    def fail(message: str) -> str:
        """Always fails with the message."""
        raise ValueError(message)

    @app.tool()
    async def sleep(seconds: float) -> str:
        """Sleeps, then answers."""
        await anyio.sleep(seconds)
        return "slept"

    @app.tool()
    async def log(text: str, ctx: Context) -> str:
        """Logs the text to the client, then echoes it."""
        await ctx.info(text)
        return text

    @app.tool()
    async def progress(steps: int, ctx: Context) -> str:
        """Reports progress, then answers."""
        for i in range(steps):
            await ctx.report_progress(i + 1, steps)
        return f"done {steps}"

    @app.tool()
    async def ping_client(ctx: Context) -> str:
        """Pings the client, then answers."""
        await ctx.session.send_ping()
        return "pong"

    @app.tool()
    async def ask_first(kind: str, go: str, give_up_s: float, ctx: Context) -> str:
        """Adds a line to the file `go`.in as it arrives; once the file `go` exists, pings the client
        (`kind` "ping") or asks it for sampling ("sampling"), then answers what came of it, or
        "no-answer" when the client did not answer within `give_up_s` seconds."""
        with open(go + ".in", "a") as f:
            f.write("in\n")
        while not os.path.exists(go):
            await anyio.sleep(0.01)
        # Asked in the call's own response stream (the client opens no stream of its own).
        related = ServerMessageMetadata(related_request_id=ctx.request_id)
        with anyio.move_on_after(give_up_s):
            if kind == "ping":
                await ctx.session.send_request(ServerRequest(PingRequest(method="ping")), EmptyResult,
                                               metadata=related)
                return "pong"
            try:
                await ctx.session.create_message(
                    [SamplingMessage(role="user", content=TextContent(type="text", text="hi"))], max_tokens=8,
                    related_request_id=ctx.request_id)
                return "sampled"
            except McpError as e:
                return f"no sampling: {e.error.code}"
        return "no-answer"

    return app


if __name__ == "__main__":
    if sys.argv[1] == "stdio":
        build().run("stdio")
    else:
        build(json_response=sys.argv[3] == "json", port=int(sys.argv[2])).run("streamable-http")
