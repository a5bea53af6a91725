"""MCP tool-call round trips per second over stdio: corvane's McpClient beside the official SDK's
client (`mcp.ClientSession` over `stdio_client`), against the same server process kind:

- the SDK's own FastMCP echo server (tests/fakes/mcp_sdk_server.py), and
- a minimal stdlib echo script (bench/mcp_echo_server.py), which shows each client's own cost;

sequentially and with 8 calls in flight (ours: `tool_dispatch_concurrent` over the McpTool with
max_concurrency=8; the SDK: 8 tasks in an anyio task group).

Run: .venv/bin/python bench/mcp_bench.py [calls]
"""
import pathlib
import sys
import time

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from corvane.agents import tool_dispatch_concurrent as dispatch
from corvane.mcp import McpClient

ROOT = pathlib.Path(__file__).resolve().parents[1]
SERVERS = {
    "SDK echo server": [str(ROOT / "tests" / "fakes" / "mcp_sdk_server.py"), "stdio"],
    "minimal echo script": [str(ROOT / "bench" / "mcp_echo_server.py")],
}
N = int(sys.argv[1]) if len(sys.argv) > 1 else 2000


def ours(args, inflight):
    client = McpClient.connect_stdio(sys.executable, args)
    for _ in range(50):
        client.call_tool("echo", {"text": "warm"})
    t = time.perf_counter()
    if inflight == 1:
        for i in range(N):
            client.call_tool("echo", {"text": "x"})
    else:
        [tool] = [t for t in client.tools() if t.name == "echo"]
        dispatch([tool], [("echo", {"text": "x"})] * N, max_concurrency=inflight, fail_fast=True)
    return N / (time.perf_counter() - t)


def sdk(args, inflight):
    async def run():
        params = StdioServerParameters(command=sys.executable, args=args)
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                for _ in range(50):
                    await session.call_tool("echo", {"text": "warm"})
                t = time.perf_counter()
                if inflight == 1:
                    for _ in range(N):
                        await session.call_tool("echo", {"text": "x"})
                else:
                    per = N // inflight

                    async def worker():
                        for _ in range(per):
                            await session.call_tool("echo", {"text": "x"})

                    async with anyio.create_task_group() as tg:
                        for _ in range(inflight):
                            tg.start_soon(worker)
                return per * inflight / (time.perf_counter() - t) if inflight > 1 else N / (time.perf_counter() - t)

    return anyio.run(run)


def main():
    print(f"{N} tools/call round trips per case (calls per second; ratio = ours / SDK)")
    for name, args in SERVERS.items():
        for inflight in (1, 8):
            a = ours(args, inflight)
            b = sdk(args, inflight)
            print(f"{name:<20} {'sequential' if inflight == 1 else '8 in flight':<12} ours {a:9.0f}/s   "
                  f"SDK {b:9.0f}/s   ratio {a / b:5.1f}x")


if __name__ == "__main__":
    main()
