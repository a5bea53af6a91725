"""KeyboardInterrupt and SystemExit raised in Python callbacks: the run stops and the original
exception reaches the caller, whatever kind of callback raised it and whichever thread ran it.

Each case runs in a child process of its own (an interrupt that went astray would otherwise hit
the test runner), bounded in time, under the SIGINT handler it sets itself (never the one the test
run was started with)."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from agent_support import calls_reply, text_reply
from openai_support import openai_fake  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))  # the children import graph_support from here

# The child: `interrupt(*a, **kw)` raises the exception under test; the case's `run(url, log)` is
# called and what reached the caller is printed as JSON. `log` collects what ran after the interrupt.
PRELUDE = """
import json, signal, sys
import corvane
from corvane import embeddings, evaluators, memory, prompts, providers
from corvane.agents import ReactAgent
from corvane.tools import CachedTool, FunctionTool, tool
from graph_support import compile_graph

URL, KIND = sys.argv[1], sys.argv[2]


class OwnStop(Exception):
    "What the program's own SIGINT handler raises."


def own_handler(signum, frame):
    raise OwnStop()


signal.signal(signal.SIGINT, {"python": signal.default_int_handler, "own": own_handler, "ignored": signal.SIG_IGN,
                              "default": signal.SIG_DFL}[sys.argv[3]])


def interrupt(*a, **kw):
    if KIND == "SystemExit":
        raise SystemExit(7)
    raise KeyboardInterrupt("stop")


def model():
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=URL)


graph = compile_graph
"""

EPILOGUE = """
log = []
try:
    result = run(URL, log)
    out = {"raised": None, "result": repr(result)}
except BaseException as e:
    out = {"raised": type(e).__name__, "args": list(map(str, e.args)), "code": getattr(e, "code", None)}
out["log"] = log
print(json.dumps(out))
"""

# name: (the case's code, model replies scripted on the fake, model requests expected)
AGENT_REPLIES = (calls_reply(("c1", "boom", {})), text_reply("went on"), text_reply("went on"))
CASES = {
    "function tool in an agent": ("""
def run(url, log):
    return ReactAgent(model(), [FunctionTool("boom", "d", {"type": "object"}, interrupt)]).invoke("go")
""", AGENT_REPLIES, 1),
    "decorated tool in an agent": ("""
@tool
def boom() -> str:
    "Raises."
    interrupt()

def run(url, log):
    return ReactAgent(model(), [boom]).invoke("go")
""", AGENT_REPLIES, 1),
    "cached tool in an agent": ("""
def run(url, log):
    inner = FunctionTool("boom", "d", {"type": "object"}, interrupt)
    return ReactAgent(model(), [CachedTool(inner)]).invoke("go")
""", AGENT_REPLIES, 1),
    "timeout and retry tools in an agent": ("""
def run(url, log):
    from corvane.tools import RetryTool, TimeoutTool
    def boom(**kw):
        log.append("call")
        interrupt()
    inner = FunctionTool("boom", "d", {"type": "object"}, boom)
    return ReactAgent(model(), [RetryTool(TimeoutTool(inner, 30), max_attempts=5)]).invoke("go")
""", AGENT_REPLIES, 1),
    "agent event stream": ("""
def run(url, log):
    agent = ReactAgent(model(), [FunctionTool("boom", "d", {"type": "object"}, interrupt)])
    for event in agent.stream("go"):
        pass
""", AGENT_REPLIES, 1),
    "on_request hook": ("""
def run(url, log):
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=url, on_request=interrupt)
    return chat.invoke([{"role": "user", "content": "hi"}])
""", (text_reply("hello"),), None),
    "on_request hook of a stream": ("""
def run(url, log):
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=url, on_request=interrupt)
    for event in chat.stream([{"role": "user", "content": "hi"}]):
        pass
""", (), 0),
    "on_request hook of a multiplexed stream": ("""
def run(url, log):
    from corvane import agents
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=url, on_request=interrupt)
    for event in agents.multiplex_chat_streams([("a", chat)], [{"role": "user", "content": "hi"}]):
        pass
""", (), None),
    "on_request hook in batch_chat": ("""
