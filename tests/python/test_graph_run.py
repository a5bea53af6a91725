"""corvane.graph: running compiled graphs — nodes, routing, fan-out, failures, limits and streams."""
import json
import os
import re
import subprocess
import sys
import threading

import pytest

from corvane.graph import END, START, Send, StateGraph
from graph_support import compile_graph
from inflight_support import InFlight


def recorder():
    seen = []

    def node(name, result=None):
        def run(state):
            seen.append(name)
            return result

        return run

    return seen, node


def test_chain_merges_updates_and_returns_sorted_keys():
    c = compile_graph({"a": lambda s: {"a": 1}, "b": lambda s: {"b": 2}}, edges=[("a", "b")])
    out = c.invoke({"x": 0})
    assert out == {"a": 1, "b": 2, "x": 0}
    assert list(out) == ["a", "b", "x"]


@pytest.mark.parametrize(
    "result, expected_state, expected_next",
    [
        (None, {"s": 0}, ["edge"]),
        ({"a": 1}, {"a": 1, "s": 0}, ["edge"]),
        ({"__update__": {"a": 1}, "b": 2}, {"a": 1, "s": 0}, ["edge"]),
        ({"__goto__": "x"}, {"s": 0}, ["x"]),
        ({"__goto__": []}, {"s": 0}, ["edge"]),
        ({"__goto__": ["x", 3, "edge"]}, {"s": 0}, ["edge", "x"]),
        ({"__update__": None}, {"s": 0}, ["edge"]),
        ({"__update__": [1]}, {"s": 0}, ["edge"]),
        ("done", {"s": 0, "value": "done"}, ["edge"]),
        ((1, 2), {"s": 0, "value": "(1, 2)"}, ["edge"]),
    ],
)
def test_node_result_contract(result, expected_state, expected_next):
    seen, node = recorder()
    c = compile_graph({"n": lambda s: result, "edge": node("edge"), "x": node("x")}, edges=[("n", "edge")])
    assert c.invoke({"s": 0}) == expected_state
    assert sorted(seen) == expected_next


@pytest.mark.parametrize(
    "result, text",
    [
        ({"__goto__": ("x",)}, "__goto__ must be a str or list[str]"),
        ({"__goto__": None}, "__goto__ must be a str or list[str]"),
        ({"__sends__": {"goto": "w"}}, "__sends__ must be a list"),
        ({"__sends__": [{"update": {}}]}, "__sends__ dict missing 'goto'"),
        ({"__sends__": [3]}, "__sends__ items must be Send or dict"),
    ],
)
def test_node_contract_violations(result, text):
    c = compile_graph({"n": lambda s: result, "w": lambda s: None})
    with pytest.raises(RuntimeError) as e:
        c.invoke({})
    assert str(e.value) == f"node `n` failed: {text}"


def test_a_node_added_twice_keeps_the_second_callable():
    g = StateGraph()
    g.add_node("n", lambda s: {"v": 1})
    g.add_node("n", lambda s: {"v": 2})
    g.set_entry("n")
    g.set_entry("n")  # two entry edges: the node still runs once
    assert g.compile().invoke({}) == {"v": 2}


def test_node_exceptions_are_rendered_into_the_run_error():
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("nope")

    def boom(state):
        raise ValueError("boom")

    def unprintable(state):
        raise Unprintable()

    for fn, text in [(boom, "ValueError: boom"),
                     (unprintable, "test_node_exceptions_are_rendered_into_the_run_error.<locals>.Unprintable: "
                                   "<exception str() failed>"),
                     (lambda s: {"k": {1: 2}}, None)]:
        c = compile_graph({"n": fn})
        with pytest.raises(RuntimeError) as e:
            c.invoke({})
        if text is None:
            assert str(e.value).startswith("node `n` failed: TypeError: ")
        else:
            assert str(e.value) == f"node `n` failed: {text}"


def test_sends_fan_out_with_their_own_state_and_reducers_append():
    seen = []
    lock = threading.Lock()

    def split(state):
        return {"__update__": {"items": [1, 2, 3]},
                "__sends__": [Send("w", {"item": 1}), {"goto": "w", "update": {"item": 2}}, Send("w", {"item": 3})]}

    def worker(state):
        with lock:
            seen.append((state["item"], state["items"]))
        return {"results": [state["item"] * 10]}

    def summarise(state):
        assert "item" not in state
        return {"count": len(state["results"])}

    c = compile_graph({"split": split, "w": worker, "sum": summarise}, edges=[("w", "sum")])
    out = c.invoke({"results": []})
    assert sorted(seen) == [(1, [1, 2, 3]), (2, [1, 2, 3]), (3, [1, 2, 3])]
    assert sorted(out["results"]) == [10, 20, 30]
    assert out["count"] == 3 and out["items"] == [1, 2, 3]


