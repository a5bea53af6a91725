"""One ReactAgent step beside a hand-written Python ReAct loop on the official `openai` client.

A run is two model turns: the model asks for one call of a no-op tool, the tool answers, the model
answers in text. The model is a zero-delay OpenAI fake in a process of its own (it asks for the tool
while the last message is not a tool result, and answers otherwise), so no client shares an
interpreter lock with the server. For each client the run's time is set against two bare chat
round trips of the same client, measured in the same run: what remains, halved, is the loop's own
cost per model step (request building, tool dispatch, state merging).

Run: .venv/bin/python bench/agent_bench.py
"""
import json
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N_RUNS = 1000


def serve():
    sys.path.insert(0, ROOT)
    from tests.fakes import openai as F
    from tests.fakes.base import Reply

    class ToolThenAnswer(F.OpenAIService):
        def _chat(self, body, model):
            msgs = body.get("messages") or []
            if msgs and msgs[-1].get("role") == "tool":
                return Reply.json(F.chat_completion("done", model=model))
            return Reply.json(F.chat_completion("", tool_calls=[F.tool_call("call_1", "noop", {"x": 1})], model=model))

    service = ToolThenAnswer().start(0)
    print(f"PORT {service.port}", flush=True)
    sys.stdin.read()
    os._exit(0)


def start_fake():
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1])


def per_call_us(fn, n):
    for _ in range(50):
        fn()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n * 1e6)
    return best


NOOP_SCHEMA = {"type": "object", "properties": {"x": {"type": "integer"}}}


def corvane_figures(base_url):
    from corvane import providers
    from corvane.agents import ReactAgent
    from corvane.tools import FunctionTool

    chat = providers.OpenAIChat("sk-bench", "gpt-4o", base_url=base_url)
    agent = ReactAgent(chat, [FunctionTool("noop", "does nothing", NOOP_SCHEMA, lambda x: "ok")])
    assert agent.invoke("go")["iterations"] == 2
    bare = per_call_us(lambda: chat.invoke([{"role": "user", "content": "go"}]), N_RUNS)
    run = per_call_us(lambda: agent.invoke("go"), N_RUNS)
    return bare, run


def peer_figures(base_url):
    import openai

    client = openai.OpenAI(api_key="sk-bench", base_url=base_url, max_retries=0)
    tools = [{"type": "function", "function": {"name": "noop", "description": "does nothing", "parameters": NOOP_SCHEMA}}]
    table = {"noop": lambda x: "ok"}

    def loop(user, max_iterations=10):
        messages = [{"role": "user", "content": user}]
        for _ in range(max_iterations):
            reply = client.chat.completions.create(model="gpt-4o", messages=messages, tools=tools).choices[0].message
            messages.append(reply.model_dump(exclude_none=True))
            if not reply.tool_calls:
                return messages
            for call in reply.tool_calls:
                fn = table.get(call.function.name)
                try:
                    out = fn(**json.loads(call.function.arguments)) if fn else f"error: unknown tool `{call.function.name}`"
                except Exception as e:  # noqa: BLE001 - a tool failure becomes the model's input
                    out = f"error: {e}"
                messages.append({"role": "tool", "tool_call_id": call.id,
                                 "content": out if isinstance(out, str) else json.dumps(out)})
        return messages

    assert len(loop("go")) == 4
    bare = per_call_us(lambda: client.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": "go"}]),
                       N_RUNS)
    run = per_call_us(lambda: loop("go"), N_RUNS)
    return bare, run


def main():
    proc, port = start_fake()
    try:
        base_url = f"http://127.0.0.1:{port}/v1"
        c_bare, c_run = corvane_figures(base_url)
        p_bare, p_run = peer_figures(base_url)
    finally:
        proc.stdin.close()
        proc.wait()
    c_step = (c_run - 2 * c_bare) / 2
    p_step = (p_run - 2 * p_bare) / 2
    print(f"{'':28}{'corvane':>12}{'openai loop':>14}{'ratio':>8}")
    print(f"{'bare chat round trip (us)':28}{c_bare:12.1f}{p_bare:14.1f}{c_bare / p_bare:8.2f}")
    print(f"{'two-turn run (us)':28}{c_run:12.1f}{p_run:14.1f}{c_run / p_run:8.2f}")
    print(f"{'loop overhead per step (us)':28}{c_step:12.1f}{p_step:14.1f}{c_step / p_step if p_step > 0 else float('nan'):8.2f}")


if __name__ == "__main__":
    if "--serve" in sys.argv:
        serve()
    else:
        main()