def run(url, log):
    from corvane import agents
    def hook(model, body):
        log.append(model)
        interrupt()
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=url, on_request=hook)
    return agents.batch_chat(chat, [[{"role": "user", "content": str(i)}] for i in range(16)], max_concurrency=1)
""", (text_reply("hello"),) * 16, 1),
    "self-consistency voter": ("""
def run(url, log):
    return providers.SelfConsistencyChat(model(), samples=2, voter=interrupt).invoke(
        [{"role": "user", "content": "hi"}])
""", (text_reply("a"), text_reply("b")), None),
    "graph node": ("""
def run(url, log):
    return graph({"a": interrupt, "b": lambda s: log.append("b")}, [("a", "b")]).invoke({})
""", (), None),
    "graph router": ("""
def run(url, log):
    return graph({"a": lambda s: None, "b": lambda s: log.append("b")}, routers=[("a", interrupt)]).invoke({})
""", (), None),
    "graph stream": ("""
def run(url, log):
    for event in graph({"a": interrupt, "b": lambda s: log.append("b")}, [("a", "b")]).stream({}):
        pass
""", (), None),
    "node calling a blocking method whose callback raises": ("""
def run(url, log):
    emb = embeddings.FunctionEmbeddings(interrupt, 2)
    return graph({"a": lambda s: emb.embed_query("x"), "b": lambda s: log.append("b")}, [("a", "b")]).invoke({})
""", (), None),
    "function embeddings": ("""
def run(url, log):
    return embeddings.FunctionEmbeddings(interrupt, 2).embed_query("x")
""", (), None),
    "embed_documents_concurrent": ("""
def run(url, log):
    def embed(texts):
        log.append(len(texts))
        interrupt()
    emb = embeddings.FunctionEmbeddings(embed, 2)
    return embeddings.embed_documents_concurrent(emb, [str(i) for i in range(64)], chunk_size=1, max_concurrency=1)
""", (), None),
    "run_eval nested in a tool beside one that raises": ("""
def run(url, log):
    import threading, time
    began = threading.Event()
    def target(q):
        log.append(q)
        began.set()
        time.sleep(0.3)
    def first(**kw):
        began.wait(10)
        interrupt()
    def nested(**kw):
        evaluators.run_eval([{"input": str(i)} for i in range(8)], target, [{"name": "exact_match"}], max_parallel=1)
    tools = [FunctionTool(name, "d", {"type": "object"}, fn) for name, fn in (("first", first), ("nested", nested))]
    try:
        return corvane.agents.tool_dispatch_concurrent(tools, [("first", {}), ("nested", {})])
    finally:
        time.sleep(1)  # the nested run, cancelled with the call, starts no further target meanwhile
""", (), None),
    "token buffer memory counter": ("""
def run(url, log):
    return memory.TokenBufferMemory(100, interrupt).append({"role": "user", "content": "hi"})
""", (), None),
    "example selector counter": ("""
def run(url, log):
    return prompts.LengthBasedExampleSelector([{"input": "a"}, {"input": "b"}], 10, counter=interrupt).select()
""", (), None),
    "run_eval target": ("""
def run(url, log):
    def target(q):
        log.append(q)
        interrupt()
    cases = [{"input": str(i)} for i in range(8)]
    return evaluators.run_eval(cases, target, [{"name": "exact_match"}], max_parallel=1)
""", (), None),
    "MCP server tool": ("""
def run(url, log):
    from corvane.mcp import McpServer
    def later(**kw):
        log.append("b")
        return "x"
    tools = [FunctionTool("boom", "d", {"type": "object"}, interrupt), FunctionTool("later", "d", {"type": "object"}, later)]
    return McpServer(tools).serve_stdio()