def test_async_node_runs_through_asyncio():
    import asyncio

    async def node(state):
        await asyncio.sleep(0)
        return {"async": True}

    c = compile_graph({"n": node})
    assert c.invoke({}) == {"async": True}

    async def caller():  # a caller inside a running loop: the node still gets a loop of its own
        return c.invoke({}), list(c.stream({}))[-1]["type"]

    assert asyncio.run(caller()) == ({"async": True}, "graph_end")


@pytest.mark.parametrize(
    "router, expected",
    [
        (lambda s: "a", ["a"]),
        (lambda s: ["a", "b", 7, "a"], ["a", "b"]),
        (lambda s: 42, []),
        (lambda s: 1 / 0, []),
        (lambda s: [], []),
        (lambda s: END, []),
    ],
)
def test_routers(router, expected):
    seen, node = recorder()
    c = compile_graph({"r": node("r"), "a": node("a"), "b": node("b")}, routers=[("r", router)])
    c.invoke({})
    assert seen[0] == "r" and sorted(seen[1:]) == expected


def test_router_sees_the_merged_state():
    c = compile_graph({"a": lambda s: {"n": s["n"] + 1}, "odd": lambda s: {"went": "odd"},
                       "even": lambda s: {"went": "even"}},
                      routers=[("a", lambda s: "odd" if s["n"] % 2 else "even")])
    assert c.invoke({"n": 0})["went"] == "odd"


def test_runtime_failures():
    loop = compile_graph({"a": lambda s: None}, edges=[("a", "a")], recursion_limit=3)
    with pytest.raises(RuntimeError, match=r"^recursion limit \(3\) reached$"):
        loop.invoke({})
    with pytest.raises(RuntimeError, match=r"^recursion limit \(0\) reached$"):
        compile_graph({"a": lambda s: None}, recursion_limit=0).invoke({})
    chain24 = StateGraph()
    for i in range(24):
        chain24.add_node(f"n{i}", lambda s: None)
        chain24.add_edge(f"n{i - 1}" if i else START, f"n{i}")
    assert chain24.compile().invoke({}) == {}
    ghost = compile_graph({"a": lambda s: None}, routers=[("a", lambda s: "ghost")])
    with pytest.raises(RuntimeError, match="^unknown node `ghost`$"):
        ghost.invoke({})
    g = StateGraph()
    g.add_node("a", lambda s: None)
    g.set_entry("a")
    g.add_edge("a", START)
    with pytest.raises(RuntimeError, match="^unknown node `__start__`$"):
        g.compile().invoke({})


def test_invoke_argument_errors():
    c = compile_graph({"a": lambda s: None})
    with pytest.raises(TypeError, match="^argument 'state': 'list' object cannot be converted to 'PyDict'$"):
        c.invoke([])
    with pytest.raises(TypeError, match="^argument 'thread_id': "):
        c.invoke({}, thread_id=5)
    with pytest.raises(TypeError):
        c.invoke({1: "x"})
    with pytest.raises(TypeError, match="^argument 'state': "):
        c.stream(None)


@pytest.mark.parametrize("max_parallel, most", [(0, 1), (1, 1), (4, 4)])
def test_max_parallel_zero_runs_one_node_at_a_time(max_parallel, most):
    flight = InFlight(gather=(most, 4))

    def node(state):
        with flight:
            return None

    g = StateGraph(max_parallel=max_parallel)
    for i in range(4):
        g.add_node(f"n{i}", node)
        g.set_entry(f"n{i}")
    g.compile().invoke({})
    assert flight.peak == most


def test_nodes_that_release_the_lock_run_side_by_side():
    # Each node waits at a barrier of all three: the run completes only if they run at once.
    barrier = threading.Barrier(3, timeout=10)

    def fan(state):
        return {"__sends__": [Send("meet", {}) for _ in range(3)]}

    def meet(state):
        barrier.wait()
        return {"met": [threading.get_ident()]}

    c = compile_graph({"fan": fan, "meet": meet})
    assert len(set(c.invoke({"met": []})["met"])) == 3


