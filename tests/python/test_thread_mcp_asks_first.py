"""Under a limit on the process's tasks, an MCP tool call whose server asks the client something first
(a ping, a request for sampling) and answers the call only once the client's answer came: the answer
never waits in line for a thread of the runtime's (the calls waiting on the server may hold every
thread there is), so every result is the server's real answer, or the refusal's clear text where the
OS refused a call its thread, never the server's "no-answer", and nothing hangs.

- Two ReactAgents, each making 8 parallel calls over Streamable HTTP (no time-out), the limit lowered
  to the process's tasks + 2 while the calls wait for the server to ask.
- A container of pids.max 48 (set before the program starts), 4 agents making 16 such calls each.
- The first shape over stdio: the session's writer of answers, not a job queued when the server
  asks, writes them (the server, a script, gives up on none: a run waits on it till WAIT_S).

Each shape with a server that pings and one that asks for sampling (which this client declines, and
the server answers that); each case in a child process of its own (a pids cgroup), side by side. The
server gives up on an answer after GIVE_UP_S and answers "no-answer"; every wait is bounded."""

import concurrent.futures
import contextlib
import json
import os
import sys
import threading
import time

import pytest

from agent_support import calls_reply, text_reply
from child_support import HERE, in_child
from mcp_support import sdk_http_servers  # noqa: F401
from openai_support import openai_fake  # noqa: F401
from pids_support import PidsCap, pids_group

REFUSED = "runtime: the operating system refused a thread to run a blocking task: "
WAIT_S = 60  # a bound on each agent's run, never reached when things work
GIVE_UP_S = 20  # how long the server waits for the client's answer
READING_S = 0.1  # how long the pool's reading of the limit serves (kThreadBudgetRefresh)
QUIET_S = 2  # in the container, the calls that got a thread have all come once none came for this long
CONTAINER = 48
SCRIPT_SERVER = os.path.join(os.path.dirname(HERE), "fakes", "mcp_script_server.py")
# shape: (agents, calls each, pids.max set before the start or None, margin over the tasks while the calls
# wait, transport)
SHAPES = {"lowered": (2, 8, None, 2, "http"), "container": (4, 16, CONTAINER, None, "http"),
          "stdio": (2, 8, None, 2, "stdio")}
ANSWERS = {"ping": "pong", "sampling": "no sampling: -32601"}  # the server's answer once the client's came


def asks_first(request):
    """The model: asks for the tool `ask_first` as many times as the user's message says ("ask N KIND
    GO"), in one turn; after the results, ends with "done"."""
    body = request.json()
    if body["messages"][-1]["role"] == "tool":
        return text_reply("done")
    _, n, kind, go = body["messages"][-1]["content"].split()
    args = {"kind": kind, "go": go, "give_up_s": GIVE_UP_S}
    return calls_reply(*((f"c{i}", "ask_first", args) for i in range(int(n))))