""", (), None),
}

# What the child reads on its standard input.
STDIN = {
    "MCP server tool": "".join(
        json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": {}}}) + "\n"
        for i, name in enumerate(["boom", "later"])),
}


def run_script(script, url, kind, sigint="python", stdin=""):
    """Runs a whole child script under the SIGINT handler named `sigint` (see PRELUDE) and returns the
    JSON its last line prints."""
    done = subprocess.run([sys.executable, "-c", script, url, kind, sigint], input=stdin, capture_output=True,
                          text=True, timeout=60, cwd=HERE)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_child(code, url, kind, sigint="python", stdin=""):
    return run_script(PRELUDE + textwrap.dedent(code) + EPILOGUE, url, kind, sigint, stdin)


# An interrupt that no call is left to raise reaches the program all the same, exactly once: a
# KeyboardInterrupt goes to the main thread as a Ctrl-C would, raised there by the SIGINT handler set
# from Python (Python's own, or the program's); with no such handler (SIGINT ignored, as in a program
# started in the background, or at its default) it is reported as unraisable, as anything else is.
# (kind, sigint): (how it arrives: "late" raised in the main thread or "unraisable", its type's name)
ARRIVAL = {
    ("KeyboardInterrupt", "python"): ("late", "KeyboardInterrupt"),
    ("KeyboardInterrupt", "own"): ("late", "OwnStop"),
    ("KeyboardInterrupt", "ignored"): ("unraisable", "KeyboardInterrupt"),
    ("KeyboardInterrupt", "default"): ("unraisable", "KeyboardInterrupt"),
    ("SystemExit", "python"): ("unraisable", "SystemExit"),
}
# The rows of the tests that deliver through other paths: a KeyboardInterrupt under each handler but
# the program's own (which takes the same path as Python's), and SystemExit once.
LATE_KINDS = [case for case in ARRIVAL if case[1] != "own"]


def reported(kind, sigint):
    """What AWAIT_DELIVERY's report prints when the interrupt arrives."""
    how, name = ARRIVAL[kind, sigint]
    return {"raised": name, "args": [], "unraisable": []} if how == "late" else {"raised": None, "unraisable": [name]}


def logged(kind, sigint):
    """What WATCH_LATE logs when the interrupt arrives."""
    return " ".join(ARRIVAL[kind, sigint])