@pytest.mark.parametrize("inner, state, want", [
    # a list comes back with only the items the subgraph added
    ({"add": lambda s: {"items": [2]}}, {"items": [1]}, {"items": [1, 2]}),
    # keys the subgraph leaves alone stay as they are; new and replaced values come back
    ({"add": lambda s: {"n": 2, "new": [3]}}, {"items": [1], "n": 1, "keep": {"a": 1}},
     {"items": [1], "n": 2, "new": [3], "keep": {"a": 1}}),
    # a subgraph that changes nothing changes nothing
    ({"noop": lambda s: None}, {"items": [1, 2], "n": 1}, {"items": [1, 2], "n": 1}),
    # several inner steps appending to the same list
    ({"a": lambda s: {"items": [2]}, "b": lambda s: {"items": [3]}}, {"items": [1]}, {"items": [1, 2, 3]}),
])
def test_subgraph_node_merges_back_what_it_changed(inner, state, want):
    names = list(inner)
    sub = compile_graph(inner, edges=list(zip(names, names[1:])))
    g = StateGraph()
    g.add_node("first", lambda s: None)
    g.add_subgraph("team", sub)
    g.set_entry("first")
    g.add_edge("first", "team")
    assert g.compile().invoke(state) == want


def test_subgraph_node_keeps_what_parallel_nodes_merged():
    sub = compile_graph({"add": lambda s: {"items": ["sub"]}})
    g = StateGraph()
    g.add_node("fan", lambda s: {"__goto__": ["team", "other"]})
    g.add_subgraph("team", sub)
    g.add_node("other", lambda s: {"items": ["other"]})
    g.set_entry("fan")
    out = g.compile().invoke({"items": [0]})
    assert sorted(out["items"][1:]) == ["other", "sub"] and out["items"][0] == 0 and len(out["items"]) == 3


def test_subgraph_node_interrupted():
    gi = StateGraph()
    gi.add_node("x", lambda s: None)
    gi.set_entry("x")
    gi.interrupt_before("x")
    outer = StateGraph()
    outer.add_subgraph("sub", gi.compile())
    outer.set_entry("sub")
    with pytest.raises(RuntimeError) as e:
        outer.compile().invoke({})
    assert str(e.value) == "subgraph: interrupted at node `x`"


def test_interrupts_stop_invoke():
    seen, node = recorder()
    g = StateGraph()
    g.add_node("a", node("a"))
    g.set_entry("a")
    g.interrupt_before("a")
    with pytest.raises(RuntimeError, match="^interrupted at node `a`$"):
        g.compile().invoke({})
    assert seen == []
    g = StateGraph()
    g.add_node("a", node("a"))
    g.add_node("b", node("b"))
    g.set_entry("a")
    g.add_edge("a", "b")
    g.interrupt_after("a")
    with pytest.raises(RuntimeError, match="^interrupted at node `a`$"):
        g.compile().invoke({})
    assert seen == ["a"]


# ---------------------------------------------------------------------------------- streams

def test_stream_event_dicts_in_order():
    c = compile_graph({"a": lambda s: {"a": 1}})
    stream = c.stream({}, thread_id="s1")
    assert iter(stream) is stream
    events = list(stream)
    assert events == [
        {"type": "graph_start", "thread_id": "s1"},
        {"type": "node_start", "node": "a", "step": 1},
        {"type": "node_end", "node": "a", "step": 1, "update": {"a": 1}},
        {"type": "graph_end", "thread_id": "s1", "steps": 1},
    ]
    assert [list(e) for e in events][2] == ["type", "node", "step", "update"]
    for _ in range(2):
        with pytest.raises(StopIteration, match="^graph stream exhausted$"):
            next(stream)


def test_stream_of_failures_and_interrupts_ends_without_graph_end():
    def bad(state):
        raise KeyError("k")

    events = list(compile_graph({"bad": bad}).stream({}))
    assert [e["type"] for e in events] == ["graph_start", "node_start", "node_error"]
    assert events[2] == {"type": "node_error", "node": "bad", "step": 1, "error": "node `bad` failed: KeyError: 'k'"}
    assert re.fullmatch(r"t\d+", events[0]["thread_id"])

    g = StateGraph()
    g.add_node("a", lambda s: None)
    g.add_node("b", lambda s: None)
    g.set_entry("a")
    g.add_edge("a", "b")
    g.interrupt_before("b")
    events = list(g.compile().stream({}))
    assert [e["type"] for e in events] == ["graph_start", "node_start", "node_end", "interrupt"]
    assert events[-1] == {"type": "interrupt", "node": "b", "step": 1, "payload": None}

    loop = compile_graph({"a": lambda s: None}, edges=[("a", "a")], recursion_limit=2)
    assert [e["type"] for e in loop.stream({})] == ["graph_start"] + ["node_start", "node_end"] * 2



