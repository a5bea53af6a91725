"""Round trip through the blocking bridge, beside Python's own executors.

corvane: a one-node graph whose node is a trivial Python function. Each invoke releases the
interpreter lock, runs the graph on the native runtime, calls back into Python for the node and
returns. Peers: the same function through concurrent.futures.ThreadPoolExecutor (submit + result)
and through an asyncio event loop (run_in_executor from a running loop).

Run: .venv/bin/python bench/bridge_bench.py
"""
import asyncio
import concurrent.futures
import time

from corvane.graph import StateGraph

N = 20000


def node(state):
    return {"n": 1}


def per_call_us(fn, n=N):
    fn()
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def main():
    g = StateGraph()
    g.add_node("a", node)
    g.set_entry("a")
    graph = g.compile()
    ours = per_call_us(lambda: graph.invoke({}))

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        futures = per_call_us(lambda: pool.submit(node, {}).result())

    async def loop_calls(n):
        loop = asyncio.get_running_loop()
        start = time.perf_counter()
        for _ in range(n):
            await loop.run_in_executor(None, node, {})
        return (time.perf_counter() - start) / n * 1e6

    aio = asyncio.run(loop_calls(N))

    print(f"corvane graph invoke (bridge + runtime + callback): {ours:8.2f} us/call")
    print(f"concurrent.futures submit+result:                   {futures:8.2f} us/call  ratio {ours / futures:.2f}")
    print(f"asyncio run_in_executor:                            {aio:8.2f} us/call  ratio {ours / aio:.2f}")


if __name__ == "__main__":
    main()