def agents_calling(group, base_url, mcp_url, kind, shape, go):
    """The shape's agents, each in a thread of the program's, each making its calls to `ask_first`
    at once; each agent's tool results (or the error its run raised), and how many runs did not end
    within WAIT_S."""
    agents, calls, container, margin, transport = SHAPES[shape]
    cap = PidsCap(group)
    if container is not None:
        cap.limit(container)
    from corvane.agents import ReactAgent
    from corvane.mcp import McpClient
    from corvane.providers import OpenAIChat

    if transport == "stdio":
        # (A zero time-out over stdio wants the reply at once: one past the runs' bound instead.)
        client = McpClient.connect_stdio(sys.executable, [SCRIPT_SERVER, "asks", str(agents * calls), go],
                                         timeout_s=2 * WAIT_S)
    else:
        client = McpClient.connect_http(mcp_url, timeout_s=0)
    tools = [t for t in client.tools() if t.name == "ask_first"]
    model = OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
    results = [None] * agents

    def run(i):
        try:
            msgs = ReactAgent(model, tools).invoke(f"ask {calls} {kind} {go}")["messages"]
            results[i] = [m["content"] for m in msgs if m["role"] == "tool"]
        except RuntimeError as e:
            results[i] = str(e)

    started = time.monotonic()
    runs = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(agents)]
    for t in runs:
        t.start()
    deadline = time.monotonic() + WAIT_S

    def arrivals():
        with contextlib.suppress(FileNotFoundError), open(go + ".in") as f:
            return len(f.readlines())
        return 0

    # The server asks once the calls wait: all of them, or in the container all that got a thread
    # (the others were refused it, and never come: none came for QUIET_S).
    arrived, since = 0, time.monotonic()
    while arrived < agents * calls and time.monotonic() < deadline:
        if container is not None and arrived > 0 and time.monotonic() - since > QUIET_S:
            break
        time.sleep(0.01)
        if arrivals() != arrived:
            arrived, since = arrivals(), time.monotonic()
    if margin is not None:
        # Every thread of the pool's waits in a call: none sits idle (an idle one retires within
        # 10 s) and none runs a job that could end and leave one idle. What the answers need beyond
        # the threads in the calls, the limit decides.
        import corvane

        def free_or_running():
            st = corvane._runtime_stats()
            return st["blocking_threads"] - st["waiting_blocking_threads"] - st["returning_blocking_threads"]

        while free_or_running() > 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        cap.limit(cap.current() + margin)
        # The pool's last reading of the limit, taken as the calls' threads started (before the limit
        # was lowered), serves for READING_S: on it a job queued at once could still start a thread.
        # The server asks only once that while is well past, so what it needs meets the limit as it is.
        time.sleep(5 * READING_S)
    open(go, "w").close()
    for t in runs:
        t.join(max(0.0, started + WAIT_S - time.monotonic()))
    hung = sum(t.is_alive() for t in runs)
    took = time.monotonic() - started
    cap.lift()
    return {"results": results, "hung": hung, "arrived": arrived, "took": round(took, 1)}


def tally(results, calls, want):
    """The tool results by what they were: the server's answer, the refusal's text, "no-answer", or
    other (an agent's run that raised counts once, as what it raised; one that ended with other than
    `calls` results counts as other)."""
    counts = {"right": 0, "refused": 0, "no-answer": 0, "other": []}
    for r in results:
        if not isinstance(r, list) or len(r) != calls:
            texts = [str(r)] if r is None or REFUSED in str(r) else [f"{calls} results wanted: {r}"]
        else:
            texts = [str(content) for content in r]
        for text in texts:
            if REFUSED in text:
                counts["refused"] += 1
            elif want in text:
                counts["right"] += 1
            elif "no-answer" in text:
                counts["no-answer"] += 1
            else:
                counts["other"].append(text[:300])
    return counts


def test_an_answer_the_server_waits_for_never_waits_in_line(openai_fake, sdk_http_servers, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups")
    openai_fake.route("POST", "/v1/chat/completions", asks_first)
    server = sdk_http_servers("sse")
    cases = [(kind, shape) for shape in SHAPES for kind in ANSWERS]
    with contextlib.ExitStack() as stack:
        groups = {c: stack.enter_context(pids_group()) for c in cases}
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            futures = {c: pool.submit(in_child, agents_calling, groups[c], openai_fake.base_url, server.url, *c,
                                      str(tmp_path / f"go-{c[0]}-{c[1]}"), timeout=3 * WAIT_S) for c in cases}
            got = {c: f.result() for c, f in futures.items()}
    for (kind, shape), g in got.items():
        agents, calls, container, *_ = SHAPES[shape]
        g["counts"] = tally(g["results"], calls, ANSWERS[kind])
        print(f"\n{kind} {shape}: {json.dumps(g['counts'])} hung {g['hung']} arrived {g['arrived']} took {g['took']} s")
    for (kind, shape), g in got.items():
        agents, calls, container, *_ = SHAPES[shape]
        counts = g["counts"]
        # Every run ended, and every call got the server's answer, or (in the container, where the
        # calls outnumber the tasks) the refusal's clear text; none the server's "no-answer".
        assert g["hung"] == 0, (kind, shape, g)
        assert counts["no-answer"] == 0 and counts["other"] == [], (kind, shape, counts)
        if container is None:
            assert g["arrived"] == agents * calls and counts["right"] == agents * calls, (kind, shape, counts)
