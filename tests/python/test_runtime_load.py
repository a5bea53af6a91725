"""The runtime under load and at the edges of the process: many nested blocking calls at once,
interpreter exit while callbacks run on runtime threads, and one reply with thousands of tool
calls under an address-space cap. Each case runs in child processes."""

import concurrent.futures
import json
import subprocess
import sys
import textwrap

from agent_support import calls_reply, text_reply
from openai_support import openai_fake  # noqa: F401

NESTED = textwrap.dedent("""
    import asyncio, json, threading
    threading.stack_size(256 * 1024)  # 200 callers and a server: small stacks keep them cheap
    from corvane import providers
    from corvane.graph import StateGraph

    BODY = json.dumps({"id": "c", "object": "chat.completion", "created": 0, "model": "m",
                       "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"},
                                    "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}).encode()

    async def answer(reader, writer):  # every request answered after 1 s
        try:
            while True:
                head = await reader.readuntil(b"\\r\\n\\r\\n")
                length = next((int(l.split(b":")[1]) for l in head.split(b"\\r\\n")
                               if l.lower().startswith(b"content-length")), 0)
                await reader.readexactly(length)
                await asyncio.sleep(1)
                writer.write(b"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\n"
                             b"Content-Length: %d\\r\\n\\r\\n%s" % (len(BODY), BODY))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    ready, port = threading.Event(), []
    async def serve():
        server = await asyncio.start_server(answer, "127.0.0.1", 0, backlog=4096)
        port.append(server.sockets[0].getsockname()[1])
        ready.set()
        await server.serve_forever()
    threading.Thread(target=lambda: asyncio.run(serve()), daemon=True).start()
    ready.wait(10)

    model = providers.OpenAIChat("sk-test", "m", base_url="http://127.0.0.1:%d/v1" % port[0])
    g = StateGraph()
    for name in "abcd":  # four nodes in one superstep, each blocking in a nested model call
        g.add_node(name, lambda s: {"texts": [model.invoke([{"role": "user", "content": "hi"}])["text"]]})
        g.set_entry(name)
    graph = g.compile()
    outcomes = []
    def run():
        try:
            outcomes.append(graph.invoke({"texts": []})["texts"])
        except BaseException as e:
            outcomes.append("%s: %s" % (type(e).__name__, e))
    threads = [threading.Thread(target=run) for _ in range(200)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(json.dumps(outcomes))
""")


def test_two_hundred_threads_of_nested_blocking_calls_all_succeed():
    done = subprocess.run([sys.executable, "-c", NESTED], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = json.loads(done.stdout.strip().splitlines()[-1])
    failed = [o for o in outcomes if o != ["ok"] * 4]
    assert len(outcomes) == 200 and not failed, failed[:3]


# Daemon threads keep Python callbacks running on runtime threads while the interpreter exits at a
# random moment; threads stopped in a callback drop references that go to the release queue.
EXIT_WHILE_BUSY = textwrap.dedent("""
    import random, threading, time
    from corvane import embeddings

    def embed(texts):
        out = []
        for t in texts:
            time.sleep(0)  # lets go of the interpreter lock, so exit can catch a callback midway
            out.append([float(len(t)), 1.0])
        return out

    emb = embeddings.FunctionEmbeddings(embed, 2)
    TEXTS = [str(i) * (i % 7 + 1) for i in range(256)]
    def loop():
        while True:
            embeddings.embed_documents_concurrent(emb, TEXTS, 2, 16)
    for _ in range(8):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(random.random() * 0.1)
""")


def test_exit_while_callbacks_run_on_runtime_threads_never_aborts():
    def one(_):
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_BUSY], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stderr[-500:]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(one, range(250)))
    bad = [r for r in results if r[0] != 0]
    assert not bad, (len(bad), bad[0])


# The agent in a child under a 4 GiB address-space cap; the tool records the peak thread count.
MANY_CALLS = textwrap.dedent("""
    import json, resource, sys, threading
    from corvane import providers
    from corvane.agents import ReactAgent
    from corvane.tools import FunctionTool

    def threads():
        return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("Threads:"))

    peak, lock = [0], threading.Lock()
    def tool(**kw):
        with lock:
            peak[0] = max(peak[0], threads())
        return kw.get("i")

    agent = ReactAgent(providers.OpenAIChat("sk-test", "gpt-4o", base_url=sys.argv[1]),
                       [FunctionTool("t", "returns i", {"type": "object"}, tool)])
    agent.invoke("warm up")  # two calls: the runtime and its pools are built
    baseline = peak[0]
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    try:
        out = agent.invoke("go")
        outcome = len(out["messages"])
    except BaseException as e:
        outcome = "%s: %s" % (type(e).__name__, e)
    print(json.dumps({"outcome": outcome, "baseline": baseline, "peak": peak[0]}))
""")


def test_ten_thousand_tool_calls_in_one_reply_stay_within_the_concurrency(openai_fake):
    calls = [(f"c{i}", "t", {"i": i}) for i in range(10_000)]
    openai_fake.script(calls_reply(("w1", "t", {"i": -1}), ("w2", "t", {"i": -2})), text_reply("warm"),
                       calls_reply(*calls), text_reply("done"))
    done = subprocess.run([sys.executable, "-c", MANY_CALLS, openai_fake.base_url], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["outcome"] == 1 + 1 + 10_000 + 1, got  # user, request, results, answer
    # At most 16 calls run at once; the 9,984 waiting for them hold no thread.
    assert got["peak"] <= got["baseline"] + 3 * 16, got