def test_an_interrupt_is_the_last_event_and_a_started_sibling_ends_before_it():
    # "y" is running when "x" ends and interrupts; y ends as cancelled before the interrupt, and
    # nothing of it follows (its result, when it comes, is dropped).
    y_running, release = threading.Event(), threading.Event()

    def x(state):
        assert y_running.wait(10)
        return {"x": 1}

    def y(state):
        y_running.set()
        release.wait(10)
        return {"y": 1}

    g = StateGraph()
    g.add_node("x", x)
    g.add_node("y", y)
    g.add_edge(START, "x")
    g.add_edge(START, "y")
    g.interrupt_after("x")
    events = []
    for e in g.compile().stream({}):
        events.append(e)
        if e["type"] == "interrupt":
            release.set()
    release.set()
    assert events[-1] == {"type": "interrupt", "node": "x", "step": 1, "payload": None}
    of = lambda n: [(e["type"], e.get("error")) for e in events if e.get("node") == n and e["type"] != "interrupt"]
    assert of("x") == [("node_start", None), ("node_end", None)]
    assert of("y") == [("node_start", None), ("node_error", "cancelled")]


# A node whose task ends abnormally (here: the node's result dict grows while it is converted, an
# internal fault of the conversion), alone in its superstep or beside a sibling.
_PANIC = """
import json, sys
from graph_support import compile_graph

class Grows:
    def __init__(self, d):
        self.d = d
    def __str__(self):
        self.d["more"] = 1
        return "x"

def panics(state):
    out = {}
    out["a"] = Grows(out)
    return out

if sys.argv[1] == "lone":
    g = compile_graph({"p": panics})
else:
    g = compile_graph({"a": lambda s: None, "b": lambda s: None, "p": panics}, [("a", "b"), ("a", "p")])
try:
    g.invoke({})
    error = None
except RuntimeError as e:
    error = str(e)
print(json.dumps({"error": error, "events": list(g.stream({}))}))
"""