@pytest.mark.parametrize("kind", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("case", list(CASES))
def test_interrupt_in_callback_reaches_the_caller(openai_fake, case, kind):
    code, replies, requests = CASES[case]
    openai_fake.script(*replies)
    out = run_child(code, openai_fake.base_url, kind, stdin=STDIN.get(case, ""))
    assert out["raised"] == kind, out
    if kind == "SystemExit":
        assert out["code"] == 7
    else:
        assert out["args"] == ["stop"]  # the callback's own exception, not a fresh one
    assert "b" not in out["log"]
    if requests is not None:  # the run stopped instead of going on without the callback
        assert len([r for r in openai_fake.requests if r.route.endswith("/chat/completions")]) == requests
    if case in ("embed_documents_concurrent", "run_eval target", "timeout and retry tools in an agent",
                "on_request hook in batch_chat", "run_eval nested in a tool beside one that raises"):
        assert len(out["log"]) == 1  # the run was stopped: no further callback ran


# Child code shared by the cases whose reader goes away: `seen` records what reached the unraisable
# hook; `report(drop, **extra)` lets the reader go, waits up to 10 s for the interrupt and prints what
# came, with `extra`.
AWAIT_DELIVERY = """
import time
seen = []
sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)

def report(drop, **extra):
    try:
        drop()
        for _ in range(100):
            if seen:
                break
            time.sleep(0.1)
        out = {"raised": None}
    except BaseException as e:
        out = {"raised": type(e).__name__, "args": list(map(str, e.args))}
    out["unraisable"] = seen
    print(json.dumps({**out, **extra}))
"""

NO_READER = PRELUDE + AWAIT_DELIVERY + """
def late(state):
    time.sleep(0.3)
    interrupt()

THEN
stream = graph({"a": late}).stream({})
del stream  # the reader is gone before the node raises
report(then)
"""


@pytest.mark.parametrize("kind, sigint", list(ARRIVAL))
def test_interrupt_with_no_reader_left_is_not_lost(kind, sigint):
    out = run_script(NO_READER.replace("THEN", "def then(): pass"), "http://127.0.0.1:9", kind, sigint)
    assert out == reported(kind, sigint)


# The main thread ignores SIGINT the moment the Ctrl-C was sent back, running no Python code in
# between: it waits on the wakeup fd the send writes to, then sets SIG_IGN.
IGNORE_ONCE_SENT = """
import functools, operator, socket
wake_r, wake_w = socket.socketpair()
wake_w.setblocking(False)
signal.set_wakeup_fd(wake_w.fileno())

def then():
    list(map(operator.call, [functools.partial(wake_r.recv, 1),
                             functools.partial(signal.signal, signal.SIGINT, signal.SIG_IGN)]))
"""


def test_a_late_ctrl_c_goes_to_the_handler_it_was_sent_to_though_it_changes_at_once():
    out = run_script(NO_READER.replace("THEN", IGNORE_ONCE_SENT), "http://127.0.0.1:9", "KeyboardInterrupt")
    assert out == reported("KeyboardInterrupt", "python")


# A stream whose callback raised while the stream was alive keeps the interrupt for its reader; a
# reader that then goes away must not lose it. `start(url)` returns the stream once the callback
# is due to raise; the child waits until it has raised, then drops the stream unread.
# Child code: `raising` (and the tool `tool()` made of it) sets `raised`, then interrupts.
RAISING = """
import threading, time
raised = threading.Event()
read = threading.Event()

def raising(*a, **kw):
    raised.set()
    interrupt()

def tool():
    return FunctionTool("boom", "d", {"type": "object"}, raising)
"""

DROPPED = PRELUDE + AWAIT_DELIVERY + RAISING + """START
def drop():
    stream = start(URL)
    raised.wait(10)
    time.sleep(0.4)  # the interrupt is held by now
    del stream

report(drop)
"""

# Child code for the cases: `start(url)` begins a graph stream whose node raises, or an agent stream
# whose tool raises.
START_GRAPH = """
def start(url):
    return graph({"a": raising}).stream({})
"""
START_AGENT = """
def start(url):
    return ReactAgent(model(), [tool()]).stream("go")
"""

# name: (code defining start(url), model replies scripted on the fake)
DROPPED_CASES = {
    "graph stream never read": (START_GRAPH, ()),
    "graph stream read once": ("""
def node(state):
    read.wait(10)
    raising()

def start(url):
    stream = graph({"a": node}).stream({})
    assert next(stream)["type"] == "graph_start"
    read.set()
    return stream
""", ()),
    "agent stream": (START_AGENT, AGENT_REPLIES),
    "chat stream request hook": ("""
def start(url):
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=url, on_request=raising)
    return chat.stream([{"role": "user", "content": "hi"}])
""", ()),
}


@pytest.mark.parametrize("kind, sigint", LATE_KINDS)
@pytest.mark.parametrize("case", list(DROPPED_CASES))
def test_interrupt_held_for_a_reader_that_goes_away_is_delivered(openai_fake, case, kind, sigint):
    code, replies = DROPPED_CASES[case]
    openai_fake.script(*replies)
    out = run_script(DROPPED.replace("START", textwrap.dedent(code)), openai_fake.base_url, kind, sigint)
    assert out == reported(kind, sigint)


# The event `__next__` took off the channel when it raised the interrupt instead is the next one read.
# name: (code defining start(url), model replies scripted on the fake, the events read after it)
HELD_EVENT = {
    "graph stream": (START_GRAPH, (), ["graph_start", "node_start", "node_error"]),
    "agent stream": (START_AGENT, AGENT_REPLIES, ["iteration_start", "llm_message", "tool_call_start"]),
}


@pytest.mark.parametrize("kind", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("case", list(HELD_EVENT))
def test_event_taken_when_the_interrupt_is_raised_comes_next(openai_fake, case, kind):
    code, replies, want = HELD_EVENT[case]
    openai_fake.script(*replies)
    run = textwrap.dedent(code) + RAISING + """
def run(url, log):
    stream = start(url)
    raised.wait(10)
    time.sleep(0.4)  # the interrupt is held and the first events wait in the channel
    try:
        next(stream)
    except BaseException as e:
        log.append(type(e).__name__)
    log.extend(stream)
"""
    out = run_child(run, openai_fake.base_url, kind)
    assert out["raised"] is None, out
    assert out["log"][0] == kind
    events = out["log"][1:]
    assert [e["type"] for e in events] == want, events
    if case == "graph stream":
        assert re.fullmatch(r"t\d+", events[0]["thread_id"])


# A process forked while a stream holds an interrupt has a copy of it; the interrupt is the
# parent's, delivered once there, never also in the child that drops its copy of the stream.
FORKED = PRELUDE + AWAIT_DELIVERY + RAISING + """
import os

held = [graph({"a": raising}).stream({})]
raised.wait(10)
time.sleep(0.4)
pid = os.fork()
if pid == 0:
    got = None
    try:
        held.clear()
        time.sleep(0.5)
    except BaseException as e:
        got = type(e).__name__
    os._exit(0 if got is None and not seen else 3)
report(held.clear, child=os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


@pytest.mark.parametrize("kind, sigint", LATE_KINDS)
def test_interrupt_held_across_fork_is_delivered_by_the_parent_only(kind, sigint):
    out = run_script(FORKED, "http://127.0.0.1:9", kind, sigint)
    assert out == {**reported(kind, sigint), "child": 0}


# Child code for the cases with work left behind: the case's `call()` is run; then, however it
# ended, the child waits a second and records in `log` what came late (to the main thread or the
# unraisable hook).
WATCH_LATE = """
import threading, time
seen = []
sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)

def run(url, log_):
    global log
    log = log_
    try:
        return call()
    finally:
        until = time.monotonic() + 1
        while time.monotonic() < until:
            try:
                time.sleep(until - time.monotonic())
            except BaseException as e:
                log.append("late " + type(e).__name__)
        log.extend("unraisable " + name for name in seen)
"""

# A call interrupted by one callback cancels a nested agent run by another; that run's tools are
# still sleeping and raise later. The interrupt is the cancelled call's, delivered once: the late
# ones from the work its nested run left behind are dropped, not sent to the main thread or the
# unraisable hook. Child code: `first` interrupts once both nested tools are under way; `nested`
# runs the agent whose two tools raise 0.3 s later.
LEFT_BEHIND = WATCH_LATE + """
started = threading.Semaphore(0)

def late(**kw):
    started.release()
    time.sleep(0.3)
    log.append("late tool raised")
    interrupt()

def first(*a, **kw):
    for _ in range(2):
        started.acquire(timeout=10)
    interrupt()

def nested(*a, **kw):
    tools = [FunctionTool(name, "d", {"type": "object"}, late) for name in ("l1", "l2")]
    return str(ReactAgent(model(), tools).invoke("go"))

def tools():
    return [FunctionTool("first", "d", {"type": "object"}, first), FunctionTool("nested", "d", {"type": "object"}, nested)]

def call():
    return CALL
"""

LEFT_BEHIND_CALLS = {
    "tool_dispatch_concurrent": "corvane.agents.tool_dispatch_concurrent(tools(), [('first', {}), ('nested', {})])",
    "graph with two parallel nodes": "graph({'s': lambda s: None, 'a': first, 'b': nested}, [('s', 'a'), ('s', 'b')]).invoke({})",
}


@pytest.mark.parametrize("attempt", range(3))
@pytest.mark.parametrize("kind", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("call", list(LEFT_BEHIND_CALLS))
def test_interrupt_from_work_a_cancelled_nested_run_left_behind_is_delivered_once(openai_fake, call, kind, attempt):
    openai_fake.script(calls_reply(("c1", "l1", {}), ("c2", "l2", {})), text_reply("went on"))
    out = run_child(LEFT_BEHIND.replace("CALL", LEFT_BEHIND_CALLS[call]), openai_fake.base_url, kind)
    assert out["raised"] == kind, out
    assert out["args"] == (["7"] if kind == "SystemExit" else ["stop"])
    # both nested tools ran on and raised after the call had returned; nothing of theirs came back
    assert out["log"] == ["late tool raised"] * 2, out


# A nested call that returned without an interrupt of its own may leave work behind that raises
# one later: that is the outer call's, raised by it while it runs (the original exception), and
# delivered as any late interrupt is once it has returned too. The outer call dispatches `nested`
# beside a tool that keeps it running for BUSY seconds.
NESTED_RETURNED = WATCH_LATE + RAISING + """
def busy(*a, **kw):
    time.sleep(BUSY)

def call():
    tools = [FunctionTool("nested", "d", {"type": "object"}, nested), FunctionTool("busy", "d", {"type": "object"}, busy)]
    return corvane.agents.tool_dispatch_concurrent(tools, [("nested", {}), ("busy", {})])
"""

# name: (code defining `nested`, model replies scripted on the fake)
NESTED_RETURNED_CASES = {
    "tool a nested agent's time-out gave up on": ("""
def abandoned(**kw):
    time.sleep(0.3)
    log.append("late tool raised")
    interrupt()

def nested(*a, **kw):
    from corvane.tools import TimeoutTool
    tool = TimeoutTool(FunctionTool("slow", "d", {"type": "object"}, abandoned), 0.05)
    return str(ReactAgent(model(), [tool]).invoke("go"))
""", (calls_reply(("c1", "slow", {})), text_reply("done"))),
    "nested agent stream dropped by its reader": ("""
def nested(*a, **kw):
    stream = ReactAgent(model(), [tool()]).stream("go")
    raised.wait(10)
    time.sleep(0.4)  # the interrupt is held for the reader
    del stream
    log.append("stream dropped")
""", AGENT_REPLIES),
}


@pytest.mark.parametrize("kind, sigint", LATE_KINDS)
@pytest.mark.parametrize("case, busy", [
    ("tool a nested agent's time-out gave up on", 1.0),
    ("tool a nested agent's time-out gave up on", 0),
    ("nested agent stream dropped by its reader", 1.0),
])
def test_interrupt_from_work_a_returned_nested_call_left_behind_is_not_lost(openai_fake, case, busy, kind, sigint):
    code, replies = NESTED_RETURNED_CASES[case]
    openai_fake.script(*replies)
    out = run_child(NESTED_RETURNED.replace("BUSY", str(busy)) + textwrap.dedent(code), openai_fake.base_url, kind,
                    sigint)
    left = ["stream dropped"] if "stream" in case else ["late tool raised"]
    if busy:  # the outer call still ran: it raised the interrupt, and nothing came late
        assert (out["raised"], out.get("args")) == (kind, ["7"] if kind == "SystemExit" else ["stop"]), out
        assert out["log"] == left, out
    else:
        assert out["raised"] is None, out
        assert out["log"] == left + [logged(kind, sigint)], out


# One call delivers at most one interrupt, of whichever kind came first, however late: an agent
# returns after its time-outs gave up on its tools (one per kind in KIND, "first+second"), which
# raise 0.2 s and 0.5 s later.
TWO_LATE = WATCH_LATE + """
def abandoned(delay, kind):
    def fn(**kw):
        time.sleep(delay)
        log.append("late tool raised")
        raise SystemExit(7) if kind == "SystemExit" else KeyboardInterrupt("stop")
    return fn

def call():
    from corvane.tools import TimeoutTool
    late = zip(("slow1", "slow2"), (0.2, 0.5), KIND.split("+"))
    tools = [TimeoutTool(FunctionTool(name, "d", {"type": "object"}, abandoned(delay, kind)), 0.05)
             for name, delay, kind in late]
    return str(ReactAgent(model(), tools).invoke("go"))
"""


@pytest.mark.parametrize("kinds, sigint", [
    ("SystemExit", "python"), ("SystemExit+SystemExit", "python"), ("SystemExit+KeyboardInterrupt", "python"),
    *((kinds, sigint) for kinds in ("KeyboardInterrupt+KeyboardInterrupt", "KeyboardInterrupt+SystemExit")
      for sigint in ("python", "own", "ignored", "default")),
])
def test_late_interrupts_from_one_returned_call_deliver_one(openai_fake, kinds, sigint):
    kinds = kinds.split("+")
    openai_fake.script(calls_reply(*((f"c{i}", f"slow{i}", {}) for i in (1, 2)[:len(kinds)])), text_reply("done"))
    out = run_child(TWO_LATE, openai_fake.base_url, "+".join(kinds), sigint)
    assert out["raised"] is None, out
    came = [entry for entry in out["log"] if entry != "late tool raised"]
    assert (out["log"].count("late tool raised"), came) == (len(kinds), [logged(kinds[0], sigint)]), out
