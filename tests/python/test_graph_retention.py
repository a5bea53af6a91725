"""corvane.graph: what a run leaves in its graph's checkpoint store once it is over."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from graph_support import compile_graph

# In a child process, bounded in address space: builds the graphs, warms up, then runs one case
# 1,000 times and prints how many MiB its peak RSS grew.
CHILD = textwrap.dedent(
    """
    import json, resource, sys
    from corvane.graph import StateGraph

    def peak_mib():  # VmHWM, not ru_maxrss: the latter keeps the forking parent's peak across exec
        return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) // 1024

    vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30), vm + (2 << 30)))

    BLOB = "x" * 100_000  # every checkpoint holds these 100 kB

    def two_nodes(second=lambda s: {"b": 1}, **kw):
        g = StateGraph()
        g.add_node("a", lambda s: {"a": 1})
        g.add_node("b", second)
        g.set_entry("a")
        g.add_edge("a", "b")
        for name, nodes in kw.items():
            getattr(g, name)(*nodes)
        return g.compile()

    def fails(state):
        raise ValueError("no")

    plain = two_nodes()
    failing = two_nodes(fails)
    stopped = two_nodes(interrupt_after=["a"])
    parent = StateGraph()
    parent.add_subgraph("sub", two_nodes())
    parent.set_entry("sub")
    parent = parent.compile()

    def expect(exc, call):
        try:
            call()
        except exc:
            return
        raise AssertionError("no " + exc.__name__)

    def subgraph_run():
        parent.invoke({"blob": BLOB}, thread_id="req")
        assert len(parent.state_history("req")) == 1
        parent.clear_thread("req")

    CASES = {
        "success": lambda: plain.invoke({"blob": BLOB}),
        "failure": lambda: expect(RuntimeError, lambda: failing.invoke({"blob": BLOB})),
        "interrupt": lambda: expect(RuntimeError, lambda: stopped.invoke({"blob": BLOB})),
        "subgraph": subgraph_run,
    }
    run = CASES[sys.argv[1]]
    for _ in range(20):
        run()
    before = peak_mib()
    for _ in range(1000):
        run()
    grew = peak_mib() - before
    print(json.dumps({"grew": grew}))
    """
)


@pytest.mark.parametrize("case", ["success", "failure", "interrupt", "subgraph"])
def test_runs_nobody_can_name_keep_nothing(case):
    env = {**os.environ, "MALLOC_ARENA_MAX": "2"}
    done = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    grew = json.loads(done.stdout.strip().splitlines()[-1])["grew"]
    assert grew < 30, f"{case}: the process grew by {grew} MiB over 1,000 runs"


def test_runs_under_a_name_keep_their_history():
    c = compile_graph({"a": lambda s: {"a": 1}, "b": lambda s: {"b": 1}}, edges=[("a", "b")])
    c.invoke({}, thread_id="named")
    assert [h["step"] for h in c.state_history("named")] == [1, 2]
    # A stream's graph_start names its thread, so that thread is kept too.
    events = list(c.stream({}))
    assert [h["step"] for h in c.state_history(events[0]["thread_id"])] == [1, 2]
    assert c.resume(events[0]["thread_id"]) == {"a": 1, "b": 1}
