"""Graph engine overhead: two zero-I/O graphs compiled once and invoked in a hot loop, against the
same Python functions called directly in a loop.

  seq  3-node chain, each node writes one counter key               (3 node runs per invoke)
  par  fan-out to 5 workers appending to a list, then a summariser  (7 node runs per invoke)

Prints microseconds per invoke for both and the overhead per node run.
Run: .venv/bin/python bench/graph_bench.py [--quick]
"""
import sys
import time

from corvane.graph import Send, StateGraph


def seq_nodes():
    return [lambda s: {"a": 1}, lambda s: {"b": 2}, lambda s: {"c": 3}]


def build_seq():
    g = StateGraph()
    names = ["n0", "n1", "n2"]
    for name, fn in zip(names, seq_nodes()):
        g.add_node(name, fn)
    g.set_entry("n0")
    g.add_edge("n0", "n1")
    g.add_edge("n1", "n2")
    return g.compile()


def direct_seq():
    fns = seq_nodes()

    def run():
        state = {}
        for fn in fns:
            state.update(fn(dict(state)))
        return state

    return run


def fan(state):
    return {"__sends__": [Send("w", {"i": i}) for i in range(5)]}


def worker(state):
    return {"items": [state["i"]]}


def summarise(state):
    return {"count": len(state["items"])}


def build_par():
    g = StateGraph()
    g.add_node("fan", fan)
    g.add_node("w", worker)
    g.add_node("sum", summarise)
    g.set_entry("fan")
    g.add_edge("w", "sum")
    return g.compile()


def direct_par():
    def run():
        state = {"items": []}
        fan(dict(state))
        for i in range(5):
            state["items"].extend(worker(dict(state, i=i))["items"])
        state.update(summarise(dict(state)))
        return state

    return run


def timed(fn, n):
    for _ in range(min(n // 10, 200)):  # warm up
        fn()
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n * 1e6


def main():
    quick = "--quick" in sys.argv
    seq_graph, par_graph = build_seq(), build_par()
    assert seq_graph.invoke({}) == {"a": 1, "b": 2, "c": 3}
    assert par_graph.invoke({"items": []})["count"] == 5
    workloads = [
        ("seq", 1000 if quick else 10_000, 3, lambda: seq_graph.invoke({}), direct_seq()),
        ("par", 500 if quick else 5_000, 7, lambda: par_graph.invoke({"items": []}), direct_par()),
    ]
    print(f"{'workload':<9}{'invokes':>9}{'graph us/invoke':>17}{'direct us':>11}{'overhead us/node':>18}")
    for name, n, nodes, graph_call, direct_call in workloads:
        g_us = timed(graph_call, n)
        d_us = timed(direct_call, n * 10)
        print(f"{name:<9}{n:>9}{g_us:>17.1f}{d_us:>11.2f}{(g_us - d_us) / nodes:>18.1f}")


if __name__ == "__main__":
    main()