@pytest.mark.parametrize("shape", ["lone", "beside a sibling"])
def test_stream_reports_a_panicked_node(shape):
    done = subprocess.run([sys.executable, "-c", _PANIC, shape], capture_output=True, text=True, timeout=60,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["error"] == "node `task panicked: dictionary changed size during iteration` panicked"
    events = out["events"]
    step = 1 if shape == "lone" else 2
    assert events[0]["type"] == "graph_start"
    # Siblings' ends come as their tasks end, in no set order: each after its own start. The failing
    # superstep is the last one sent, and there is no graph_end.
    assert {e["type"] for e in events[1:]} <= {"node_start", "node_end", "node_error"}
    steps = [e["step"] for e in events[1:]]
    assert steps == sorted(steps) and steps[-1] == step, events
    ends = {}
    for e in events[1:]:
        key = (e["node"], e["step"])
        if e["type"] == "node_start":
            assert key not in ends, e
            ends[key] = None
        else:
            assert key in ends and ends[key] is None, ("an end without its start", e)
            ends[key] = e
    assert None not in ends.values()  # every start has its end
    assert ends.pop(("p", step)) == {"type": "node_error", "node": "p", "step": step, "error": out["error"]}
    if shape != "lone":
        # The sibling's end is its own, or "cancelled" should the failure reach it first.
        assert ends.pop(("a", 1)) == {"type": "node_end", "node": "a", "step": 1, "update": {}}
        assert ends.pop(("b", 2)) in ({"type": "node_end", "node": "b", "step": 2, "update": {}},
                                      {"type": "node_error", "node": "b", "step": 2, "error": "cancelled"})
    assert ends == {}


def test_stream_pauses_when_unread_and_finishes_when_dropped():
    ran = []
    done = threading.Event()

    def fan(state):
        return {"__sends__": [Send("w", {"i": i}) for i in range(100)]}

    def w(state):
        ran.append(state["i"])
        if len(ran) == 100:
            done.set()
        return None

    c = compile_graph({"fan": fan, "w": w}, max_parallel=1)
    stream = c.stream({})
    first = next(stream)
    assert first["type"] == "graph_start"
    # Unread, the run stops once 64 events wait; then reading drains everything in order.
    events = [first] + list(stream)
    assert len(events) == 1 + 2 + 200 + 1 and events[-1]["type"] == "graph_end"

    ran.clear()
    done.clear()
    del stream
    stream = c.stream({})
    del stream
    assert done.wait(30)


def test_every_node_end_and_error_follows_its_own_node_start():
    # One of 200 sends fails while the channel is full: the tasks started after the run was
    # cancelled still announce themselves before their "cancelled" errors.
    def w(state):
        if state["i"] == 3:
            raise ValueError("no")
        return None

    c = compile_graph({"fan": lambda s: {"__sends__": [Send("w", {"i": i}) for i in range(200)]}, "w": w})
    stream = c.stream({})
    events = [next(stream)]
    threading.Event().wait(0.2)  # unread meanwhile, so the channel is full when the failure comes
    events += list(stream)
    started = ended = 0
    for e in events:
        if e.get("node") != "w":
            continue
        if e["type"] == "node_start":
            started += 1
        else:
            ended += 1
            assert ended <= started, "an end before its node_start"
    assert (started, ended) == (200, 200)
    errors = [e["error"] for e in events if e["type"] == "node_error"]
    assert errors.count("node `w` failed: ValueError: no") == 1 and set(errors) <= {
        "node `w` failed: ValueError: no", "cancelled"}


def test_concurrent_next_on_one_stream_is_a_borrow_error():
    release = threading.Event()
    stream = compile_graph({"slow": lambda s: release.wait(30) and None}).stream({})
    assert next(stream)["type"] == "graph_start"
    assert next(stream)["type"] == "node_start"
    got = []
    waiter = threading.Thread(target=lambda: got.append(next(stream)))
    waiter.start()
    # iter() only borrows the stream shared and never waits: once it fails, the waiter is inside
    # __next__, holding the stream exclusively until the node ends.
    for _ in range(30000):
        try:
            iter(stream)
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            break
        threading.Event().wait(0.001)
    else:
        pytest.fail("the waiting thread never entered __next__")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(stream)
    release.set()
    waiter.join(30)
    assert got and got[0]["type"] == "node_end"
    assert next(stream)["type"] == "graph_end"


def test_default_thread_ids_differ_for_runs_started_together():
    c = compile_graph({"a": lambda s: None})
    ids = [next(c.stream({}))["thread_id"] for _ in range(50)]
    assert len(set(ids)) == 50
    assert all(re.fullmatch(r"t\d+", i) for i in ids)


def test_many_graphs_from_many_threads():
    def make(k):
        return compile_graph({"a": lambda s: {"trail": [k]}, "b": lambda s: {"trail": [k * 10]}},
                             edges=[("a", "b")])

    graphs = [make(k) for k in range(4)]
    failures = []

    def work(t):
        try:
            for i in range(25):
                k = (t + i) % 4
                out = graphs[k].invoke({"trail": [], "who": t}, thread_id=f"w{t}-{i}")
                assert out == {"trail": [k, k * 10], "who": t}
                assert len(graphs[k].state_history(f"w{t}-{i}")) == 2
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures



_AT_EXIT = {
    # Python nodes still being called on runtime threads (no one reads the stream).
    "nodes_in_background": (
        "import time\n"
        "from corvane.graph import StateGraph\n"
        "g = StateGraph(recursion_limit=1000000)\n"
        "g.add_node('fan', lambda s: {'__sends__': [{'goto': 'w', 'update': {}} for _ in range(8)]})\n"
        "g.add_node('w', lambda s: time.sleep(0.001))\n"
        "g.set_entry('fan')\n"
        "g.add_edge('w', 'fan')\n"
        "s = g.compile().stream({})\n"
        "for _ in range(20): next(s)\n"
    ),
    # A daemon thread inside invoke while the state's conversion runs Python code.
    "daemon_thread_converting": (
        "import threading, time\n"
        "from corvane.graph import StateGraph\n"
        "class Slow:\n"
        "    def __str__(self):\n"
        "        time.sleep(0.0005)\n"
        "        return 'slow'\n"
        "g = StateGraph()\n"
        "g.add_node('a', lambda s: None)\n"
        "g.set_entry('a')\n"
        "c = g.compile()\n"
        "def loop():\n"
        "    while True: c.invoke({'x': [Slow() for _ in range(20)]})\n"
        "threading.Thread(target=loop, daemon=True).start()\n"
        "time.sleep(0.2)\n"
    ),
}


@pytest.mark.parametrize("script", _AT_EXIT.values(), ids=list(_AT_EXIT))
def test_python_exits_while_graphs_run(script):
    """Work still calling into Python while the interpreter exits must not abort the process."""
    for _ in range(5):  # the moment of exit falls somewhere else in each run
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr.decode()[-2000:]
